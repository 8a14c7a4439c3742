/*
 * Turns one 20 ms block of two microphone signals into two separated channels. A block is
 * windowed, transformed and demixed with the matrices the previous block left; it then updates the
 * covariances, from which the next matrices are solved. The directions read from those new
 * matrices set the gains that mix this block's spectra before they are limited and overlap-added.
 * History, tails, matrices and gains live in UnmixBssState, so blocks must arrive in order and a
 * stream needs a state of its own.
 */
#include "unmixer_bss.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "log.h"
#include "qk_demix2x2.h"

namespace qk::unmixer {
namespace {

// Analysis and synthesis window: with a hop of half the frame, the two
// sine windows overlap-add to one.
const std::array<float, kBssN> kWindow = [] {
  // The window is applied twice, before the transform and after the inverse, so its squares have
  // to add up: at n and n + 320 they are squared sine and squared cosine. At n = 160 both are 0.5.
  std::array<float, kBssN> w{};
  for (int n = 0; n < kBssN; ++n) w[size_t(n)] = static_cast<float>(std::sin(std::numbers::pi * n / kBssN));
  return w;
}();

void print_stdout(const char* message) {
  std::fputs(message, stdout);
  std::fflush(stdout);
}

void set_identity(float* m, float diag) {
  std::memset(m, 0, 8 * sizeof(float));
  m[0] = diag;
  m[6] = diag;
}

// An identity demixing passes each microphone to its own output, and the small diagonal keeps the
// covariances invertible until input has shaped them. The overlap tails are left to the caller.
void reset_matrices(UnmixBssState* st) {
  for (int k = 0; k < kBssBins; ++k) {
    set_identity(st->demix[k], 1.0f);
    set_identity(st->cov[0][k], 0.001f);
    set_identity(st->cov[1][k], 0.001f);
  }
}

float band_sum(const float* p, int first, int last) {
  double s = 0.0;
  for (int k = first; k <= last; ++k) s += p[k];
  return static_cast<float>(s);
}

// Mean direction (radians) of the spectral null of demixing row o over the
// averaging range: per bin the first direction of smallest response below
// 100, direction 0 when none is.
float null_direction(const UnmixBssState* st, int o) {
  float sum = 0.0f;
  for (int k = st->dir_first_bin; k <= st->dir_last_bin; ++k) {
    // Row o starts at float 4 * o, two floats per microphone. With an identity matrix, row 0
    // answers 1 in every direction, and the strict comparison below then keeps direction 0.
    const float* w = st->demix[k] + 4 * o;
    float best = 100.0f;
    int best_d = 0;
    for (int d = 0; d < kBssDirections; ++d) {
      const float sr = st->steer[d][k][0], si = st->steer[d][k][1];
      const float re = w[0] + (w[2] * sr - w[3] * si);
      const float im = w[1] + (w[2] * si + w[3] * sr);
      const float r = re * re + im * im;
      if (r < best) {
        best = r;
        best_d = d;
      }
    }
    sum += st->angles[best_d];
  }
  return sum / float(st->dir_last_bin - st->dir_first_bin + 1);
}

}  // namespace

UnmixBssState* bss_create(float dis) {
  auto* st = static_cast<UnmixBssState*>(std::calloc(1, sizeof(UnmixBssState)));
  if (!st) {
    std::printf("bss Init error\n");
    return nullptr;
  }
  st->fft = qk::common::spx_setup_create(kBssN, kBssN, print_stdout);
  if (!st->fft) {
    std::printf("Init spx_fft error!");
    std::free(st);
    return nullptr;
  }
  st->block_count = 0;
  st->bf_alpha = 0.998f;
  st->bf_gamma = 0.2f;
  st->bf_chgamma = 0.998f;
  st->bf_chfrq_bin = 48;
  st->alpha_y12 = 0.5f;
  st->band_edge = 1.3962634f;
  st->gamma_post = 0.998f;
  st->cohth = 0.8f;
  reset_matrices(st);
  st->dis = dis;
  for (int d = 0; d < kBssDirections; ++d) {
    st->angles[d] = static_cast<float>(d * std::numbers::pi / 8.0);
    for (int k = 0; k < kBssBins; ++k) {
      // Phase of microphone 1 against microphone 0 at k * 25 Hz. With dis = 0.1, bin 40 (1000 Hz)
      // gets about -1.83 radians for direction 0, 0 for direction 4 and +1.83 for direction 8.
      const double phi =
          -2.0 * std::numbers::pi * k * (16000.0 / kBssN) * 1.0 * double(dis) * std::cos(d * std::numbers::pi / 8.0) / 343.0;
      st->steer[d][k][0] = static_cast<float>(std::cos(phi));
      st->steer[d][k][1] = static_cast<float>(std::sin(phi));
    }
  }
  st->dir_first_bin = kBssDirFirstBin;
  st->dir_last_bin = kBssDirLastBin;
  st->mix_gain[0] = 0.0f;
  st->mix_gain[1] = 1.0f;
  st->mix_gain[2] = 1.0f;
  st->mix_gain[3] = 0.0f;
  return st;
}

void bss_free(UnmixBssState* st) {
  if (!st) return;
  qk::common::spx_setup_destroy(st->fft);
  std::free(st);
}

void bss_update_mix_gains(float theta0_deg, float theta1_deg, float* c) {
  const float a0 = std::ceil(theta0_deg), a1 = std::ceil(theta1_deg);
  // g serves channel 0 and falls with the angle, h serves channel 1 and rises with it; between 80
  // and 110 degrees both apply. For 45 and 120 degrees c becomes {0, 1.3913, 1.258, 0}. When both
  // angles give 0 for a channel, its pair of gains stays as it was.
  auto g = [](float a) { return a < 110.0f ? 1.7783f - 0.0086f * a : 0.0f; };
  auto h = [](float a) { return a > 80.0f ? 1.0f + 0.0086f * (a - 90.0f) : 0.0f; };
  if (g(a0) != 0.0f || g(a1) != 0.0f) {
    c[1] = g(a0);
    c[0] = g(a1);
  }
  if (h(a0) != 0.0f || h(a1) != 0.0f) {
    c[3] = h(a0);
    c[2] = h(a1);
  }
}

int arrayProcessBSS(UnmixBssState* st, float* in, float* z, float* out) {
  st->block_count += 1;
  for (int i = 0; i < 2 * kBssHop; ++i) in[i] *= 1.0f / 32768.0f;

  for (int m = 0; m < 2; ++m) {
    const float* x = in + m * kBssHop;
    // The old history is the first half of the frame and must be read before the new hop replaces
    // it. It is stored without the window, because the next block weights these samples with the
    // other half.
    std::memcpy(st->frame, st->hist[m], sizeof st->hist[m]);
    std::memcpy(st->frame + kBssHop, x, kBssHop * sizeof(float));
    std::memcpy(st->hist[m], x, kBssHop * sizeof(float));
    for (int n = 0; n < kBssN; ++n) st->frame[n] *= kWindow[size_t(n)];
    Qorvak_spxfft_float(st->fft, st->frame, st->X[m]);
  }
  // The first block's spectra become a constant, so its output does not depend on the input; its
  // samples still reach block two through the history.
  if (st->block_count == 1) {
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < 2 * kBssBins; ++i) st->X[m][i] = 0.1f;
  }
  const float* X0 = st->X[0];
  const float* X1 = st->X[1];

