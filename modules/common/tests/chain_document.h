// The chain document of a module-host pipeline test: input -> one module ->
// output, two microphones and no references in 10 ms frames.
#pragma once

#include <string>

namespace qk::modtest {

// `param`: the module's "param" value as JSON text.
inline std::string mic_chain_document(const std::string& module, int rate, const std::string& param) {
  return R"({
  "common_param": {"samplerate": )" +
         std::to_string(rate) + R"(, "mic_num": 2, "ref_num": 0, "out_num": 2,
                   "ori_frame_ms": 10, "fb_scale_factor": 1, "fb_item_scale_factor": 1},
  "io_desc": {"data_type": "f32", "mic_input_file": "", "ref_input_file": "", "output_file": ""},
  "modules_params": [
    {"module_name": "input", "module_frame_ms": 10, "depend": [""], "output": ["mic"]},
    {"module_name": ")" +
         module + R"(", "module_frame_ms": 10, "depend": ["input.mic.float.0"], "output": ["out"],
     "param": )" +
         param + R"(},
    {"module_name": "output", "module_frame_ms": 10, "depend": [")" +
         module + R"(.out.float.0"], "output": []}
  ]
})";
}

}  // namespace qk::modtest
