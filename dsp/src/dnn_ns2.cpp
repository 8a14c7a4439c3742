// DNN mask noise suppressor, type 2.
#include "qk_dnn_ns2.h"

#include <cblas.h>

#include <cmath>
#include <cstring>

#include "dnn_ns_driver.h"
#include "qk_dnn_layers.h"

namespace qk::dnn {

namespace {

// BLAS must never start threads on an audio thread.
[[maybe_unused]] const bool g_blas_single_thread = [] {
  openblas_set_num_threads(1);
  return true;
}();

// Clears only the network's vectors and recurrent state. Tables, log, rate and post-filter stay,
// so driver::finish can call it mid-stream after a NaN; it then refills the zeroed mask with ones.
void clear_network(DnnNsState* s) {
  std::memset(s->cols, 0, sizeof s->cols);
  std::memset(s->enc_out, 0, sizeof s->enc_out);
  std::memset(s->features, 0, sizeof s->features);
  std::memset(s->layer, 0, sizeof s->layer);
  std::memset(s->gate_in, 0, sizeof s->gate_in);
  std::memset(s->gates, 0, sizeof s->gates);
  std::memset(s->h1, 0, sizeof s->h1);
  std::memset(s->h2, 0, sizeof s->h2);
  std::memset(s->s1, 0, sizeof s->s1);
  std::memset(s->s2, 0, sizeof s->s2);
  std::memset(s->lstm_x, 0, sizeof s->lstm_x);
  std::memset(s->mask, 0, sizeof s->mask);
  std::memset(s->upsampled, 0, sizeof s->upsampled);
}

void features(DnnNsState* s, const float* spec1, const float* spec2) {
  // Integer division gives 1 at 16 kHz, 2 at 32 kHz and 3 at 48 kHz; a lower rate would give a
  // divisor of 0.
  const float d = s->sample_rate < 16000 ? 1.0f : float(s->sample_rate / 16000);
  for (int k = 0; k < kDnn2Bins; ++k) {
    const float re = spec1[2 * k] + spec2[2 * k], im = spec1[2 * k + 1] + spec2[2 * k + 1];
    // The 1e-7 keeps a silent bin's logarithm finite, about -16.1, before the floor of -6 lifts
    // it. Scaled magnitudes below about 0.0025 all end at that floor.
    const float f = std::log(std::sqrt(re * re + im * im) / d + 1e-7f);
    // NaN passes on (the comparison is false), so the mask shows it.
    s->features[k] = f < -6.0f ? -6.0f : f;
  }
}

void network(DnnNsState* s) {
  const Dnn2Tables& t = *s->tables;
  float* in_conv = s->layer[0];
  const ConvShape in_shape{kDnn2Bins, 1, kDnn2Bins, kDnn2EncChannels[0], kDnn2InKernel, 1, kDnn2InKernel / 2};
  conv_forward(in_shape, s->features, t.in_w, nullptr, s->cols, in_conv);
  // in_b has one value for each bin and channel, so it is added over the whole output here.
  cblas_saxpy(kDnn2Bins * kDnn2EncChannels[0], 1.0f, t.in_b, 1, in_conv, 1);

  static constexpr UnetSizes kSizes{.layers = kDnn2Layers, .dec_layers = kDnn2Layers, .units = kDnn2Units,
                                    .enc_width = kDnn2EncWidth, .enc_channels = kDnn2EncChannels,
                                    .enc_pad = kDnn2EncPad, .dec_width = kDnn2DecWidth,
                                    .dec_channels = kDnn2DecChannels, .dec_start = kDnn2DecStart};
  // The input convolution's output is the first work layer: no decoder
  // layer reads it as a skip.
  unet_mask(kSizes, t, t.enc_b, t.dec_b, s, s->upsampled, in_conv);
}

const driver::Identity kIdentity{"dnn type 2", "Error:cnn mask find nan, the params of lstm will be reset.",
                                 &kFbGrid50Hz};

}  // namespace

void dnn2_reset(DnnNsState* s, int samplerate, const Dnn2Tables* tables, LogFn log) {
  driver::reset(s, samplerate, tables, dnn2_builtin_tables(), log, kIdentity, clear_network);
}

void dnn2_set_param(DnnNsState* s, int samplerate, int type, float value) {
  driver::set_param(s, samplerate, type, value);
}

// Returns 1 for a null state or 8000 Hz, with out untouched, and 0 for a refused frame or a NaN
// mask. Sizes come from the rate stored at reset, not from samplerate.
int dnn2_run(DnnNsState* s, int samplerate, const float* spec1, const float* spec2, float* out) {
  if (s == nullptr || samplerate == 8000) return 1;
  if (driver::refused(s, spec1, spec2, out)) return 0;
  features(s, spec1, spec2);
  network(s);
  s->mask_out = s->mask;
  const int bins = int(s->sample_rate / 100) + 1;
  // out receives spec1 without the mask applied. The copy must precede finish, which takes the
  // post-filter's bin powers from out; memmove permits overlap.
  if (out != spec1) std::memmove(out, spec1, sizeof(float) * 2 * size_t(bins));
  return driver::finish(s, out, kIdentity, clear_network);
}

}  // namespace qk::dnn
