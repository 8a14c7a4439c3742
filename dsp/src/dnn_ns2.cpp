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

  static constexpr UnetSizes kSizes{.layers = kDnn2Layers, .dec_layers = kDnn2Layers, .units = kDnn2Units,
                                    .enc_width = kDnn2EncWidth, .enc_channels = kDnn2EncChannels,
                                    .enc_pad = kDnn2EncPad, .dec_width = kDnn2DecWidth,
                                    .dec_channels = kDnn2DecChannels, .dec_start = kDnn2DecStart};
  // The input convolution's output is the first work layer: no decoder
  // layer reads it as a skip.
  unet_mask(kSizes, t, t.enc_b, t.dec_b, s, s->upsampled, in_conv);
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