  // Separated spectra with the previous block's demixing.
  for (int o = 0; o < 2; ++o) {
    float* Y = st->Y[o];
    for (int k = 0; k < kBssBins; ++k) {
      const float* w = st->demix[k] + 4 * o;
      const float x0r = X0[2 * k], x0i = X0[2 * k + 1], x1r = X1[2 * k], x1i = X1[2 * k + 1];
      Y[2 * k] = w[0] * x0r - w[1] * x0i + w[2] * x1r - w[3] * x1i;
      Y[2 * k + 1] = w[0] * x0i + w[1] * x0r + w[2] * x1i + w[3] * x1r;
    }
  }

  // Covariances, each output weighted by its inverse band energies.
  for (int o = 0; o < 2; ++o) {
    float p[kBssBins];
    const float* Y = st->Y[o];
    for (int k = 0; k < kBssBins; ++k) p[k] = Y[2 * k] * Y[2 * k] + Y[2 * k + 1] * Y[2 * k + 1];
    const float a = st->bf_alpha;
    // A quiet output weighs its block heavily, a loud one lightly. The 1e-10 keeps silence finite:
    // with a = 0.998 the weight peaks near 8e7 instead of dividing by zero.
    const float v = (1.0f - a) * (1.0f / (band_sum(p, 0, 127) + 1e-10f) + 1.0f / (band_sum(p, 64, 191) + 1e-10f) +
                                  1.0f / (band_sum(p, 128, 255) + 1e-10f) + 1.0f / (band_sum(p, 192, 320) + 1e-10f));
    for (int k = 0; k < kBssBins; ++k)
      qk::demix::covariance_update(st->cov[o][k], a, v, X0[2 * k], X0[2 * k + 1], X1[2 * k], X1[2 * k + 1]);
  }

