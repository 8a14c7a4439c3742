// The APO configuration values, with their defaults, as one record. The
// process holds one, filled by LoadConfigFile from the QOR_CG_* document;
// the engines and the shell read copies taken under the record's mutex
// (never on a real-time thread), so no reader sees a value half written.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace micfx {

struct DrcParam {
  float drc_gain = 0.0f;
  float drc_threshold_comp = -3.0f;
  float drc_threshold = -96.0f;
  int32_t post_gain = 0;
  std::string support;  // compact JSON text of "support"; empty when absent or null
};

struct ApoConfig {
  std::string config_dir;  // with a trailing separator; empty when no folder qualifies
  bool config_file_loaded = true;  // false once a load could not open or parse

  float default_gain = 0.0f;
  float speech_gain = 0.0f;
  float headset_gain = 0.0f;
  float usb_gain = 0.0f;
  bool fake_gain = false;
  bool rtk_gain = false;
  uint32_t aec_delay = 30;
  int32_t ref_delay = 0;
  uint32_t aec_delay_sync = 15;
  double default_mask_value = 1.0;
  float speech_mask_value = 0.1f;
  double mask_value_trad = 1.0;
  bool has_mask_value_trad = false;
  float max_value = 0.9f;
  double agc_gaind_b = 1.0;
  double agc_level = -3.0;
  bool agc_open = false;
  int32_t gain_tuning = 0;
  int32_t mic_distance = 50;
  int32_t sta_time = 5000;
  int32_t angle = 90;
  int32_t dumps = 0;
  int32_t photo_interval = 4;
  int32_t speech_channel_selected = 0;
  int32_t algorithm_model_type = 0;
  bool enable_low_frequency = true;
  bool enable_dereverberation = false;
  bool enable_deepaec = false;
  bool multi_instance = false;
  bool enable_take_photo = false;
  bool wfc_cam = false;
  bool light_ctr = false;
  bool light_ctr_dump = false;
  bool enable_hinge = false;
  bool raw_process = false;
  bool spacial_rev = false;
  bool enable_noise_gain = false;
  bool speech_4mic = false;
  bool smc_aec = false;
  bool enable_doa_3d = false;
  std::string device = "CPU";
  std::string ov_device = "GNA_HW";
  std::string test_mode;
  std::vector<int32_t> channel;  // channel map, 1-based, at most four
  // Whether to output zeros at level 0, by the service's connection-type
  // text.
  std::map<std::string, bool> zero_output_when_level0;
  std::map<std::string, DrcParam> drc_map;  // by lower-case connection type
  float coefficient = 1.0f;  // gain_map slope
};

// The process-wide values; the folder defaults to the mapped
// C:\Windows\System32\QorvakConfig\. Read or written only under
// ApoConfigMutex().
ApoConfig& GlobalApoConfig();
std::mutex& ApoConfigMutex();
// A copy of the process-wide values, taken under the mutex.
ApoConfig CopyApoConfig();

// Name (without folder) of the first file matching a wildcard path in
// sorted, case-insensitive order, or "".
std::string FindFirstMatchingFile(const std::string& pattern);

// Path of the first file in the configuration folder dir matching pattern,
// or "" when there is none or dir is empty (no folder qualified: nothing is
// looked for in the process's current folder).
std::string FindConfigFile(const std::string& dir, const char* pattern);

// The first Q*Config folder below the mapped C:\Windows\System32 (sorted
// order) that holds a QOR_CG_* file, with a trailing separator; "" when none
// does.
std::string FindConfigDir();

// (Re)reads the QOR_CG_* document into the process-wide values under the
// mutex. Only the keys the document holds change; a key of the wrong kind
// is skipped with a line and keeps its value. Without a folder, or when the
// document cannot be opened or parsed, config_file_loaded turns false and
// every value stays.
void LoadConfigFile();

}  // namespace micfx
