// A processing module on a frame buffer of its own, for the module tests
// and benchmarks: an input node's microphone (and reference) items, the
// module, its stored outputs. Module is the module class, built from its
// ModuleConfig; its frame call is run_frame when it has one, else run.
// Beside it, the checks the module tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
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
  // Frames [from, to) of mic and ref, each written first by fill(f): the
  // caller's buffers stay put, so a real-time test can count around it.
  template <class Fill>
  void frames(int from, int to, const float* mic, const float* ref, Fill&& fill) {
    for (int f = from; f < to; ++f) {
      fill(f);
      frame(mic, ref);
    }
  }
  // n frames of ramps (microphones and references alike, from 0).
  void ramp_frames(int n);
  // Three frames of ramps come out as they went in (a module that refused
  // its format).
  void expect_pass_through();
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

// A planar test frame (channels x frame) rising by 1e-5 a sample from
// start.
inline std::vector<float> ramp(int channels, int frame, float start) {
  std::vector<float> v(static_cast<size_t>(channels * frame));
  for (size_t i = 0; i < v.size(); ++i) v[i] = start + 1e-5f * static_cast<float>(i);
  return v;
}

template <class Module>
void ModuleHarness<Module>::ramp_frames(int n) {
  const std::vector<float> mic = ramp(s_.mics, s_.frame, 0.0f), ref = ramp(s_.refs, s_.frame, 0.0f);
  for (int f = 0; f < n; ++f) frame(mic.data(), ref.data());
}

template <class Module>
void ModuleHarness<Module>::expect_pass_through() {
  for (int f = 0; f < 3; ++f) {
    const std::vector<float> mic = ramp(s_.mics, s_.frame, 0.01f * f), ref = ramp(s_.refs, s_.frame, 0.3f);
    frame(mic.data(), ref.data());
    EXPECT_EQ(stored(), mic) << "frame " << f;
  }
}

// A file that a module's dumps left in a folder.
struct DumpFile {
  std::string name;
  std::uintmax_t bytes = 0;
};

// The files (not the folders) directly in folder.
inline std::vector<DumpFile> dump_files(const std::string& folder) {
  std::vector<DumpFile> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.is_directory()) continue;
    files.push_back({e.path().filename().string(), e.file_size()});
  }
  return files;
}

// Whether name begins with one of the prefixes.
inline bool starts_with_one_of(const std::string& name, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes)
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

// What a module's dumps left in folder: one file a prefix, each beginning
// with one of them and `bytes` long.
inline void expect_dumps(const std::string& folder, std::initializer_list<const char*> prefixes,
                         std::uintmax_t bytes) {
  const std::vector<DumpFile> files = dump_files(folder);
  EXPECT_EQ(files.size(), prefixes.size());
  for (const DumpFile& d : files) {
    EXPECT_TRUE(starts_with_one_of(d.name, prefixes)) << d.name;
    EXPECT_EQ(d.bytes, bytes) << d.name;
  }
}

}  // namespace qk::modtest
