// The pipeline document the keyword-spotting APO hands its task, as the
// pipeline writer lays it out.
#pragma once
#include <string>

namespace wakefx::testing {

// The pipeline document of the keyword-spotting task, merge_params given.
inline std::string PipelineText(const std::string& merge) {
  std::string t =
      R"({"common_param":{"samplerate" : 16000,"mic_num" : 2,"ref_num" : 2,"ori_frame_ms" : 10,)"
      R"("fb_item_scale_factor" : 1,"fb_scale_factor" : 1},)"
      R"("io_desc" :{"mic_input_file" : "","ref_input_file" : "","output_file" : "","data_type" : "f32"},)";
  if (!merge.empty()) t += R"("merge_params" :)" + merge + ",";
  t += R"("modules_params" : [)"
       R"({"depend" : [""],"output" : ["input.mic.float.0","input.ref.float.0"],"module_name" : "input",)"
       R"("module_frame_ms" : 10,"needLoad" : true,"needCallback" : false,"param" : {}},)"
       R"({"depend" : ["input.mic.float.0","input.ref.float.0"],"output" : ["qorvak_wake2.output.float.0"],)"
       R"("module_name" : "qorvak_wake2","module_frame_ms" : 10,"needLoad" : true,"needCallback" : false,)"
       R"("param" : {}},)"
       R"({"depend" : ["qorvak_wake2.output.float.0"],"output" : ["output.out.float.0"],"module_name" : "output",)"
       R"("module_frame_ms" : 10,"needLoad" : true,"needCallback" : false,"param" : {}}]})";
  return t;
}

}  // namespace wakefx::testing
