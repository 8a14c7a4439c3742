// The accelerator noise-suppression module object: one inference engine per
// model item, one post strategy per model type, the analysis transforms and
// histories they share, the channel pre-filters, the noise-dependent speaker
// gain and the optional deep echo canceller. Spectra are interleaved
// (real, imaginary) floats; multi-channel buffers are planar.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChannelPrefilter.h"
#include "ElapseTimer.h"
#include "FrameBuffer.h"
#include "ModuleConfig.h"
#include "NoiseGain.h"

struct StftState;
namespace qk::common {
class SmAecProcessCore;
}

namespace qk::accelnr {

class Strategy;

inline constexpr int kViewLen = 322;  // 161 complex bins: 0..8 kHz of a 16 kHz spectrum
inline constexpr int kViewBins = 161;
inline constexpr int kHistoryLen = 4;
// The largest spectrum an engine mode writes to spec_out (four 322-float
// spectra), plus the one float of the dual-microphone 20-degree network.
inline constexpr int kEngineSpecFloats = 1288 + 2;
// Gain masks: 161 per channel for up to four channels.
inline constexpr int kEngineMaskFloats = 4 * kViewBins;
inline constexpr int kGateSamples = 480;

// Loudness notification of the capture engine.
using ApoCallbackFunc = int (*)(int notify_type, int algo_mode, uint64_t value);

struct QKGNAItem {
  ~QKGNAItem();
  void* engine = nullptr;
  std::string model_path = " ";
  int32_t model_type = 1;
  uint64_t spk_em = 0;        // registered embedding address, 0 = none
  uint64_t cam_img_addr = 0;  // registered camera-image address, 0 = none
  float model_mask = 1.0f;
  std::shared_ptr<QKGNAItem> linked_item;
};

// Microphone channels the engine mode reads from its input (0 for modes that
// read a fixed block larger than the module's view; such items are refused).
int mode_mic_count(int mode);
// Floats of speaker embedding the mode reads from a handed-over address
// (0: the mode takes none).
int embedding_floats(int mode);

class QKGNA {
 public:
  explicit QKGNA(const ModuleConfig& config);
  ~QKGNA();
  QKGNA(const QKGNA&) = delete;
  QKGNA& operator=(const QKGNA&) = delete;

  // One frame of the module host: load the inputs, run, store ("qorvak_accelnr", "out").
  void frame(FrameBuffer** fb, uint32_t frame_index);
  void run();
  void update_param(const char* text);
  void reset();
  // Multiplies a spectrum by powf(mask + 1e-7, exponent): mode 1 bins below
  // F and clears bin F, any other mode bins 0..F.
  void apply_mask(float* spectrum, const float* mask, int mode, float exponent);

  const char* name() const { return config.module_name.c_str(); }
  int delayed_row(int frame_delay) const;
  float* history_row(std::vector<float>& h, int row, size_t row_floats) {
    return h.data() + size_t(row) * row_floats;
  }
  float view_divisor() const { return samplerate >= 16000 ? float(samplerate / 16000) : 1.0f; }

  ModuleConfig config;
  std::vector<std::shared_ptr<QKGNAItem>> gna_items;
  // Model paths of the parameters that name no file, for the one line that
  // says why the module passes audio through.
  std::vector<std::string> missing_models;
  std::shared_ptr<QKGNAItem> cur_item;
  int32_t samplerate = 0;
  int32_t mic_num = 0, frame_size = 0, out_channels = 0;
  int32_t spec_len = 0, view_len = kViewLen, history_len = kHistoryLen;
  int32_t post_gain = 0;
  bool enable_low_frequency = true;
  bool enable_cutoff_detect = false;
  float cutoff_threshold = 0.5f;
  int32_t current_model_type = 0;
  ApoCallbackFunc apo_callback = nullptr;
  float* render_vol = nullptr;  // registered float of the capture engine
  bool enable_noise_gain = false;
  bool smc_aec = false;
  bool enable_deep_aec = false;
  std::unique_ptr<common::SmAecProcessCore> m_psm_aec_core;
  void* last_engine = nullptr;
  int32_t frame_counter = 0;

  std::vector<float> first_in, second_in, third_in;
  std::vector<float> first_spec, second_spec, second_spec_history, ratio_history;
  std::vector<float> view16k, view16k_history;
  std::vector<float> spec_out, mask, work_spec, out_block;
  std::vector<float> aec_out, aec_out_history, ns_out_history;
  std::vector<StftState*> stfts;
  std::vector<std::unique_ptr<ChannelPrefilter>> prefilters;
  std::map<int, std::unique_ptr<Strategy>> post_strategies;
  Strategy* post_strategy = nullptr;
  float* model_in = nullptr;
  float* model_out = nullptr;
  FILE* dump_in = nullptr;
  FILE* dump_out = nullptr;
  common::ElapseTimer proc_timer{"gns_proc"};
  common::ElapseTimer algo_timer{"gns_algo"};

  // Speaker gain.
  NoiseGainParams noise_params;
  std::vector<float> noise_spec;
  float noise_bin_gain[kViewBins] = {};
  NoiseGainState* noise_gain_state = nullptr;
  std::unique_ptr<EnergyVAD> energy_vad;

  void create_post_strategy(const std::shared_ptr<QKGNAItem>& item);

 private:
  void parse_json(const std::string& text);
  void update_model_lists(const char* text);
  void hand_embedding(QKGNAItem& item, uint64_t addr, bool log_update);
  void load_input(FrameBuffer** fb, const DependDesc& d, std::vector<float>& buf, uint32_t frame_index);
  void merge_deep_aec(int& frame_delay, int& use_mask);
  void make_dump_file(FILE** f, const char* name);
};

}  // namespace qk::accelnr
