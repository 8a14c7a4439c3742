// Front DNN noise suppressor: PCEN features, four LSTM(64) layers on BLAS,
// a sigmoid output layer and the full-band post filter.
#include "core/front_ns.h"

#include <cblas.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qk::hostnr {
namespace {

// BLAS must never start threads on an audio thread.
[[maybe_unused]] const bool g_blas_single_thread = [] {
  openblas_set_num_threads(1);
  return true;
}();

// Messages are printed while this is 1 or more; nothing changes it.
int g_front_log_level = 1;

__attribute__((format(printf, 1, 2))) void front_log(const char* fmt, ...) {
  if (g_front_log_level < 1) return;
  char text[256];
  va_list args;
  va_start(args, fmt);
  // Text beyond 255 characters is cut off, not written past the buffer.
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  std::printf("%s: %s\n", "QORVAK_NS_FRONT", text);
  std::fflush(stdout);
}

// Rates are compared as unsigned 64-bit values, so a negative rate becomes a huge number and is
// rejected.
bool supported_rate(uint64_t rate) { return rate == 16000 || rate == 32000 || rate == 48000; }

float sigmoid(float v) { return 1.0f / (std::exp(-v) + 1.0f); }

// Clears only the network's memory and work arrays. Rate, bin count, model and band filter stay,
// so dnn_ns_run() can call this in mid-stream and go on with the next frame.
void clear_network(DnnNsState* s) {
  std::memset(s->scratch, 0, sizeof s->scratch);
  std::memset(s->gates, 0, sizeof s->gates);
  std::memset(s->h, 0, sizeof s->h);
  std::memset(s->c, 0, sizeof s->c);
  std::memset(s->pcen_out, 0, sizeof s->pcen_out);
  std::memset(s->ema_slow, 0, sizeof s->ema_slow);
  std::memset(s->ema_fast, 0, sizeof s->ema_fast);
  std::memset(s->work1, 0, sizeof s->work1);
  std::memset(s->work2, 0, sizeof s->work2);
  std::memset(s->mask, 0, sizeof s->mask);
  std::memset(s->features, 0, sizeof s->features);
}

void check_rate(int samplerate) {
  if (samplerate != 8000 && !supported_rate(uint64_t(samplerate)))
    front_log("unsupport samplerate : %d", samplerate);
}

// Per-channel energy normalisation over the first n_bins features.
void pcen(DnnNsState* s) {
  const FrontNsModel& m = *s->model;
  for (int k = 0; k < s->n_bins; ++k) {
    const float f = s->features[k];
    // The smoothers carry over between frames. From a cleared state, a feature of 1 gives 0.015
    // here and 0.08 in the fast one; a mix of 0.5 then yields 0.0475.
    s->ema_slow[k] = 0.985f * s->ema_slow[k] + 0.015f * f;
    s->ema_fast[k] = 0.92f * s->ema_fast[k] + 0.08f * f;
    s->work1[k] = m.pcen_mix[k] * s->ema_slow[k] + (1.0f - m.pcen_mix[k]) * s->ema_fast[k];
    s->work2[k] = std::pow(s->work1[k] + 1e-6f, m.pcen_alpha[k]);
    const float t = f / (s->work2[k] + 1e-12f);
    // Subtracting the offset's own power makes a zero feature come out as exactly 0.
    s->pcen_out[k] =
        std::pow(t + m.pcen_delta[k], m.pcen_root[k]) - std::pow(m.pcen_delta[k], m.pcen_root[k]);
  }
}

// Computes W_x x + b, adds W_h h, then updates the cell and the output in place. The recurrent
// product must be finished before the loop, because the loop overwrites the previous frame's h.
void lstm_layer(DnnNsState* s, int l, const float* in, int in_len) {
  const FrontNsModel& m = *s->model;
  cblas_sgemv(CblasRowMajor, CblasNoTrans, kFrontGates, in_len, 1.0f, m.lstm_wx[l], in_len, in, 1,
              0.0f, s->scratch, 1);
  cblas_saxpy(kFrontGates, 1.0f, m.lstm_b[l], 1, s->scratch, 1);
  cblas_sgemv(CblasRowMajor, CblasNoTrans, kFrontGates, kFrontHidden, 1.0f, m.lstm_wh[l],
              kFrontHidden, s->h[l], 1, 0.0f, s->gates, 1);
  cblas_saxpy(kFrontGates, 1.0f, s->scratch, 1, s->gates, 1);

  const float* zi = s->gates;
  const float* zg = s->gates + kFrontHidden;
  const float* zf = s->gates + 2 * kFrontHidden;
  const float* zo = s->gates + 3 * kFrontHidden;
  float* h = s->h[l];
  float* c = s->c[l];
  for (int j = 0; j < kFrontHidden; ++j) {
    const float i = sigmoid(zi[j]), g = std::tanh(zg[j]);
    // The extra 1 on the forget gate is added here, so exported biases must not contain it
    // already. A pre-activation of 0 gives about 0.73 instead of 0.5.
    const float f = sigmoid(zf[j] + 1.0f), o = sigmoid(zo[j]);
    // The cell is updated first, since the output on the next line uses its new value.
    c[j] = f * c[j] + i * g;
    h[j] = o * std::tanh(c[j]);
  }
}

void network(DnnNsState* s) {
  lstm_layer(s, 0, s->pcen_out, kFrontBins);
  // Each layer reads the output the one below has just produced for this same frame, so the order
  // cannot be changed.
  for (int l = 1; l < kFrontLayers; ++l) lstm_layer(s, l, s->h[l - 1], kFrontHidden);
  const FrontNsModel& m = *s->model;
  cblas_sgemv(CblasRowMajor, CblasNoTrans, kFrontBins, kFrontHidden, 1.0f, m.out_w, kFrontHidden,
              s->h[kFrontLayers - 1], 1, 0.0f, s->mask, 1);
  cblas_saxpy(kFrontBins, 1.0f, m.out_b, 1, s->mask, 1);
  for (float& v : s->mask) v = sigmoid(v);
}

}  // namespace

