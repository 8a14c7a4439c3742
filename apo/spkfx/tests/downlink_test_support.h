// What the downlink APO's tests share: the configuration folder with its
// document and model files, the APO log read in the middle of a test, and
// the pipeline document of the level-nine host suppressor.
#pragma once

#include <string>
#include <vector>

#include "platform/paths.h"
#include "test_root.h"

// Tests that link the library read its log in process.
#if __has_include("DownlinkLog.h")
#include "DownlinkLog.h"
#define QK_DOWNLINK_LOG_IN_PROCESS 1
#endif

namespace spkfx_test {

inline const std::string kConfigFolder = "C:\\Windows\\System32\\QorvakConfig\\";

inline void WriteConfig(const std::string& text) {
  qktest::write_file(platform::native_path(kConfigFolder + "QOR_CG_test"), text);
}

// Empty files are enough: the model choice looks at names only.
inline void InstallModels(const std::vector<std::string>& names) {
  for (const std::string& n : names) qktest::write_file(platform::native_path(kConfigFolder + n), "");
}

#ifdef QK_DOWNLINK_LOG_IN_PROCESS
// Everything this process logged so far; the log goes on afterwards.
inline std::string DownlinkLogText() {
  spkfx::DownlinkTraceLog().CloseForTesting();
  const std::string text = qktest::read_file(platform::native_path("C:/QorvakTest/QorvakSpkFx.log"));
  spkfx::DownlinkTraceLog().Reopen();
  return text;
}
#endif

// The stereo 48 kHz document input -> qorvak_hostnr -> output, with the
// configuration text as merge parameters and the module's parameter text.
inline std::string LevelNineDocument(const std::string& merge, const std::string& param) {
  return R"({"common_param":{"samplerate" : 48000,"mic_num" : 2,"ref_num" : 0,"ori_frame_ms" : 10,)"
         R"("fb_item_scale_factor" : 1,"fb_scale_factor" : 1},"io_desc" :{"mic_input_file" : "","ref_input_file" : "",)"
         R"("output_file" : "","data_type" : "f32"},"merge_params" :)" + merge +
         R"(,"modules_params" : [{"depend" : [""],"output" : ["input.mic.float.0","input.ref.float.0"],)"
         R"("module_name" : "input","module_frame_ms" : 10,"needLoad" : true,"needCallback" : false,"param" : {}},)"
         R"({"depend" : ["input.mic.float.0"],"output" : ["qorvak_hostnr.out.float.0","qorvak_hostnr.mask.float.0"],)"
         R"("module_name" : "qorvak_hostnr","module_frame_ms" : 10,"needLoad" : true,"needCallback" : false,)"
         R"("param" : )" + param +
         R"(},{"depend" : ["qorvak_hostnr.out.float.0"],"output" : ["output.out.float.0"],"module_name" : "output",)"
         R"("module_frame_ms" : 10,"needLoad" : true,"needCallback" : false,"param" : {}}]})";
}

}  // namespace spkfx_test
