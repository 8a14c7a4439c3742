// DNN mask noise suppressor, type 2.
#include "qk_dnn_ns2.h"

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
  const float d = s->sample_rate < 16000 ? 1.0f : float(s->sample_rate / 16000);
  for (int k = 0; k < kDnn2Bins; ++k) {
    const float re = spec1[2 * k] + spec2[2 * k], im = spec1[2 * k + 1] + spec2[2 * k + 1];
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
  cblas_saxpy(kDnn2Bins * kDnn2EncChannels[0], 1.0f, t.in_b, 1, in_conv, 1);

  const float* x = in_conv;
  for (int a = 0; a < kDnn2Layers; ++a) {
    const ConvShape shape{kDnn2EncWidth[a], kDnn2EncChannels[a], kDnn2EncWidth[a + 1], kDnn2EncChannels[a + 1],
                          3, 2, kDnn2EncPad[a]};
    conv_forward(shape, x, t.enc_w[a], t.enc_b[a], s->cols, s->enc_out[a]);
    scale_shift(s->enc_out[a], t.enc_scale[a], t.enc_shift[a], shape.out_width * shape.out_channels, true);
    x = s->enc_out[a];
  }

  // Bottleneck: channel-major into the LSTM, back to position-major after.
  const int width = kDnn2EncWidth[kDnn2Layers], channels = kDnn2EncChannels[kDnn2Layers];
  for (int p = 0; p < width; ++p) {
    for (int c = 0; c < channels; ++c) s->lstm_x[width * c + p] = x[p * channels + c];
  }
  const LstmShape lstm{kDnn2Units, kDnn2Units, 0.0f};
  lstm_step(lstm, {t.lstm_w_in[0], t.lstm_w_rec[0], t.lstm_b[0]}, s->lstm_x, s->gate_in, s->gates, s->h1, s->s1);
  lstm_step(lstm, {t.lstm_w_in[1], t.lstm_w_rec[1], t.lstm_b[1]}, s->h1, s->gate_in, s->gates, s->h2, s->s2);
  float* y = s->layer[0];
  for (int p = 0; p < width; ++p) {
    for (int c = 0; c < channels; ++c) y[p * channels + c] = s->h2[width * c + p];
  }

  for (int i = 0; i < kDnn2Layers; ++i) {
    const DeconvShape shape{kDnn2DecWidth[i], kDnn2DecChannels[i], kDnn2DecWidth[i + 1], kDnn2DecChannels[i + 1],
                            kDnn2DecStart[i]};
    float* out = s->layer[(i + 1) % 2];
    deconv_forward(shape, y, s->enc_out[kDnn2Layers - 1 - i], t.dec_w[i], t.dec_b[i], s->upsampled, s->cols, out);
    scale_shift(out, t.dec_scale[i], t.dec_shift[i], shape.out_width * shape.out_channels, i < kDnn2Layers - 1);
    y = out;
  }
  for (int k = 0; k < kDnn2Bins; ++k) s->mask[k] = sigmoid(y[k]);
}

void post_filter(DnnNsState* s, const float* out) {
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

void dnn2_reset(DnnNsState* s, int samplerate, const Dnn2Tables* tables, LogFn log) {
  if (s == nullptr) return;
  if (samplerate == 8000) {
    log("unsupport 8k samplerate");
    log("dnn type 2");
    return;
  }
  clear_network(s);
  s->tables = tables != nullptr ? tables : &dnn2_builtin_tables();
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
  FB_NS_reset(&s->post, samplerate, kFbGrid50Hz);
  s->post_gain_out = s->post.G;
  log("dnn type 2");
}

void dnn2_set_param(DnnNsState* s, int samplerate, int type, float value) {
  if (s == nullptr || samplerate == 8000 || s->log == nullptr) return;
  Qorvak_NS_set_dnn_param(&s->post, type, value, s->log);
}

int dnn2_run(DnnNsState* s, int samplerate, const float* spec1, const float* spec2, float* out) {
  if (s == nullptr || samplerate == 8000) return 1;
  if (s->usable != 1 || spec1 == nullptr || spec2 == nullptr || out == nullptr) {
    if (s->refusal_logged == 0 && s->log != nullptr) {
      s->log(s->usable != 1 ? "dnn_ns_run: no supported sample rate since the last reset, frame refused"
                            : "dnn_ns_run: missing spectrum, frame refused");
      s->refusal_logged = 1;
    }
    return 0;
  }
  features(s, spec1, spec2);
  network(s);
  s->mask_out = s->mask;
  const int bins = int(s->sample_rate / 100) + 1;
  if (out != spec1) std::memmove(out, spec1, sizeof(float) * 2 * size_t(bins));

  int result = 1;
  float sum = 0.0f;
  for (int k = 0; k < kDnn2Bins; ++k) sum += s->mask[k];
  if (std::isnan(sum)) {
    clear_network(s);
    for (float& m : s->mask) m = 1.0f;
    s->log("Error:cnn mask find nan, the params of lstm will be reset.");
    result = 0;
  }
  post_filter(s, out);
  return result;
}

}  // namespace qk::dnn
