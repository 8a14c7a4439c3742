// The CPU noise-suppression module object: buffers shared by the model
// strategies, one STFT object per channel, the strategies themselves and an
// optional deep echo canceller. Complex values are (real, imaginary) float
// pairs; multi-channel buffers are planar.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FrameBuffer.h"
#include "ModuleConfig.h"

struct StftState;
namespace qk::common {
class SmAecProcessCore;
}

namespace qk::hostnr {

class Strategy;

inline constexpr int kNnBins = 161;           // network view: 0..8 kHz of a 320-point transform
inline constexpr int kNnStride = 2 * kNnBins;  // floats per channel of the network view
inline constexpr int kHistoryLen = 4;

struct ModelInfo {
  std::string model_path;
  int32_t model_type = 0;
  float model_mask = 1.0f;  // exponent of the masks in post-processing
  uint64_t spk_em = 0;      // registered address of a speaker embedding; 0 = none
  int32_t mic_distance = 50;
  int32_t angle = 90;
};

// Input-0 channels a model type's strategy reads (0: no strategy).
int strategy_channels(int model_type);
// Bytes of speaker embedding a model type reads (0: the type takes none).
uint64_t embedding_bytes(int model_type);

class QKCNS {
 public:
  explicit QKCNS(const ModuleConfig& config);
  ~QKCNS();
  QKCNS(const QKCNS&) = delete;
  QKCNS& operator=(const QKCNS&) = delete;

  // One frame of the module host: load inputs, run, store ("qorvak_hostnr", "out").
  void frame(FrameBuffer** fb, uint32_t frame_index);
  void update_param(const char* text);
  void run();
  // Multiplies a spectrum by mask^exponent; mode 1 scales bins below
  // frame_len and clears the highest, any other mode scales every bin.
  void apply_mask(float* spectrum, const float* mask, int mode, float exponent);

  const char* name() const { return config.module_name.c_str(); }
  float* in0_channel(int c) { return in0_spectra.data() + size_t(c) * size_t(2 * bins); }
  float* history_row(std::vector<float>& h, int row, int row_floats) {
    return h.data() + size_t(row) * size_t(row_floats);
  }
  Strategy* strategy_of(int type);
  // Why the module cannot process (no strategy for current_model_type, so
  // every frame would be silent); empty when it can.
  std::string unusable_reason() const;

  ModuleConfig config;
  std::vector<float> input_bufs[3];
  std::vector<float> in0_spectra, in0_history, in1_spectrum, in1_history;
  std::vector<float> nn_spectra, nn_history, ratio_history;
  std::vector<float> out_spectra, aec_spectra, out_history, aec_history;
  std::vector<float> work_spectrum, out_buf;
  std::vector<StftState*> stft_list;
  std::vector<float> gain_mask;
  int32_t channels = 0, frame_len = 0, bins = 0, nn_bins = kNnBins, rate = 0;
  int32_t history_len = kHistoryLen;
  float mask_value = 1.0f;
  std::atomic<uint8_t> model_loading{0};
  bool enable_low_frequency = false;
  int32_t post_gain = 0;
  int32_t gain_tuning = 0;
  int32_t current_model_type = 0;
  bool smc_aec = false;
  Strategy* strategy_in_use = nullptr;
  uint64_t hinge_addr = 0;  // registered address of the hinge angle (a float)
  bool elapse_enabled = false;
  uint32_t elapse_frames = 0;
  double elapse_total_ms = 0.0;
  uint32_t elapse_interval = 10;
  // Ordered by type: strategies are initialised in this order.
  std::map<int32_t, std::unique_ptr<ModelInfo>> model_info_arrays;
  std::map<int32_t, std::unique_ptr<Strategy>> model_strategy_lists;
  std::unique_ptr<common::SmAecProcessCore> deep_aec;
  bool deep_aec_enabled = false;
  // What parse_json found in place of a usable model list; empty when the
  // section held one.
  std::string model_lists_problem;
  // Why the strategy of current_model_type was not made; empty when it was.
  std::string not_created_why;

 private:
  void parse_json(const std::string& text);
  // Where a missing current_model_type was looked for, for the reason of a
  // module that cannot be made.
  std::string model_lists_text() const;
  // One WARN line when the strategy in use has no usable model file: the
  // audio then passes through it unprocessed.
  void report_unusable_model();
  void update_model_lists(const char* text);
  void load_input(FrameBuffer** fb, const DependDesc& d, std::vector<float>& buf,
                  uint32_t frame_index);
  void merge_deep_aec(int delay, int* diff);
};

// Distance class 0..14 of a microphone spacing in millimetres; a spacing
// outside 50..120 counts as 50.
int mic_distance_type(int mm);

}  // namespace qk::hostnr
