// Online independent vector analysis of two channels in the short-time
// Fourier domain: per bin a 2x2 demixing matrix re-solved in closed form
// every block from two covariances, each weighted by its output's energy
// over all bins. One implementation for the engines that separate two
// microphones; each passes its block length, scales and solve rules.
#pragma once

#include <cstdint>

#include "qk_demix2x2.h"
#include "speex_fft.h"

namespace qk::eng {

inline constexpr int kIvaMaxHop = 640;
inline constexpr int kIvaMaxBins = kIvaMaxHop + 1;

struct IvaSettings {
  int hop;           // new samples per channel and block; the transform is 2 hop (640 or 1280 points)
  float in_scale;    // applied to the input in place (1: the input is left alone)
  float out_scale;   // applied to the output samples
  float alpha;       // set-up forgetting factor
  float gamma;       // set-up shape of the source model
  qk::demix::DiscRule disc_rule;
  double solve_eps;  // added to |det|^2 in the solve
  bool flag_divergence;  // keep the diverged flag up to date
};

}  // namespace qk::eng

// Plain memory, sized for the longest block.
struct IvaState {
  uint64_t block_count;
  QorvakFftSetup* fft;
  float ana_hist[2][qk::eng::kIvaMaxHop];
  float syn_hist[2][qk::eng::kIvaMaxHop];
  float W[qk::eng::kIvaMaxBins][8];  // per bin W00, W01, W10, W11 (real, imaginary); row k gives output k
  float alpha;
  float gamma;
  float V[2][qk::eng::kIvaMaxBins][8];
  int32_t diverged;
  const qk::eng::IvaSettings* settings;
  // Working memory of one block.
  float frame[2 * qk::eng::kIvaMaxHop];
  float X[2][qk::eng::kIvaMaxBins * 2];
};

namespace qk::eng {

// A zeroed record set up for settings (which must outlive it), or null and
// failure logged; a transform that cannot be made is logged ("Init spx_fft
// error!") and the record is still returned, without one.
IvaState* iva_create(const IvaSettings& settings, const char* failure);
// The set-up values; keeps a transform the record already has.
void iva_init(IvaState* st, const IvaSettings& settings);
// Releases the transform and the record; null is ignored.
void iva_free(IvaState* st);
// One block: in 2 x hop planar (scaled in place unless in_scale is 1),
// spec_out 2 x (hop + 1) complex, out 2 x hop. Without a transform the
// outputs are zero. Returns 0.
int iva_process(IvaState* st, float* in, float* spec_out, float* out);
// W identity, V 0.001 identity in every bin.
void iva_reset_matrices(IvaState* st);

}  // namespace qk::eng
