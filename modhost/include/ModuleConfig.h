// Records read from a pipeline document. ModuleConfig crosses into the
// plug-ins by value: its field order and types are an interface, and host
// and modules are built against the same C++ runtime.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

struct DependDesc {
  std::string module;
  std::string data_desc;
  int32_t type = 3;  // FbDataType
  int32_t len = 0;   // values per channel
};

struct ModuleConfig {
  int32_t samplerate = 0;
  int32_t mic_num = 0;
  int32_t ref_num = 0;
  int32_t out_num = 0;
  int32_t ori_frame_ms = 0;
  int32_t fb_scale_factor = 1;
  int32_t fb_item_scale_factor = 1;
  int32_t module_frame_ms = 0;
  int32_t module_frame_size = 0;  // samples per channel per frame
  std::vector<std::string> depend;
  std::vector<std::string> output;
  std::vector<DependDesc> dependencies;
  std::vector<ModuleConfig> sub_modules;
  std::string module_name;
  bool needLoad = true;
  bool needCallback = false;
  std::string param = "{}";
};

struct IoDesc {
  int32_t samplerate = 0;
  int32_t mic_num = 0;
  int32_t ref_num = 0;
  int32_t out_num = 0;
  int32_t ori_frame_ms = 0;
  int32_t fb_scale_factor = 0;
  int32_t fb_item_scale_factor = 0;
  int32_t data_type = 0;  // 0 "i16", 1 "f32"
  std::string mic_input_file;
  std::string ref_input_file;
  std::string output_file;
};
