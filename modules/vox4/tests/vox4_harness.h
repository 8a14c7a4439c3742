// The module object on a frame buffer of its own (an input node's
// microphone and reference items, the module, its stored output), and a
// direction record registered for the life of a test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FrameBuffer.h"
#include "ProcessAddress.h"
#include "Vox4.h"

namespace qk::vox4test {

using qk::vox4::DoaStru;
using qk::vox4::Vox4;

struct Scenario {
  int mics = 4;
  int refs = 2;
  int rate = 48000;
  std::string param = "{}";
};

class Harness {
 public:
  explicit Harness(const Scenario& s) : s_(s) {
    ModuleConfig in;
    in.samplerate = s.rate;
    in.mic_num = s.mics;
    in.ref_num = s.refs;
    in.module_frame_ms = 10;
    in.module_frame_size = s.rate / 100;
    in.module_name = "input";
    cfg_ = in;
    cfg_.module_name = "qorvak_vox4";
    cfg_.param = s.param;
    cfg_.output.push_back("output");
    cfg_.dependencies.push_back({"input", "mic", 3, in.module_frame_size});
    cfg_.dependencies.push_back({"input", "ref", 3, in.module_frame_size});
    fb_ = fb_create({in, cfg_});
    module_ = std::make_unique<Vox4>(cfg_);
  }
  ~Harness() {
    module_.reset();
    fb_release(fb_);
  }
  void frame(const float* mic, const float* ref) {
    const int n = s_.rate / 100;
    FbDataDesc m{"input", "mic", const_cast<float*>(mic), FB_FLOAT, s_.mics, n};
    FbDataDesc r{"input", "ref", const_cast<float*>(ref), FB_FLOAT, s_.refs, n};
    fb_store_data(fb_, &m);
    fb_store_data(fb_, &r);
    module_->run(&fb_, index_++);
  }
  std::vector<float> stored() {
    const int n = s_.rate / 100;
    std::vector<float> out(size_t(s_.mics * n));
    FbDataDesc d{"qorvak_vox4", "output", out.data(), FB_FLOAT, s_.mics, n};
    if (!fb_load_data(fb_, &d, index_ - 1, n)) return {};
    return out;
  }
  Vox4& module() { return *module_; }

 private:
  Scenario s_;
  ModuleConfig cfg_;
  FrameBuffer* fb_ = nullptr;
  std::unique_ptr<Vox4> module_;
  uint32_t index_ = 0;
};

// A direction record registered for the life of one test.
struct Record {
  explicit Record(uint64_t bytes = sizeof(DoaStru), int32_t kind = QK_ADDR_DOA_RECORD) {
    rec.enable = 1;
    rec.phi_screen = 90;
    rec.theta_screen = 0;
    rec.doa_angle = -5;
    qk_addr_register(address(), bytes, kind);
  }
  ~Record() { qk_addr_unregister(address()); }
  uint64_t address() const { return uint64_t(reinterpret_cast<uintptr_t>(&rec)); }
  std::string param(const std::string& extra = "") const {
    return R"({"qorvak_vox4": {"DOA_STRU": )" + std::to_string(address()) + extra + "}}";
  }
  alignas(16) DoaStru rec{};
};

}  // namespace qk::vox4test
