/*
 * Turns one spectrum frame into a suppression mask with a recurrent network whose whole state sits
 * in the caller's record. A reset picks the tables, clears the state and marks which of the two
 * networks may run. Each run then sums the two spectra into magnitudes, normalises them by running
 * means, and feeds the features through the LSTM stack into the mask. The means and the LSTM
 * outputs and cells carry over between frames, so frames must arrive in order and after a reset. A
 * mask with NaN clears that state and yields ones.
 */
#include "lstm_ns.h"

#include <cblas.h>

#include <cmath>
#include <cstring>

#include "engine_log.h"
#include "qk_dnn_layers.h"

namespace qk::wake {

namespace {

// BLAS must never start threads on an audio thread.
[[maybe_unused]] const bool g_blas_single_thread = [] {
  openblas_set_num_threads(1);
  return true;
}();

// Leaves the rate, the bin counts, the table pointers and the post settings alone, which lets the
// NaN recovery in dnn_ns_run reuse it without losing the setup.
void clear_network(DnnNsState* s) {
  std::memset(s->scratch, 0, sizeof s->scratch);
  std::memset(s->h, 0, sizeof s->h);
  std::memset(s->c, 0, sizeof s->c);
  std::memset(s->features, 0, sizeof s->features);
  std::memset(s->mean_slow, 0, sizeof s->mean_slow);
  std::memset(s->mean_fast, 0, sizeof s->mean_fast);
  std::memset(s->work, 0, sizeof s->work);
  std::memset(s->mask, 0, sizeof s->mask);
}

void reset16(DnnNsState* s, uint64_t rate) {
  clear_network(s);
  s->sample_rate = rate;
  // A count of 1 never equals 81, so a run at 8000 after this reset skips the forward pass.
  s->bins8 = 1;
  s->bins16 = kLstmBins16;
}

void reset8(DnnNsState* s) {
  if (s->sample_rate != 8000) front_log_print("only support 8000 samplerate");
  clear_network(s);
  s->sample_rate = 8000;
  s->bins8 = kLstmBins8;
  s->bins16 = 1;
}

// Nothing reads the post stage's gains: they stay one per bin.
void reset_post(DnnNsState* s) {
  for (float& g : s->post_gain) g = 1.0f;
  s->band_gain = s->post_gain;
}

// The four LSTM layers on the normalised features, then the dense sigmoid
// layer into the mask.
void forward(DnnNsState* s, const LstmNsTables& t) {
  const float* y = s->features;
  float* gate_in = s->scratch;
  float* gates = s->scratch + kLstmGates;
  for (int l = 0; l < kLstmLayers; ++l) {
    const qk::dnn::LstmShape shape{l == 0 ? t.bins : kLstmUnits, kLstmUnits, 0.0f};
    const qk::dnn::LstmTables tables{t.w_in[l], t.w_rec[l], t.bias[l]};
    qk::dnn::lstm_step(shape, tables, y, gate_in, gates, s->h[l], s->c[l]);
    // The next layer reads this frame's fresh output, while h[l] also serves as the layer's own
    // recurrent input on the next frame.
    y = s->h[l];
  }
  // The biases go in first because the product below is added to the mask (beta 1) rather than
  // replacing it.
  std::memcpy(s->mask, t.dense_b, sizeof(float) * t.bins);
  cblas_sgemv(CblasRowMajor, CblasNoTrans, t.bins, kLstmUnits, 1.0f, t.dense_w, kLstmUnits, y, 1, 1.0f, s->mask,
              1);
  for (int k = 0; k < t.bins; ++k) s->mask[k] = qk::dnn::sigmoid(s->mask[k]);
}

// x (magnitudes in work[0]) into features through the two running means.
void normalise(DnnNsState* s, const LstmNsTables& t, float eps) {
  const float* x = s->work[0];
  float* m = s->work[1];
  for (int k = 0; k < t.bins; ++k) {
    // The current frame enters both means before it is divided by them: from zero, x = 1 gives
    // 0.015 slow and 0.08 fast.
    s->mean_slow[k] = 0.985f * s->mean_slow[k] + 0.015f * x[k];
    s->mean_fast[k] = 0.92f * s->mean_fast[k] + 0.08f * x[k];
    m[k] = t.blend[k] * s->mean_slow[k] + (1.0f - t.blend[k]) * s->mean_fast[k];
  }
  if (t.exp_a == nullptr) {
    // Silence maps to 0, since sqrt(2) is taken off again; x = 1 over a mean of 1 gives about
    // sqrt(3) - 1.414 = 0.318.
    for (int k = 0; k < t.bins; ++k)
      s->features[k] = std::sqrt(x[k] / (std::sqrt(m[k] + eps) + 1e-12f) + 2.0f) - 1.4142135f;
  } else {
    for (int k = 0; k < t.bins; ++k) {
      const float mk = m[k] + eps;
      s->features[k] = std::pow(x[k] / (std::pow(mk, t.exp_a[k]) + 1e-12f) + t.off_k[k], t.exp_e[k]) -
                       std::pow(t.off_k[k], t.exp_e[k]);
    }
  }
}

float mask_sum(const DnnNsState* s, int bins) {
  float sum = 0.0f;
  for (int k = 0; k < bins; ++k) sum += s->mask[k];
  return sum;
}

// Truncates towards zero: 0.5 x 32767 = 16383.5 is stored as 16383, and 3.0 x 16383 = 49149 is
// held at 32767.
int16_t q_word(float value, float scale) {
  const float v = value * scale;
  // Out-of-range (or NaN) products would not fit the 16-bit setting.
  if (!(v > -32768.0f)) return v != v ? 0 : -32768;
  if (v > 32767.0f) return 32767;
  return static_cast<int16_t>(v);
}

}  // namespace

// The table pointers are stored, not the tables, so tables passed in must outlive their use by the
// record.
void lstm_ns_reset(DnnNsState* s, int samplerate, const LstmNsTables* tables16, const LstmNsTables* tables8) {
  if (s == nullptr) return;
  s->tables16 = tables16 ? tables16 : &kTables16;
  s->tables8 = tables8 ? tables8 : &kTables8;
  if (samplerate == 8000) {
    reset8(s);
  } else {
    if (samplerate != 16000 && samplerate != 32000 && samplerate != 48000)
      front_log_print("unsupport samplerate : %d", samplerate);
    reset16(s, static_cast<uint64_t>(static_cast<int64_t>(samplerate)));
  }
  reset_post(s);
  s->cnn_mask = s->mask;
  front_log_print("dnn type 1");
}

}  // namespace qk::wake

