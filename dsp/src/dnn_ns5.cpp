// DNN mask noise suppressor, type 5.
#include "qk_dnn_ns5.h"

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

int spectrum_bins(int64_t rate) { return int(rate / 1000 * 16) + 1; }

// The network's vectors, the LSTM states and both histories.
void clear_network(DnnNs5State* s) {
  std::memset(s->cols, 0, sizeof s->cols);
  std::memset(s->input, 0, sizeof s->input);
  std::memset(s->in_conv, 0, sizeof s->in_conv);
  std::memset(s->enc_out, 0, sizeof s->enc_out);
  std::memset(s->gate_in, 0, sizeof s->gate_in);
  std::memset(s->gates, 0, sizeof s->gates);
  std::memset(s->h1, 0, sizeof s->h1);
  std::memset(s->h2, 0, sizeof s->h2);
  std::memset(s->s1, 0, sizeof s->s1);
  std::memset(s->s2, 0, sizeof s->s2);
  std::memset(s->lstm_x, 0, sizeof s->lstm_x);
  std::memset(s->mask, 0, sizeof s->mask);
  std::memset(s->dec_buffer, 0, sizeof s->dec_buffer);
  std::memset(s->layer, 0, sizeof s->layer);
  std::memset(s->features, 0, sizeof s->features);
  std::memset(s->spectra, 0, sizeof s->spectra);
}

void push_spectrum(DnnNs5State* s, const float* spec1) {
  std::memmove(s->spectra[0], s->spectra[1], sizeof s->spectra[0] * (kDnn5Frames - 1));
  std::memcpy(s->spectra[kDnn5Frames - 1], spec1, sizeof(float) * 2 * size_t(spectrum_bins(s->sample_rate)));
}

void push_features(DnnNs5State* s, const float* spec1, const float* spec2) {
  std::memmove(s->features[0], s->features[1], sizeof s->features[0] * (kDnn5Frames - 1));
  float* f = s->features[kDnn5Frames - 1];
  const float d = s->sample_rate < 16000 ? 1.0f : float(s->sample_rate / 16000);
  for (int k = 0; k < kDnn5Bins; ++k) {
    const float re = spec1[2 * k] + spec2[2 * k], im = spec1[2 * k + 1] + spec2[2 * k + 1];
    f[k] = std::sqrt(re * re + im * im) / d;
  }
  // At 48 kHz the top of the 8 kHz band sits on the resampler's roll-off.
  if (s->sample_rate == 48000) {
    f[254] *= 0.7f;
    f[255] *= 0.5f;
    f[256] *= 0.25f;
  }
  for (int k = 0; k < kDnn5Bins; ++k) {
    const float v = std::log(f[k] + 1e-4f);
    // NaN passes on (the comparison is false), so the mask shows it.
    f[k] = v < -6.0f ? -6.0f : v;
  }
  // Bin-major copy: bin k, frame t at k * 5 + t, the input convolution's
  // channel layout.
  for (int t = 0; t < kDnn5Frames; ++t) {
    for (int k = 0; k < kDnn5Bins; ++k) s->input[k * kDnn5Frames + t] = s->features[t][k];
  }
}

// Every strided layer pads by one; every transposed layer starts at 1.
constexpr int kEncPad[kDnn5Layers] = {1, 1, 1, 1, 1, 1};
constexpr int kDecStart[kDnn5DecLayers] = {1, 1, 1, 1, 1, 1, 1};

void network(DnnNs5State* s) {
  const Dnn5Tables& t = *s->tables;
  const ConvShape in_shape{kDnn5Bins, kDnn5Frames, kDnn5EncWidth[0], kDnn5EncChannels[0], 3, 2, 1};
  conv_forward(in_shape, s->input, t.in_w, nullptr, s->cols, s->in_conv);
  cblas_saxpy(kDnn5EncWidth[0] * kDnn5EncChannels[0], 1.0f, t.in_b, 1, s->in_conv, 1);

  // The strided and transposed layers have no bias.
  static constexpr UnetSizes kSizes{.layers = kDnn5Layers, .dec_layers = kDnn5DecLayers, .units = kDnn5Units,
                                    .enc_width = kDnn5EncWidth, .enc_channels = kDnn5EncChannels, .enc_pad = kEncPad,
                                    .dec_width = kDnn5DecWidth, .dec_channels = kDnn5DecChannels,
                                    .dec_start = kDecStart};
  unet_mask(kSizes, t, nullptr, nullptr, s, s->dec_buffer, s->in_conv);
}

const driver::Identity kIdentity{"dnn type 5", "Error:cnn2 mask find nan, the params of lstm will be reset.",
                                 &kFbGrid31Hz};

}  // namespace

void dnn5_reset(DnnNs5State* s, int samplerate, const Dnn5Tables* tables, LogFn log) {
  driver::reset(s, samplerate, tables, dnn5_builtin_tables(), log, kIdentity, clear_network);
}

void dnn5_set_param(DnnNs5State* s, int samplerate, int type, float value) {
  driver::set_param(s, samplerate, type, value);
}

int dnn5_run(DnnNs5State* s, int samplerate, const float* spec1, const float* spec2, float* out) {
  if (s == nullptr || samplerate == 8000) return 1;
  if (driver::refused(s, spec1, spec2, out)) return 0;
  push_spectrum(s, spec1);
  push_features(s, spec1, spec2);
  network(s);
  s->mask_out = s->mask;
  // The mask belongs to the middle frame of the history: the network has
  // seen two frames after it.
  std::memcpy(out, s->spectra[kDnn5Frames / 2], sizeof(float) * 2 * size_t(spectrum_bins(s->sample_rate)));
  return driver::finish(s, out, kIdentity, clear_network);
}

}  // namespace qk::dnn