void dnn_ns_reset(DnnNsState* state, int samplerate) {
  dnn_ns_reset(state, samplerate, &front_ns_builtin_model());
}

void dnn_ns_reset(DnnNsState* state, int samplerate, const FrontNsModel* model) {
  if (state && samplerate == 8000) {
    front_log("unsupport 8k samplerate");
  } else if (state) {
    clear_network(state);
    state->rate = uint64_t(int64_t(samplerate));
    // Decides how many features are normalised and how many mask values are summed in the NaN
    // check.
    state->n_bins = samplerate < 16000 ? 81 : kFrontBins;
    state->model = model ? model : &front_ns_builtin_model();
    check_rate(samplerate);
    FB_NS_init(&state->band_filter, samplerate);
    // Points into the state itself, so a bytewise copy of a DnnNsState would still refer to the
    // original's gains.
    state->gains_out = state->band_filter.gains;
  }
  front_log("dnn type 1");
}

int dnn_ns_run(DnnNsState* s, int samplerate, const float* x, const float* noise, float* x_copy) {
  if (!s || samplerate == 8000) return 1;
  // Other rates have no post-filter layout, and shorter spectra than the
  // 161 bins the features read: such a state is never run.
  if (!supported_rate(s->rate) || s->band_filter.frame_len <= 0 || !s->model) return 1;
  if (!x || !noise || !x_copy) return 1;

  // The rate has passed the check above, so this is exactly 1, 2 or 3 and never 0.
  const float scale = float(s->rate / 16000);
  for (int k = 0; k < kFrontBins; ++k) {
    const float re = x[2 * k] + noise[2 * k], im = x[2 * k + 1] + noise[2 * k + 1];
    s->features[k] = std::sqrt(re * re + im * im) / scale;
  }
  pcen(s);
  if (s->n_bins == kFrontBins) network(s);

  // At 48000 Hz this is 481 bins, so x and x_copy must each hold at least 962 floats.
  const int bins = int(s->rate / 100) + 1;
  std::memcpy(x_copy, x, sizeof(float) * 2 * size_t(bins));

  float sum = 0.0f;
  // One NaN anywhere makes the whole sum NaN, so a single test covers the mask.
  for (int k = 0; k < s->n_bins; ++k) sum += s->mask[k];
  if (std::isnan(sum)) {
    clear_network(s);
    check_rate(int(s->rate));
    // clear_network() has just zeroed the mask, which would mean full suppression; ones let
    // everything through.
    for (float& v : s->mask) v = 1.0f;
    front_log("Error:lstm mask find nan, the params of lstm will be reset.");
    // The frame that made the network diverge would leave NaN in the post
    // filter's smoothed statistics for good: restart it instead, which
    // gives unity gains for this frame.
    FB_NS_reset(&s->band_filter);
    s->gains_out = s->band_filter.gains;
    return 0;
  }
  FB_NS_process(&s->band_filter, x_copy, s->mask);
  s->gains_out = s->band_filter.gains;
  return 1;
}

void dnn_ns_set_param(DnnNsState* state, int samplerate, int type, float value) {
  if (!state || samplerate == 8000) return;
  Qorvak_NS_set_dnn_param(&state->band_filter, type, value);
}

}  // namespace qk::hostnr
