// The module object on a frame buffer of its own: an input node's
// microphone and reference items, the module, its stored output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FrameBuffer.h"
#include "Vox2.h"

namespace qk::vox2test {

struct Scenario {
  int mics = 2;
  int refs = 2;
  int rate = 48000;
  int frame = 480;
  std::string param = "{}";
};

class Harness {
 public:
  explicit Harness(const Scenario& s) : s_(s) {
    ModuleConfig in;
    in.samplerate = s.rate;
    in.mic_num = s.mics;
    in.ref_num = s.refs;
    in.module_frame_ms = s.frame * 1000 / s.rate;
    in.module_frame_size = s.frame;
    in.module_name = "input";
    cfg_ = in;
    cfg_.module_name = "qorvak_vox2";
    cfg_.param = s.param;
    cfg_.output.push_back("output");
    cfg_.dependencies.push_back({"input", "mic", 3, s.frame});
    cfg_.dependencies.push_back({"input", "ref", 3, s.frame});
    fb_ = fb_create({in, cfg_});
    module_ = std::make_unique<qk::vox2::Vox2>(cfg_);
  }
  ~Harness() {
    module_.reset();
    fb_release(fb_);
  }
  // One frame: planar mic (mics x frame) and ref (refs x frame).
  void frame(const float* mic, const float* ref) {
    FbDataDesc m{"input", "mic", const_cast<float*>(mic), FB_FLOAT, s_.mics, s_.frame};
    FbDataDesc r{"input", "ref", const_cast<float*>(ref), FB_FLOAT, s_.refs, s_.frame};
    fb_store_data(fb_, &m);
    if (s_.refs > 0) fb_store_data(fb_, &r);
    module_->run(&fb_, index_++);
  }
  // The module's last stored output (mics x frame).
  std::vector<float> stored() {
    std::vector<float> out(static_cast<size_t>(s_.mics * s_.frame));
    FbDataDesc d{"qorvak_vox2", "output", out.data(), FB_FLOAT, s_.mics, s_.frame};
    if (!fb_load_data(fb_, &d, index_ - 1, s_.frame)) return {};
    return out;
  }
  qk::vox2::Vox2& module() { return *module_; }

 private:
  Scenario s_;
  ModuleConfig cfg_;
  FrameBuffer* fb_ = nullptr;
  std::unique_ptr<qk::vox2::Vox2> module_;
  uint32_t index_ = 0;
};

}  // namespace qk::vox2test
