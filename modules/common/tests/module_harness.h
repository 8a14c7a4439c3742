// A processing module on a frame buffer of its own, for the module tests
// and benchmarks: an input node's microphone (and reference) items, the
// module, its stored outputs. Module is the module class, built from its
// ModuleConfig; its frame call is run_frame when it has one, else run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FrameBuffer.h"
#include "ModuleConfig.h"

namespace qk::modtest {

struct HarnessSetup {
  std::string name;  // the module's name in the buffer ("qorvak_vox2")
  int mics = 1;
  int refs = 0;
  bool ref_item = true;  // the module depends on a reference item
  int rate = 16000;
  int frame = 160;
  int frame_ms = 0;  // 0: frame * 1000 / rate
  std::string param = "{}";
  std::vector<std::string> outputs{"output"};
};

template <class Module>
class ModuleHarness {
 public:
  explicit ModuleHarness(const HarnessSetup& s) : s_(s) {
    ModuleConfig in;
    in.samplerate = s.rate;
    in.mic_num = s.mics;
    in.ref_num = s.refs;
    in.module_frame_ms = s.frame_ms != 0 ? s.frame_ms : s.frame * 1000 / s.rate;
    in.module_frame_size = s.frame;
    in.module_name = "input";
    cfg_ = in;
    cfg_.module_name = s.name;
    cfg_.param = s.param;
    cfg_.output = s.outputs;
    cfg_.dependencies.push_back({"input", "mic", 3, s.frame});
    if (s.ref_item) cfg_.dependencies.push_back({"input", "ref", 3, s.frame});
    fb_ = fb_create({in, cfg_});
    module_ = std::make_unique<Module>(cfg_);
  }
  ~ModuleHarness() {
    module_.reset();
    fb_release(fb_);
  }
  ModuleHarness(const ModuleHarness&) = delete;
  ModuleHarness& operator=(const ModuleHarness&) = delete;

  // One frame: planar mic (mics x frame) and, when the module has
  // references, ref (refs x frame).
  void frame(const float* mic, const float* ref = nullptr) {
    FbDataDesc m{"input", "mic", const_cast<float*>(mic), FB_FLOAT, s_.mics, s_.frame};
    fb_store_data(fb_, &m);
    if (s_.refs > 0) {
      FbDataDesc r{"input", "ref", const_cast<float*>(ref), FB_FLOAT, s_.refs, s_.frame};
      fb_store_data(fb_, &r);
    }
    if constexpr (requires(Module& mod, FrameBuffer** fb) { mod.run_frame(fb, 0u); }) {
      module_->run_frame(&fb_, index_++);
    } else {
      module_->run(&fb_, index_++);
    }
  }
  // The module's last stored output item (mics x frame); empty when there
  // is none.
  std::vector<float> stored(const char* what = "output") {
    std::vector<float> out(static_cast<size_t>(s_.mics * s_.frame));
    FbDataDesc d{s_.name.c_str(), what, out.data(), FB_FLOAT, s_.mics, s_.frame};
    if (!fb_load_data(fb_, &d, index_ - 1, s_.frame)) return {};
    return out;
  }
  Module& module() { return *module_; }
  const ModuleConfig& config() const { return cfg_; }

 private:
  HarnessSetup s_;
  ModuleConfig cfg_;
  FrameBuffer* fb_ = nullptr;
  std::unique_ptr<Module> module_;
  uint32_t index_ = 0;
};

}  // namespace qk::modtest
