// DNN mask noise suppressor, type 5.
#include "qk_dnn_ns5.h"

#include <cblas.h>

#include <cmath>
#include <cstring>

#include "qk_dnn_layers.h"

namespace qk::dnn {

namespace {

// BLAS must never start threads on an audio thread.
[[maybe_unused]] const bool g_blas_single_thread = [] {
  openblas_set_num_threads(1);
  return true;
}();

bool supported_rate(int rate) { return rate == 16000 || rate == 32000 || rate == 48000; }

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

void network(DnnNs5State* s) {
  const Dnn5Tables& t = *s->tables;
  const ConvShape in_shape{kDnn5Bins, kDnn5Frames, kDnn5EncWidth[0], kDnn5EncChannels[0], 3, 2, 1};
  conv_forward(in_shape, s->input, t.in_w, nullptr, s->cols, s->in_conv);
  cblas_saxpy(kDnn5EncWidth[0] * kDnn5EncChannels[0], 1.0f, t.in_b, 1, s->in_conv, 1);

  const float* x = s->in_conv;
  for (int a = 0; a < kDnn5Layers; ++a) {
    const ConvShape shape{kDnn5EncWidth[a], kDnn5EncChannels[a], kDnn5EncWidth[a + 1], kDnn5EncChannels[a + 1],
                          3, 2, 1};
    conv_forward(shape, x, t.enc_w[a], nullptr, s->cols, s->enc_out[a]);
    scale_shift(s->enc_out[a], t.enc_scale[a], t.enc_shift[a], shape.out_width * shape.out_channels, true);
    x = s->enc_out[a];
  }

  // Bottleneck: channel-major into the LSTM, back to position-major after.
  const int width = kDnn5EncWidth[kDnn5Layers], channels = kDnn5EncChannels[kDnn5Layers];
  for (int p = 0; p < width; ++p) {
    for (int c = 0; c < channels; ++c) s->lstm_x[width * c + p] = x[p * channels + c];
  }
  const LstmShape lstm{kDnn5Units, kDnn5Units, 0.0f};
  lstm_step(lstm, {t.lstm_w_in[0], t.lstm_w_rec[0], t.lstm_b[0]}, s->lstm_x, s->gate_in, s->gates, s->h1, s->s1);
  lstm_step(lstm, {t.lstm_w_in[1], t.lstm_w_rec[1], t.lstm_b[1]}, s->h1, s->gate_in, s->gates, s->h2, s->s2);
  float* y = s->layer[0];
  for (int p = 0; p < width; ++p) {
    for (int c = 0; c < channels; ++c) y[p * channels + c] = s->h2[width * c + p];
  }

  for (int i = 0; i < kDnn5DecLayers; ++i) {
    const DeconvShape shape{kDnn5DecWidth[i], kDnn5DecChannels[i], kDnn5DecWidth[i + 1], kDnn5DecChannels[i + 1],
                            1};
    const float* skip = i < kDnn5Layers ? s->enc_out[kDnn5Layers - 1 - i] : s->in_conv;
    float* out = s->layer[(i + 1) % 2];
    deconv_forward(shape, y, skip, t.dec_w[i], nullptr, s->dec_buffer, s->cols, out);
    scale_shift(out, t.dec_scale[i], t.dec_shift[i], shape.out_width * shape.out_channels,
                i < kDnn5DecLayers - 1);
    y = out;
  }
  for (int k = 0; k < kDnn5Bins; ++k) s->mask[k] = sigmoid(y[k]);
}

void post_filter(DnnNs5State* s, const float* out) {
  FB_NS& pf = s->post;
  for (int k = 0; k < pf.low_bins; ++k) {
    const float re = out[2 * k], im = out[2 * k + 1];
    const float p = re * re + im * im;
    // A bad bin must not poison the filter's smoothed statistics.
    pf.P[k] = std::isfinite(p) ? p : 0.0f;
    pf.M[k] = s->mask[k];
  }
  FB_NS_process(&pf, out);
  s->post_gain_out = pf.G;
}

}  // namespace

void dnn5_reset(DnnNs5State* s, int samplerate, const Dnn5Tables* tables, LogFn log) {
  if (s == nullptr) return;
  if (samplerate == 8000) {
    log("unsupport 8k samplerate");
    log("dnn type 5");
    return;
  }
  clear_network(s);
  s->tables = tables != nullptr ? tables : &dnn5_builtin_tables();
  s->log = log;
  s->refusal_logged = 0;
  if (supported_rate(samplerate)) {
    s->sample_rate = samplerate;
    s->usable = 1;
  } else {
    log("unsupport samplerate : %d", samplerate);
    s->usable = 0;
  }
  s->mask_out = s->mask;
  FB_NS_reset(&s->post, samplerate, kFbGrid31Hz);
  s->post_gain_out = s->post.G;
  log("dnn type 5");
}

void dnn5_set_param(DnnNs5State* s, int samplerate, int type, float value) {
  if (s == nullptr || samplerate == 8000 || s->log == nullptr) return;
  Qorvak_NS_set_dnn_param(&s->post, type, value, s->log);
}

int dnn5_run(DnnNs5State* s, int samplerate, const float* spec1, const float* spec2, float* out) {
  if (s == nullptr || samplerate == 8000) return 1;
  if (s->usable != 1 || spec1 == nullptr || spec2 == nullptr || out == nullptr) {
    if (s->refusal_logged == 0 && s->log != nullptr) {
      s->log(s->usable != 1 ? "dnn_ns_run: no supported sample rate since the last reset, frame refused"
                            : "dnn_ns_run: missing spectrum, frame refused");
      s->refusal_logged = 1;
    }
    return 0;
  }
  push_spectrum(s, spec1);
  push_features(s, spec1, spec2);
  network(s);
  s->mask_out = s->mask;
  // The mask belongs to the middle frame of the history: the network has
  // seen two frames after it.
  std::memcpy(out, s->spectra[kDnn5Frames / 2], sizeof(float) * 2 * size_t(spectrum_bins(s->sample_rate)));

  int result = 1;
  float sum = 0.0f;
  for (int k = 0; k < kDnn5Bins; ++k) sum += s->mask[k];
  if (std::isnan(sum)) {
    clear_network(s);
    for (float& m : s->mask) m = 1.0f;
    s->log("Error:cnn2 mask find nan, the params of lstm will be reset.");
    result = 0;
  }
  post_filter(s, out);
  return result;
}

}  // namespace qk::dnn