using namespace qk::wake;

extern "C" {

void dnn_ns_reset(DnnNsState* state, int samplerate) { lstm_ns_reset(state, samplerate, nullptr, nullptr); }

int dnn_ns_run(DnnNsState* s, int samplerate, const float* spectrum, const float* aux, float* out) {
  if (s == nullptr || spectrum == nullptr || aux == nullptr) return 1;
  const bool narrow = samplerate == 8000;
  const LstmNsTables& t = narrow ? *s->tables8 : *s->tables16;
  const int bins = narrow ? kLstmBins8 : kLstmBins16;
  // Integer division: 48000 gives 3 and 44100 gives 2. Rates below 16000 would give 0, hence the
  // fixed 1.
  const float f = (narrow || samplerate < 16000) ? 1.0f : static_cast<float>(samplerate / 16000);
  float* x = s->work[0];
  for (int k = 0; k < bins; ++k) {
    const float re = spectrum[2 * k] + aux[2 * k];
    const float im = spectrum[2 * k + 1] + aux[2 * k + 1];
    x[k] = std::sqrt(re * re + im * im) / f;
  }
  normalise(s, t, narrow ? 0.000001f : 0.00001f);
  const int count = narrow ? s->bins8 : s->bins16;
  // On a rate that does not match the last reset the means have already moved, but the mask keeps
  // its previous values.
  if (count == bins && t.bins == bins) forward(s, t);

  if (out != nullptr) {
    const int n = samplerate / 100 + 1;
    // n follows the rate, not the network: at 48000 both buffers need 481 bins, though the mask
    // covers 161.
    if (n > 0 && out != spectrum) std::memmove(out, spectrum, sizeof(float) * 2 * static_cast<size_t>(n));
  }
  s->cnn_mask = s->mask;
  s->band_gain = s->post_gain;

  const float sum = mask_sum(s, bins);
  // A single NaN bin makes the sum NaN, and NaN is the one value that differs from itself.
  if (sum != sum) {
    if (narrow) {
      reset8(s);
    } else {
      reset16(s, s->sample_rate);
    }
    // Must follow the reset, which zeroes the mask; ones let the frame through unattenuated.
    for (int k = 0; k < bins; ++k) s->mask[k] = 1.0f;
    front_log_print("Error:lstm mask find nan, the params of lstm will be reset.");
    return 0;
  }
  return 1;
}

void dnn_ns_set_param(DnnNsState* s, int /*samplerate*/, int type, float value) {
  static const char* const kNames[8] = {
      "NS_NOISE_DECAY_BAND_0_600HZ_DB: %f",         "NS_NOISE_DECAY_BAND_600_2500HZ_DB: %f",
      "NS_NOISE_DECAY_BAND_2500_5000HZ_DB: %f",      "NS_NOISE_DECAY_BAND_GREATE_THAN_5000HZ_DB: %f",
      "NS_NOISE_SENSITIVITY_LB: %f",                 "NS_NOISE_SENSITIVITY_HB: %f",
      "NS_POST_NOISE_SENSITIVITY_LB: %f",            "NS_POST_NOISE_SENSITIVITY_HB: %f"};
  if (s == nullptr) return;
  if (type < 0 || type > 7) {
    front_log_print("Error, Qorvak_NS_set_dnn_param set unknow param!");
    return;
  }
  front_log_print(kNames[type], static_cast<double>(value));
  s->post_settings[type] = q_word(value, type < 4 ? 32767.0f : 16383.0f);
}

}  // extern "C"
