/*
 * Turns spectrum frames into either a gain mask (mode 1) or a finished spectrum (mode 2), with one
 * strategy class per group of model types. init sizes the buffers or loads the model and binds its
 * inputs and outputs to members, so it has to run before process. The ZNN strategies push each
 * frame into a history first, run the graph on it, and apply the result to the frame two steps
 * back, which they report as delay -2. Without a network, or after a failed run, they hand on
 * unity gains instead. make_noise_reduction_strategy picks the class.
 */
#include "NoiseReduction.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QKCNS.h"
#include "log.h"
#include "platform/paths.h"
#include "qorvak_fft.h"
#include "znn/znn.h"

namespace qk::hostnr {

namespace {

// Cosine and sine of whole degrees, to six significant digits.
struct DegreeTables {
  float cos_deg[360];
  float sin_deg[360];
  DegreeTables() {
    for (int d = 0; d < 360; ++d) {
      const double r = d * M_PI / 180.0;
      char text[32];
      // The trip through text does the rounding: the cosine of 45 degrees is printed as 0.707107
      // and read back as the nearest float.
      std::snprintf(text, sizeof text, "%.6g", std::cos(r));
      cos_deg[d] = std::strtof(text, nullptr);
      std::snprintf(text, sizeof text, "%.6g", std::sin(r));
      sin_deg[d] = std::strtof(text, nullptr);
    }
  }
};

// The table is built on the first call and then shared by all instances. C++ runs the
// initialisation of a local static once, even when several threads arrive together.
const DegreeTables& degree_tables() {
  static const DegreeTables t;
  return t;
}

float magnitude(const float* z) { return std::sqrt(z[0] * z[0] + z[1] * z[1]); }

// Only the error bit counts as a failure; a status that is nonzero in other bits still passes as a
// success.
bool inference_failed(uint16_t status) { return (status & kZnnErrorBit) != 0; }

}  // namespace

// ---- 100: front suppressor -------------------------------------------------

void NoiseReductionSingletrategy::init(QKCNS& m) {
  // Spectra are interleaved real and imaginary parts, hence two floats per bin. The zeros matter
  // here: process never writes bin 0 of the noise, so it stays silent.
  noise_spectrum.assign(size_t(2 * m.bins), 0.0f);
  dnn_output.assign(size_t(2 * m.bins), 0.0f);
  sorted_.assign(size_t(m.bins), 0.0f);
  dnn_ns_reset(&dnn_ns, m.rate);
  running_ = m.rate == 16000 || m.rate == 32000 || m.rate == 48000;
  // Builds the shared table now, so that the first frame does not have to wait for its 720 text
  // conversions.
  degree_tables();
  // A fixed seed per instance: the same input gives the same output on
  // every run, and pipelines on other threads never share the sequence.
  phase_rng_.seed(kPhaseSeed);
}

// Estimates a noise floor from the quietest bins, builds a noise spectrum of that level with
// random phases, and lets the suppressor compute one gain per bin from the frame and that noise.
// The gains are applied later, in post_process.
void NoiseReductionSingletrategy::process(QKCNS& m, float* gain_mask, float*, const float*, int,
                                          int, int* delay, int* mode) {
  const float* x = m.in0_channel(0);
  // The magnitudes go into a scratch vector because sorting them in place of the spectrum would
  // lose the bin order.
  for (int k = 0; k < m.bins; ++k) sorted_[k] = magnitude(x + 2 * k);
  std::sort(sorted_.begin(), sorted_.end());
  const int n = std::min(4, m.bins);
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += sorted_[i];
  // The floor is a thousandth of the mean of the four smallest magnitudes, but at least 0.0001 per
  // sample of frame length. With 480 samples the minimum is 0.048, so a mean of 96 gives 0.096
  // while a mean of 10 gives 0.048.
  noise_floor = std::max(sum / float(n) / 1000.0f, 1e-4f * float(m.frame_len));

  *mode = 1;
  *delay = 0;
  if (!running_) {
    // The suppressor has no sizes for this rate: the frame passes unchanged.
    std::fill(gain_mask, gain_mask + m.bins, 1.0f);
    return;
  }
  const DegreeTables& t = degree_tables();
  // The highest index written is 2 * frame_len - 1, so the buffer of 2 * bins floats needs bins to
  // be at least frame_len.
  for (int j = 1; j < m.frame_len; ++j) {
    // The remainder is 0 to 359, a valid table index, so each bin gets a whole-degree phase at the
    // same magnitude, noise_floor.
    const int r = int(phase_rng_() % 360u);
    noise_spectrum[2 * j] = noise_floor * t.cos_deg[r];
    noise_spectrum[2 * j + 1] = noise_floor * t.sin_deg[r];
  }
  dnn_ns_run(&dnn_ns, m.rate, x, noise_spectrum.data(), dnn_output.data());
  // Only the gains are taken from the suppressor. Its output spectrum in dnn_output is not read
  // here, since post_process applies the gains to the stored input frame.
  std::memcpy(gain_mask, dnn_ns.gains_out, sizeof(float) * size_t(m.bins));
}

// Applies the mask to the input frame it belongs to, transforms the result to time once, and
// copies that signal to the other channels.
void NoiseReductionSingletrategy::post_process(QKCNS& m, int delay, int) {
  // Delay 0 selects row 3 and delay -2 selects row 1. The clamp keeps an unexpected delay inside
  // the history.
  const int row = std::clamp(3 + delay, 0, kHistoryLen - 1);
  float* work = m.work_spectrum.data();
  // Works on a copy, because apply_mask changes the spectrum in place and the history row must
  // stay as it was received.
  std::memcpy(work, m.history_row(m.in0_history, row, 2 * m.bins), sizeof(float) * 2 * m.bins);
  m.apply_mask(work, m.gain_mask.data(), 1, 1.0f);
  float* out = m.out_buf.data();
  int count = 0;
  qorvak_frequency_to_time(m.stft_list[0], work, m.bins, out, &count);
  for (int c = 1; c < m.channels; ++c)
    std::memcpy(out + size_t(c) * m.frame_len, out, sizeof(float) * m.frame_len);
}

// ---- 101..103: built-in LSTM runner ----------------------------------------

void NoiseReductionLSTMStrategy::init(QKCNS& m) {
  if (!model_info) {
    log_error("model info pointer is nullptr");
    return;
  }
  // The type is checked before anything is touched, so a wrong type leaves the arena, the runner
  // and the loading flag alone.
  const int type = model_info->model_type;
  if (type < 101 || type > 103) {
    log_error("cpu model type is unknow type");
    return;
  }
  log_info("[%s] cpu load model: type: %d, path: %s", m.name(), type,
           model_info->model_path.c_str());
  nn_memory_init(&mem, &arena, arena_memory, kArenaBytes);
  if (model_file_exists(model_info->model_path)) {
    std::FILE* f = std::fopen(platform::native_path(model_info->model_path).c_str(), "rb");
    if (!f) {
      log_error("[%s] cpu model path open failed!!!", m.name());
      m.model_loading.exchange(0);
    } else {
      // While this flag is nonzero, process gives unity gains and does not touch the runner.
      m.model_loading.exchange(1);
      std::fseek(f, 0, SEEK_END);
      const long size = std::ftell(f);
      std::fseek(f, 0, SEEK_SET);
      log_info("cpu model get bytesize: %d", int(size));
      // ftell returns -1 on failure. The sign has to be tested before the conversion to size_t,
      // which would turn -1 into a huge size.
      bool ok = size >= 0;
      if (ok) {
        try {
          model_bytes.resize(size_t(size));
        } catch (const std::bad_alloc&) {
          ok = false;
        }
      }
      if (!ok) {
        log_error("cpu model realloc memory failed!!!");
        log_error("cpu model malloc memory failed!!!");
      } else if (std::fread(model_bytes.data(), 1, model_bytes.size(), f) != model_bytes.size()) {
        log_error("[%s] cpu model path open failed!!!", m.name());
      } else {
        // Runner and arena start from scratch, so nothing of an earlier model remains when init is
        // called again. model_bytes is a member, so the bytes passed to the runner outlive this
        // call.
        runner = dnn_fwk_state{};
        nn_memory_reset(&mem);
        const uint16_t status =
            dnn_fwk_init(&runner, &mem, type, model_bytes.data(), model_bytes.size());
        // Here any nonzero status is a failure, unlike the ZNN runs, where only the error bit is
        // tested.
        if (status != 0) {
          log_info("cpu model load failed status : 0x%x", unsigned(status));
        } else {
          log_info("cpu model load success");
          loaded = true;
          m.model_loading.exchange(0);
        }
      }
      std::fclose(f);
    }
  } else {
    report_missing_model(m, *model_info);
    m.model_loading.exchange(0);
  }
}

// Feeds the current spectra to the runner, which writes its gains straight into gain_mask. On the
// early return delay and mode keep the values the caller gave them.
void NoiseReductionLSTMStrategy::process(QKCNS& m, float* gain_mask, float*,
                                         const float* nn_spectra, int, int stride, int* delay,
                                         int* mode) {
  if (m.model_loading.load() != 0 || m.current_model_type == 0) {
    std::fill(gain_mask, gain_mask + kNnBins, 1.0f);
    return;
  }
  // The second spectrum is read by the two-microphone model only, which
  // the module refuses with fewer than two channels.
  const float* inputs[2] = {nn_spectra, m.channels > 1 ? nn_spectra + stride : nn_spectra};
  dnn_fwk_process(&runner, inputs, gain_mask);
  *mode = 1;
  *delay = -runner.delay;
  // The percentage is the share of a 10 ms period: 1.5 ms of processing is logged as 15.00. The
  // test of perf_freq avoids a division by zero.
  if (runner.prof_flags & kFwkProfileReported) {
    const double ms = runner.perf_freq > 0
                          ? double(runner.perf_end - runner.perf_start) * 1000.0 / runner.perf_freq
                          : 0.0;
    log_debug("[%s] dnn process time: %.3f ms, cpu: %%%.2f", m.name(), ms, ms * 10.0);
  }
}

// ---- 104..106 and 113: TCNN -----------------------------------------------

template <int Slots>
void TcnnStrategyBase<Slots>::push_frame(const float* const (&spectra)[Slots]) {
  // With two slots a frame takes 4 floats and a record 20: 16 floats move down and the new frame
  // lands at 16 to 19. Bin k uses record k - 1, as bin 0 is not fed to the network. The ranges
  // overlap, which is why memmove is needed.
  constexpr int kValues = 2 * Slots;  // floats of one frame in a record
  for (int k = 1; k <= 160; ++k) {
    float* rec = tcnn_input + (k - 1) * kRecord;
    std::memmove(rec, rec + kValues, sizeof(float) * (kRecord - kValues));
    float* newest = rec + kRecord - kValues;
    for (int s = 0; s < Slots; ++s) {
      newest[2 * s] = spectra[s][2 * k];
      newest[2 * s + 1] = spectra[s][2 * k + 1];
    }
  }
}

template <int Slots>
bool TcnnStrategyBase<Slots>::run_network(bool outputs_ready, float* gain_mask, int* delay,
                                          int* mode) {
  // Callers push the frame before this test, so the history keeps moving even when no result can
  // be given. The check of output_scale lets them dereference it after a true result.
  if (!network || !outputs_ready || !output_scale) {
    unity_mask(gain_mask, delay, mode, "no network");
    return false;
  }
  const uint16_t status = znn_run(network.graph);
  if (inference_failed(status)) {
    log_error("CPU inference error [%d] ", int(int16_t(status)));
    unity_mask(gain_mask, delay, mode, "the network failed");
    return false;
  }
  return true;
}

// The member templates are defined in this file only, so the two slot counts in use are
// instantiated here for code that sees just the header.
template class TcnnStrategyBase<1>;
template class TcnnStrategyBase<2>;

void NoiseReductionTCNNStrategy::init(QKCNS& m) {
  // Types 104, 105 and 106 become 0, 1 and 2. Both values are network inputs next to the spectra.
  if (model_info) {
    mic_type = model_info->model_type - 104;
    distance_type = mic_distance_type(model_info->mic_distance);
  }
  if (!begin_standard_init(m, model_info)) return;
  log_info("noise reduction tcnn model path [ %s ]", model_info->model_path.c_str());
  if (!load_network(network, model_info->model_path)) {
    log_error("[%s] cpu model path open failed!", m.name());
  } else {
    // The graph is given the addresses of members, and process only refreshes their contents. The
    // object must therefore stay where it is while the network is in use.
    set_graph_input_ptr(network.graph, tcnn_input, 0);
    set_graph_input_ptr(network.graph, &mic_type, 1);
    set_graph_input_ptr(network.graph, &distance_type, 2);
    channel_masks = static_cast<const float*>(get_graph_output_ptr(network.graph, 0));
    output_scale = static_cast<const float*>(get_graph_output_ptr(network.graph, 1));
    znn_set_flags(network.graph, 1);
  }
  // The flag is lowered after a failed load too. The output pointers are then still null, and
  // run_network answers with unity gains.
  m.model_loading.exchange(0);
}

void NoiseReductionTCNNStrategy::process(QKCNS& m, float* gain_mask, float* out_spectra,
                                         const float* nn_spectra, int, int stride, int* delay,
                                         int* mode) {
  // Type 104 feeds the same spectrum into both slots; the other types take the second slot from
  // the next channel, stride floats further on.
  push_frame({nn_spectra, model_info->model_type == 104 ? nn_spectra : nn_spectra + stride});
  if (!run_network(channel_masks != nullptr, gain_mask, delay, mode)) return;
  const float c = output_scale_factor(*output_scale);
  // The network covers bins 1 to 160, so bin 0 is set to zero rather than left with an older
  // value.
  out_spectra[0] = out_spectra[1] = 0.0f;
  for (int k = 1; k <= 160; ++k) {
    const float* mid = tcnn_input + (k - 1) * kRecord + 2 * 4;  // frame t-2
    const float* mk = channel_masks + (k - 1) * 4;
    // Sum of two complex products, one mask per slot, with mk holding re, im, re, im. A mask of 1,
    // 0, 0, 0 returns the first slot unchanged, apart from the factor c.
    const float re = mk[0] * mid[0] - mk[1] * mid[1] + mk[2] * mid[2] - mk[3] * mid[3];
    const float im = mk[0] * mid[1] + mk[1] * mid[0] + mk[2] * mid[3] + mk[3] * mid[2];
    out_spectra[2 * k] = c * re;
    out_spectra[2 * k + 1] = c * im;
  }
  *mode = 2;
  *delay = -2;
}

void NoiseReductionTCNN1CStrategy::init(QKCNS& m) {
  if (!begin_standard_init(m, model_info)) return;
  log_info("noise reduction 1c model path [ %s ]", model_info->model_path.c_str());
  if (load_network(network, model_info->model_path)) {
    set_graph_input_ptr(network.graph, tcnn_input, 0);
    real_gain = static_cast<const float*>(get_graph_output_ptr(network.graph, 0));
    complex_mask = static_cast<const float*>(get_graph_output_ptr(network.graph, 1));
    output_scale = static_cast<const float*>(get_graph_output_ptr(network.graph, 2));
    znn_set_flags(network.graph, 1);
  }
  m.model_loading.exchange(0);
}

// Builds each output bin from a magnitude and a direction: the magnitude is that of the input two
// frames back times the real gain and c, the direction is that of the complex mask. The input's
// own phase is not used.
void NoiseReductionTCNN1CStrategy::process(QKCNS& m, float* gain_mask, float* out_spectra,
                                           const float* nn_spectra, int, int, int* delay,
                                           int* mode) {
  push_frame({nn_spectra});
  if (!run_network(real_gain && complex_mask, gain_mask, delay, mode)) return;
  const float c = output_scale_factor(*output_scale);
  out_spectra[0] = out_spectra[1] = 0.0f;
  for (int k = 1; k <= 160; ++k) {
    const float* mid = tcnn_input + (k - 1) * kRecord + 2 * 2;  // frame t-2
    const float* cm = complex_mask + 2 * (k - 1);
    // Dividing by the mask's length leaves only its direction. For an input magnitude of 2, gain
    // 0.5, c 1 and mask (3, 4), scale is about 0.2 and the output (0.6, 0.8). The small constant
    // makes a zero mask give zero.
    const float scale = magnitude(mid) * real_gain[k - 1] * c / (magnitude(cm) + 1e-6f);
    out_spectra[2 * k] = scale * cm[0];
    out_spectra[2 * k + 1] = scale * cm[1];
  }
  *mode = 2;
  *delay = -2;
}

// ---- 115: four microphones, 60 degrees -----------------------------------

void NoiseReductionTCNN3D4MIC60DegStrategy::init(QKCNS& m) {
  if (!begin_standard_init(m, model_info)) return;
  log_info("noise reduction 3d-4mic 60deg model path [ %s ]", model_info->model_path.c_str());
  if (load_network(network, model_info->model_path)) {
    set_graph_input_ptr(network.graph, magnitude_input, 0);
    set_graph_input_ptr(network.graph, phasor_input, 1);
    channel_masks = static_cast<const float*>(get_graph_output_ptr(network.graph, 0));
    output_scale = static_cast<const float*>(get_graph_output_ptr(network.graph, 1));
    znn_set_flags(network.graph, 1);
  }
  m.model_loading.exchange(0);
}

// Keeps three histories with the newest frame last: channel 0 magnitudes, unit phasors of four
// channels, and products of the two. The network reads the first two; its masks are applied to the
// oldest product.
void NoiseReductionTCNN3D4MIC60DegStrategy::process(QKCNS& m, float* gain_mask,
                                                    float* out_spectra, const float* nn_spectra,
                                                    int, int stride, int* delay, int* mode) {
  std::memmove(magnitude_history[0], magnitude_history[1], sizeof(magnitude_history[0]) * 4);
  std::memmove(phasor_history[0], phasor_history[1], sizeof(phasor_history[0]) * 2);
  std::memmove(product_history[0], product_history[1], sizeof(product_history[0]) * 2);
  float* mag = magnitude_history[4];
  float* prod = product_history[2];
  for (int k = 1; k <= 160; ++k) {
    const int j = k - 1;
    for (int c = 0; c < 4; ++c) {
      const float* x = nn_spectra + size_t(c) * stride + 2 * k;
      // The constant under the root keeps a silent bin from dividing by zero; its phasor becomes
      // (0, 0).
      const float n = std::sqrt(x[0] * x[0] + x[1] * x[1] + 1e-7f);
      phasor_history[2][c][j] = x[0] / n;
      phasor_history[2][c][160 + j] = x[1] / n;
    }
    mag[j] = magnitude(nn_spectra + 2 * k) + 1e-7f;
    // A and B carry the phases of channels 2 and 3, but both take their magnitude from channel 0.
    prod[j] = mag[j] * phasor_history[2][2][j];
    prod[160 + j] = mag[j] * phasor_history[2][2][160 + j];
    prod[320 + j] = mag[j] * phasor_history[2][3][j];
    prod[480 + j] = mag[j] * phasor_history[2][3][160 + j];
  }
  // The histories are stored by frame, while the network wants them by bin. For j 1, frame 2,
  // channel 3 the phasor starts at ((1 * 3 + 2) * 4 + 3) * 2 = 46.
  for (int j = 0; j < 160; ++j) {
    for (int f = 0; f < 5; ++f) magnitude_input[j * 5 + f] = magnitude_history[f][j];
    for (int f = 0; f < 3; ++f)
      for (int c = 0; c < 4; ++c) {
        float* p = phasor_input + ((j * 3 + f) * 4 + c) * 2;
        p[0] = phasor_history[f][c][j];
        p[1] = phasor_history[f][c][160 + j];
      }
  }
  if (!network || !channel_masks || !output_scale)
    return unity_mask(gain_mask, delay, mode, "no network");
  const uint16_t status = znn_run(network.graph);
  if (inference_failed(status)) return unity_mask(gain_mask, delay, mode, "the network failed");
  const float c = output_scale_factor(*output_scale);
  // Row 0 of three is two frames older than the newest, which matches the delay of -2 reported
  // below.
  const float* old = product_history[0];
  for (int k = 1; k <= 160; ++k) {
    const int j = k - 1;
    const float* mk = channel_masks + 4 * j;  // re M_A, re M_B, im M_A, im M_B
    // These are complex products M_A * A + M_B * B. Both real parts come first in mk, so the
    // indices differ from those of the other TCNN strategies.
    const float ar = old[j], ai = old[160 + j], br = old[320 + j], bi = old[480 + j];
    out_spectra[2 * k] = c * (mk[0] * ar - mk[2] * ai + mk[1] * br - mk[3] * bi);
    out_spectra[2 * k + 1] = c * (mk[0] * ai + mk[2] * ar + mk[1] * bi + mk[3] * br);
  }
  *mode = 2;
  *delay = -2;
}

// info must not be null, as its type is read at once. The strategy receives the same pointer.
std::unique_ptr<Strategy> make_noise_reduction_strategy(ModelInfo* info) {
  switch (info->model_type) {
    case 100: return std::make_unique<NoiseReductionSingletrategy>(info);
    case 101:
    case 102:
    case 103: return std::make_unique<NoiseReductionLSTMStrategy>(info);
    case 104:
    case 105:
    case 106: return std::make_unique<NoiseReductionTCNNStrategy>(info);
    case 113: return std::make_unique<NoiseReductionTCNN1CStrategy>(info);
    case 115: return std::make_unique<NoiseReductionTCNN3D4MIC60DegStrategy>(info);
    default: return nullptr;
  }
}

}  // namespace qk::hostnr
