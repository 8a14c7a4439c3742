/*
 * Turns a model's result, either a gain mask or an output spectrum, into time samples, and holds
 * the loading, path and lookup helpers that the strategies share. A process call leaves its result
 * in the module's buffers with a delay and a mode; post_process then uses the delay to find the
 * matching history row and the mode to decide how mask and spectrum combine. It synthesises one
 * channel and copies it to the rest. On the loading side, begin_standard_init checks the path and
 * raises the loading flag before load_network reads the image and builds a graph on it.
 */
#include "Strategy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "QKCNS.h"
#include "log.h"
#include "platform/paths.h"
#include "qorvak_fft.h"
#include "znn/znn.h"

namespace qk::hostnr {

int Strategy::GetModelType() const { return model_info ? model_info->model_type : 0; }

// Mode 1 with delay 0 makes post_process apply the ones to the newest history row; out_spectra is
// left as it was.
void Strategy::unity_mask(float* gain_mask, int* delay, int* mode, const char* why) {
  if (!unity_logged_) {
    log_error("model type %d: %s, the frame passes unchanged", GetModelType(), why);
    unity_logged_ = true;
  }
  std::fill(gain_mask, gain_mask + kNnBins, 1.0f);
  *delay = 0;
  *mode = 1;
}

// Delay -2 selects row 1, -3 or lower row 0, and 0 or above row 3, the newest. In mode 2 the
// low-frequency branch works on the network's spectrum itself, while the full-band branch starts
// from the input history and needs a mask for it.
void Strategy::post_process(QKCNS& m, int delay, int mode) {
  log_debug("post_process begin [%p], process_mode = [%d]", static_cast<void*>(this), mode);
  // The histories hold four rows; a result older than that cannot be matched.
  const int row = std::clamp(3 + delay, 0, kHistoryLen - 1);
  const int bin_floats = 2 * m.bins;
  const float exponent = model_info ? model_info->model_mask : 1.0f;
  float* work = m.work_spectrum.data();
  bool from_network_view = false;

  if (m.enable_low_frequency) {
    if (mode == 1) {
      std::memcpy(work, m.history_row(m.in1_history, row, bin_floats), sizeof(float) * bin_floats);
      m.apply_mask(work, m.gain_mask.data(), 0, exponent);
    } else if (mode == 2) {
      const int n = std::min(kNnBins, m.bins);
      std::memcpy(work, m.out_spectra.data(), sizeof(float) * 2 * n);
      m.apply_mask(work, m.history_row(m.ratio_history, row, m.bins), 0, exponent);
      from_network_view = true;
    }
    for (int k = kNnBins; k < m.frame_len; ++k) work[2 * k] = work[2 * k + 1] = 0.0f;
  } else {
    std::memcpy(work, m.history_row(m.in1_history, row, bin_floats), sizeof(float) * bin_floats);
    if (mode == 2) {
      const float* h = m.history_row(m.nn_history, row, m.channels * kNnStride);
      for (int k = 0; k < kNnBins; ++k) {
        // The band filter takes a mask, so mode 2 is reduced to a magnitude ratio and the phase
        // stays that of the input. Output (3, 4) over history (6, 8) is 5 / 10 = 0.5; a louder
        // output is capped at 1, and 1e-7 keeps a silent history bin from dividing by zero.
        const float o = std::sqrt(m.out_spectra[2 * k] * m.out_spectra[2 * k] +
                                  m.out_spectra[2 * k + 1] * m.out_spectra[2 * k + 1]);
        const float hm = std::sqrt(h[2 * k] * h[2 * k] + h[2 * k + 1] * h[2 * k + 1]);
        m.gain_mask[k] = float(std::min(1.0, double(o) / (double(hm) + 1e-7)));
      }
    }
    FB_NS_process(&band_filter, work, m.gain_mask.data());
    m.apply_mask(work, band_filter.gains, 1, exponent);
  }

  float* out = m.out_buf.data();
  int count = 0;
  qorvak_frequency_to_time(m.stft_list[0], work, m.bins, out, &count);
  // Only a spectrum taken from the network view was divided by the rate
  // factor in run(); the full-band path synthesises the undivided input.
  if (from_network_view) {
    const float s = rate_factor(m.rate);
    for (int i = 0; i < m.frame_len; ++i) out[i] *= s;
  }
  if (m.post_gain != 0) {
    // post_gain is in decibels: 20 gives a factor of 10, -20 a factor of 0.1.
    const float g = float(std::pow(10.0, m.post_gain / 20.0));
    for (int i = 0; i < m.frame_len; ++i) out[i] *= g;
  }
  for (int c = 1; c < m.channels; ++c)
    std::memcpy(out + size_t(c) * m.frame_len, out, sizeof(float) * m.frame_len);
}

Network::~Network() {
  // This body runs before the members are destroyed, so the graph goes while the image it runs in
  // is still there.
  if (graph) znn_release(graph);
  graph = nullptr;
}

bool model_file_exists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(platform::native_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void report_missing_model(const QKCNS& m, const ModelInfo& info) {
  if (info.model_type != m.current_model_type) log_error("[%s] cpu model path is NULL or not exists", m.name());
}

bool begin_standard_init(QKCNS& m, const ModelInfo* info) {
  if (!info) {
    log_error("model info pointer is nullptr");
    return false;
  }
  m.model_loading.exchange(1);
  if (!model_file_exists(info->model_path)) {
    report_missing_model(m, *info);
    m.model_loading.exchange(0);
    return false;
  }
  return true;
}

bool load_network(Network& net, const std::string& path) {
  net.image = common::read_model_file(path);
  if (!net.image) return false;
  // The graph runs on the image's memory, so the image is stored in net first and has to live as
  // long as the graph.
  net.graph = znn_create(net.image.data.get(), net.image.size);
  if (!net.graph) {
    log_error("cannot create a network from %s", path.c_str());
    net.image = {};
    return false;
  }
  return true;
}

std::string second_path_before_dot(const std::string& p) {
  const size_t dot = p.rfind('.');
  if (dot == std::string::npos) return {};
  return p.substr(0, dot) + "2" + p.substr(dot);
}

std::string second_path_before_c_raw(const std::string& p) {
  const size_t at = p.find("_C.raw");
  if (at == std::string::npos) return {};
  return p.substr(0, at) + "2" + p.substr(at);
}

std::string second_path_without_last_2(const std::string& p) {
  const size_t at = p.rfind('2');
  if (at == std::string::npos) return {};
  return p.substr(0, at) + p.substr(at + 1);
}

std::string find_first_file(const std::string& pattern) {
  const std::vector<std::string> found = platform::find_files(pattern);
  if (found.empty()) {
    log_error("FindFirstFile failed (%d)\n", 2);  // the system's "file not found"
    return {};
  }
  return std::string(platform::base_name(found.front()));
}

std::string find_first_file_wide(const std::string& pattern) {
  // Widened pattern, name narrowed to the low byte of each character: the
  // same bytes for the names this system uses.
  const std::vector<std::string> found = platform::find_files(pattern);
  if (found.empty()) return {};
  return std::string(platform::base_name(found.front()));
}

int angle_type(int degrees) {
  int type = 0;
  switch (degrees) {
    case 180: type = 0; break;
    case 120: type = 1; break;
    case 90: type = 2; break;
    default: log_info("angle is invaild value, will force set angle type to 0");
  }
  log_info("angle is [ %d degree ], angle type will be set to [ %d ]", degrees, type);
  return type;
}

// b = 1 gives 1, b = 2 gives 1 + 2 = 3, and b = 0 gives -1, which is clamped to 0.
float output_scale_factor(float b) {
  const float d = b - 1.0f;
  return std::max(0.0f, d * d * d * d * d + b);
}

}  // namespace qk::hostnr
