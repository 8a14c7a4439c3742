// Minimum-variance distortionless beamformer over two microphones: per bin
// a recursively updated inverse noise covariance (weighted by one minus
// the speech presence) and an accumulated speech covariance; microphone 0
// is the reference.
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>

#include "blocks.h"
#include "engine_log.h"

using namespace qk::vc2;

namespace {

using cf = std::complex<float>;
using cd = std::complex<double>;

// Row-major with real then imaginary part, so element (1, 0) starts at float 4.
inline cf at(const float* m, int i, int j) { return {m[2 * (2 * i + j)], m[2 * (2 * i + j) + 1]}; }
inline void put(float* m, int i, int j, cf v) {
  m[2 * (2 * i + j)] = v.real();
  m[2 * (2 * i + j) + 1] = v.imag();
}

void reset_matrices(BeamState* st) {
  for (int k = 0; k < kBins; ++k) {
    set_identity(st->P[k], 1.0f);
    set_identity(st->R[k], 1.0f);
  }
}

}  // namespace

BeamState* arrayProcessBeamfrom_create() {
  auto* st = alloc_block<BeamState>("array Init error\n");
  if (!st) return nullptr;
  // Init reads st->fft before anything has set it, so the record must arrive zeroed; the calloc in
  // alloc_block does that.
  arrayProcessBeamfrom_init(st);
  if (!st->fft) {
    std::free(st);
    return nullptr;
  }
  return st;
}

void arrayProcessBeamfrom_init(BeamState* st) {
  // The transform is carried across the memset, so a reset neither leaks nor rebuilds it.
  QorvakFftSetup* fft = st->fft;
  std::memset(st, 0, sizeof(BeamState));
  st->fft = fft ? fft : Qorvak_spxfft_init(320);
  if (!st->fft) front_log_print("Init spx_fft error!");
  for (int k = 0; k < kBins; ++k) {
    st->lambda[k] = 0.95f;
    st->mu[k] = 0.05f;
  }
  reset_matrices(st);
}

void arrayProcessBeamfrom_reset(BeamState* st) { arrayProcessBeamfrom_init(st); }

void arrayProcessBeamfrom_free(BeamState* st) {
  if (!st) return;
  Qorvak_spxfft_destroy(st->fft);
  std::free(st);
}

int arrayProcessBeamfrom_process(BeamState* st, const float* presence, float exponent, const float* mics,
                                 float* out_spec, float* out) {
  for (int c = 0; c < 2; ++c) analyse_hop(st->fft, st->ana_hist[c], mics + c * kFrame, kFrame, st->frame, st->X[c]);

  bool nan_out = false;
  for (int k = 0; k < kBins; ++k) {
    const cf x[2] = {{st->X[0][2 * k], st->X[0][2 * k + 1]}, {st->X[1][2 * k], st->X[1][2 * k + 1]}};
    const float p = presence[k];
    const float lam = st->lambda[k];
    const float mu = st->mu[k];
    float* P = st->P[k];
    float* R = st->R[k];

    const float a = 0.5f * (std::norm(x[0]) + std::norm(x[1]));
    float omega = 1.0f - p;
    // The negated comparison makes a NaN presence fall back to 0.001 as well.
    if (!(omega > -0.8f)) omega = 0.001f;
    cf u[2], t[2];
    // Rank-one inverse update: the outer product of x, weighted by omega * mu / a, joins the
    // covariance scaled by lam without a matrix inversion. u and t come from the old P, so both
    // must be complete before put overwrites it.
    for (int i = 0; i < 2; ++i) u[i] = omega * (at(P, i, 0) * x[0] + at(P, i, 1) * x[1]);
    for (int c = 0; c < 2; ++c) t[c] = std::conj(x[0]) * at(P, 0, c) + std::conj(x[1]) * at(P, 1, c);
    const float D = omega * mu * (t[0] * x[0] + t[1] * x[1]).real() + lam * a + 1e-26f;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) put(P, i, j, (at(P, i, j) - (mu / D) * u[i] * t[j]) / lam);

    // R has no forgetting factor, so frames add up until a reset; a presence at or below 0.8 adds
    // only 0.001 of the outer product.
    const double rho = p > 0.8f ? p : 0.001;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        const cd r = cd(at(R, i, j)) + rho * cd(x[i]) * std::conj(cd(x[j]));
        put(R, i, j, cf(static_cast<float>(r.real()), static_cast<float>(r.imag())));
      }

    cf M[2][2];
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) M[i][j] = at(P, i, 0) * at(R, 0, j) + at(P, i, 1) * at(R, 1, j);
    const cf tau = M[0][0] + M[1][1];
    const float den = std::norm(tau) + 1e-26f;
    // The filter is the first column of P times R over the trace, which ties the output to
    // microphone 0. With P and R both identity, tau is 2, h0 is 0.5 and h1 is 0.
    const cf h0 = M[0][0] * std::conj(tau) / den;
    const cf h1 = M[1][0] * std::conj(tau) / den;
    cf z = std::conj(h0) * x[0] + std::conj(h1) * x[1];
    z *= std::pow(p, exponent);
    if (std::isnan(z.real()) || std::isnan(z.imag())) {
      nan_out = true;
      z = 0.0f;
    }
    out_spec[2 * k] = z.real();
    out_spec[2 * k + 1] = z.imag();
  }
  // Waits for the end of the loop because the reset covers every bin, including those that still
  // had to be processed in this frame.
  if (nan_out) reset_matrices(st);

  double e = 0.0;
  for (int k = 0; k < kBins; ++k) {
    e += (static_cast<double>(out_spec[2 * k]) * out_spec[2 * k] +
          static_cast<double>(out_spec[2 * k + 1]) * out_spec[2 * k + 1]) / 1073741824.0;
  }
  for (int k = 0; k < kBins; ++k) {
    // Sets the step for the next frame from this frame's output power, relative to 32768 squared.
    // With lambda 0.95, e = 1 gives 0.05, while e = 0.01 gives about 3.15 and is stored as 0.99.
    float m = static_cast<float>((1.0 - st->lambda[k]) * std::pow(e + 1e-26, -0.9));
    if (m > 1.0f) m = 0.99f;
    if (m < 0.0f) m = 0.0f;
    st->mu[k] = m;
  }

  Qorvak_spx_check_nan(st->fft, out_spec, "arrayProcessBeamfrom_process-output_spec");
  synthesise_hop(st->fft, out_spec, kFrame, st->frame, st->syn_hist, out);
  return 1;
}
