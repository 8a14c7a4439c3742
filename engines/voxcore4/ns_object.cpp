// Noise-suppression object of the four-microphone task.
#include "ns_object.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine_log.h"

using namespace qk::vc4;

namespace {

constexpr int kN = 2 * kNsFrame;  // 320-point frames
constexpr int kNetBins = qk::dnn::kDnn5Bins;
constexpr float kInv16 = 1.0f / 32767.0f;

qk::omlsa::OmlsaParams omlsa_params() {
  qk::omlsa::OmlsaParams p = qk::omlsa::quad_params();
  p.log = front_log_print;
  return p;
}

float window_at(const NsState* st, int n) { return st->window[n <= kNsFrame ? n : kN - n]; }

// The network works on 257 bins of 31.25 Hz, this object on 161 bins of
// 50 Hz. Both ways the values are interpolated linearly at equal
// frequencies: network bin j (j * 31.25 Hz) reads the object's magnitudes
// at position j * 0.625, object bin k (k * 50 Hz) reads the mask at
// position k * 1.6. Both grids end at 8 kHz, so no index passes the last
// bin of either array. Magnitudes are handed over as real spectra: the
// network reads only |spec1 + spec2|, and the spectrum it hands back is
// not used here.
void to_network_grid(const float* X, float* net) {
  float mag[kNsBins];
  for (int k = 0; k < kNsBins; ++k) mag[k] = std::sqrt(X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1]) * kInv16;
  for (int j = 0; j < kNetBins; ++j) {
    const float x = float(j) * 0.625f;
    int k0 = int(x);
    if (k0 > kNsBins - 1) k0 = kNsBins - 1;
    const int k1 = k0 + 1 < kNsBins ? k0 + 1 : kNsBins - 1;
    const float frac = x - float(k0);
    net[2 * j] = mag[k0] + frac * (mag[k1] - mag[k0]);
    net[2 * j + 1] = 0.0f;
  }
}

float mask_at(const float* mask, int k) {
  const float y = float(k) * 1.6f;
  int j0 = int(y);
  if (j0 > kNetBins - 1) j0 = kNetBins - 1;
  const int j1 = j0 + 1 < kNetBins ? j0 + 1 : kNetBins - 1;
  const float frac = y - float(j0);
  return mask[j0] + frac * (mask[j1] - mask[j0]);
}

// Mask mode. The network's mask belongs to its frame of two calls earlier
// (its look-ahead); this object applies it to the current frame as it
// comes.
void mask_gains(NsState* st, const float* X, float* out_spec, float* gain) {
  float net[2 * kNetBins];
  float side[2 * kNetBins] = {};
  to_network_grid(X, net);
  qk::dnn::dnn5_run(&st->dnn, 16000, net, side, net);
  const float* mask = st->dnn.mask_out;
  for (int k = 0; k < kNsBins - 1; ++k) {
    const float m = mask_at(mask, k);
    gain[k] = m;
    const float g = m > st->mask_floor ? m : st->mask_floor;
    out_spec[2 * k] = X[2 * k] * g;
    out_spec[2 * k + 1] = X[2 * k + 1] * g;
  }
  gain[kNsBins - 1] = 0.0f;
  out_spec[2 * (kNsBins - 1)] = X[2 * (kNsBins - 1)];
  out_spec[2 * (kNsBins - 1) + 1] = X[2 * (kNsBins - 1) + 1];
}

}  // namespace

NsState* arrayProcessNS_create() {
  auto* st = static_cast<NsState*>(std::calloc(1, sizeof(NsState)));
  if (!st) {
    front_log_print("ns Init error\n");
    return nullptr;
  }
  qk::dnn::dnn5_reset(&st->dnn, 16000, nullptr, front_log_print);
  st->omlsa = qk::omlsa::create(omlsa_params());
  st->fft = Qorvak_spxfft_init(kN);
  if (!st->fft) front_log_print("Init spx_fft error!");
  st->mask_floor = 0.5f;
  for (int n = 0; n <= kNsFrame; ++n) st->window[n] = static_cast<float>(std::sin(M_PI * n / kN));
  return st;
}

void arrayProcessNS_free(NsState* st) {
  if (!st) return;
  qk::omlsa::destroy(st->omlsa);
  Qorvak_spxfft_destroy(st->fft);
  std::free(st);
}

void arrayProcessNS_process(NsState* st, const float* in, float* out_spec, float* out, float unused, float* gain,
                            int mode) {
  (void)unused;
  if (!st || !in || !out_spec || !out || !gain) return;
  if (!st->fft) {
    // No transform: the signal passes unchanged rather than unprocessed
    // garbage.
    std::memmove(out, in, sizeof(float) * kNsFrame);
    std::memset(out_spec, 0, sizeof(float) * 2 * kNsBins);
    for (int k = 0; k < kNsBins; ++k) gain[k] = 1.0f;
    return;
  }
  float frame[kN];
  for (int n = 0; n < kNsFrame; ++n) frame[n] = st->analysis[n] * window_at(st, n);
  for (int n = 0; n < kNsFrame; ++n) frame[kNsFrame + n] = in[n] * window_at(st, kNsFrame + n);
  std::memcpy(st->analysis, in, sizeof st->analysis);
  float X[2 * kNsBins];
  Qorvak_spxfft_float(st->fft, frame, X);

  if (mode != 0) {
    mask_gains(st, X, out_spec, gain);
  } else if (st->omlsa) {
    qk::omlsa::process(st->omlsa, X, out_spec, gain);
  } else {
    // No OM-LSA state: that mode is unavailable and the spectrum passes.
    std::memcpy(out_spec, X, sizeof X);
    for (int k = 0; k < kNsBins; ++k) gain[k] = 1.0f;
  }

  float y[kN];
  Qorvak_spxIfft_float(st->fft, out_spec, y);
  for (int n = 0; n < kNsFrame; ++n) {
    out[n] = y[n] * window_at(st, n) + st->overlap[n];
    st->overlap[n] = y[kNsFrame + n] * window_at(st, kNsFrame + n);
  }
}
