// The APO configuration values the capture engine reads, with their
// defaults, as one record. The process holds one (filled by the loader of
// the configuration document); each engine takes a copy when it is made.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace micfx {

struct DrcParam {
  float drc_gain = 0.0f;
  float drc_threshold_comp = -3.0f;
  float drc_threshold = -96.0f;
  int32_t post_gain = 0;
  std::string support;  // JSON text of "support", lower-cased; empty when absent
};

struct ApoConfig {
  std::string config_dir;  // with a trailing separator
  bool config_file_loaded = true;

  float default_gain = 0.0f;
  float headset_gain = 0.0f;
  float usb_gain = 0.0f;
  bool fake_gain = false;
  bool rtk_gain = false;
  int32_t ref_delay = 0;
  uint32_t aec_delay_sync = 15;
  float max_value = 0.9f;
  double agc_gaind_b = 1.0;
  double agc_level = -3.0;
  bool agc_open = false;
  int32_t gain_tuning = 0;
  int32_t mic_distance = 50;
  int32_t sta_time = 5000;
  int32_t dumps = 0;
  bool multi_instance = false;
  bool enable_take_photo = false;
  bool wfc_cam = false;
  bool enable_hinge = false;
  bool spacial_rev = false;
  bool enable_noise_gain = false;
  bool smc_aec = false;
  bool enable_doa_3d = false;
  std::string test_mode;
  std::vector<int32_t> channel;  // channel map, 1-based, at most four
  std::map<std::string, DrcParam> drc_map;  // by lower-case connection type
  float coefficient = 1.0f;  // gain_map slope
};

// The process-wide values; the folder defaults to the mapped
// C:\Windows\System32\QorvakConfig\.
ApoConfig& GlobalApoConfig();

// Name (without folder) of the first file matching a wildcard path, or "".
std::string FindFirstMatchingFile(const std::string& pattern);

}  // namespace micfx