  // New demixing. A singular covariance gives infinite matrices without a
  // NaN; either kind would stay for good, so both reset the separation.
  bool finite = true;
  for (int k = 0; k < kBssBins; ++k) {
    if (qk::demix::solve2x2(st->cov[0][k], st->cov[1][k], st->demix[k], qk::demix::DiscRule::NegativeAsZero, 0.0) ==
        qk::demix::Result::NonFinite)
      finite = false;
  }

  // A bin whose new demixing is not finite has no response below 100 and
  // counts as direction 0.
  float* c = st->mix_gain;
  const float theta0 = null_direction(st, 0) * float(180.0 / std::numbers::pi);
  const float theta1 = null_direction(st, 1) * float(180.0 / std::numbers::pi);
  bss_update_mix_gains(theta0, theta1, c);

  for (int k = 0; k < kBssBins; ++k) {
    const float y0r = st->Y[0][2 * k], y0i = st->Y[0][2 * k + 1];
    const float y1r = st->Y[1][2 * k], y1i = st->Y[1][2 * k + 1];
    z[2 * k] = c[0] * y0r + c[1] * y1r;
    z[2 * k + 1] = c[0] * y0i + c[1] * y1i;
    z[2 * kBssBins + 2 * k] = c[2] * y0r + c[3] * y1r;
    z[2 * kBssBins + 2 * k + 1] = c[2] * y0i + c[3] * y1i;
  }

  // Comes after null_direction, which would otherwise read identity matrices. With the tails
  // cleared, this block is overlapped with silence.
  if (!finite) {
    log_debug("diver frm = %d ", static_cast<int>(st->block_count));
    std::memset(st->ola, 0, sizeof st->ola);
    reset_matrices(st);
  }

  // No output bin louder than the first microphone's.
  for (int o = 0; o < 2; ++o) {
    float* Z = z + o * 2 * kBssBins;
    for (int k = 0; k < kBssBins; ++k) {
      const float pz = Z[2 * k] * Z[2 * k] + Z[2 * k + 1] * Z[2 * k + 1];
      const float px = X0[2 * k] * X0[2 * k] + X0[2 * k + 1] * X0[2 * k + 1];
      if (pz > px) {
        Z[2 * k] = X0[2 * k];
        Z[2 * k + 1] = X0[2 * k + 1];
      }
    }
  }

  for (int o = 0; o < 2; ++o) {
    const float* Z = z + o * 2 * kBssBins;
    spx_check_spectrum(st->fft, Z, "arrayProcessBSS_process-output_spec");
    Qorvak_spxIfft_float(st->fft, Z, st->frame);
    float* y = out + o * kBssHop;
    for (int i = 0; i < kBssHop; ++i) {
      // The stored tail is added before the next statement overwrites it. A sample is complete
      // only once the following block is added, so the output trails the input by one hop, 20 ms.
      y[i] = (st->ola[o][i] + st->frame[i] * kWindow[size_t(i)]) * 32768.0f;
      st->ola[o][i] = st->frame[kBssHop + i] * kWindow[size_t(kBssHop + i)];
    }
  }
  return 0;
}

}  // namespace qk::unmixer
