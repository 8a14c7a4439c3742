// The module object on a frame buffer of its own, with the three
// producers of its inputs, and a scene to feed it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CertMode.h"
#include "FrameBuffer.h"
#include "certmode_signals.h"

namespace certtest {

// The four inputs, in order, as a pipeline declares them.
inline const DependDesc kInputs[] = {{"input", "ref", FB_FLOAT, 0},
                              {"qorvak_echoguard", "output_linear", FB_FLOAT, 0},
                              {"qorvak_echoguard", "output_nlp", FB_FLOAT, 0},
                              {"qorvak_classicnr", "output", FB_FLOAT, 0}};
inline const char* const kDepend[] = {"input.ref.float.0", "qorvak_echoguard.output_linear.float.0",
                               "qorvak_echoguard.output_nlp.float.0", "qorvak_classicnr.output.float.0"};

struct Scenario {
  int rate = 48000;
  int mics = 2;
  int refs = 2;
  int frame_ms = 10;
  std::vector<int> inputs = {0, 1, 2, 3};  // indices into kInputs, in declared order
  std::string param = "{}";
};

// Planar frames of the four producers, each mics (refs) x frame samples.
struct Inputs {
  std::vector<float> ref, line, nlp, ns;
};

// The producers' items and the module on one frame buffer.
class Harness {
 public:
  explicit Harness(const Scenario& s) : s_(s), frame_(s.rate / 1000 * s.frame_ms) {
    ModuleConfig base;
    base.samplerate = s.rate;
    base.mic_num = s.mics;
    base.ref_num = s.refs;
    base.module_frame_ms = s.frame_ms;
    base.module_frame_size = frame_;
    std::vector<ModuleConfig> chain;
    for (const char* name : {"input", "qorvak_echoguard", "qorvak_classicnr"}) {
      chain.push_back(base);
      chain.back().module_name = name;
    }
    cfg_ = base;
    cfg_.module_name = "qorvak_certmode";
    cfg_.param = s.param;
    cfg_.output = {"output"};
    for (int i : s.inputs) {
      cfg_.depend.push_back(kDepend[i]);
      cfg_.dependencies.push_back(kInputs[i]);
    }
    chain.push_back(cfg_);
    fb_ = fb_create(chain);
    module_ = std::make_unique<qk::certmode::CertMode>(cfg_);
  }
  ~Harness() {
    module_.reset();
    fb_release(fb_);
  }

  int frame() const { return frame_; }

  // Stores the inputs, runs one frame and returns the stored output
  // (mics x frame; empty when nothing was stored).
  std::vector<float> run(const Inputs& in) {
    feed(in);
    std::vector<float> out(size_t(std::max(1, s_.mics) * frame_), -7.0f);
    FbDataDesc d{"qorvak_certmode", "output", out.data(), FB_FLOAT, s_.mics, frame_};
    if (s_.mics == 0 || !fb_load_data(fb_, &d, index_ - 1, frame_)) return {};
    return out;
  }

  // Stores the inputs and runs one frame.
  void feed(const Inputs& in) {
    store("input", "ref", in.ref, s_.refs);
    store("qorvak_echoguard", "output_linear", in.line, s_.mics);
    store("qorvak_echoguard", "output_nlp", in.nlp, s_.mics);
    store("qorvak_classicnr", "output", in.ns, s_.mics);
    module_->run(&fb_, index_++);
  }

  qk::certmode::CertMode& module() { return *module_; }

 private:
  void store(const char* module, const char* desc, const std::vector<float>& data, int channels) {
    if (channels <= 0) return;
    FbDataDesc d{module, desc, const_cast<float*>(data.data()), FB_FLOAT, channels, frame_};
    ASSERT_TRUE(fb_store_data(fb_, &d));
  }

  Scenario s_;
  int frame_;
  ModuleConfig cfg_;
  FrameBuffer* fb_ = nullptr;
  std::unique_ptr<qk::certmode::CertMode> module_;
  uint32_t index_ = 0;
};

// Channel c of every producer differs from channel 0.
inline std::vector<float> planar(int channels, const std::vector<float>& first, int frame, float step) {
  std::vector<float> v(size_t(std::max(channels, 0) * frame));
  for (int c = 0; c < channels; ++c)
    for (int i = 0; i < frame; ++i) v[size_t(c * frame + i)] = first[size_t(i % int(first.size()))] * (1.0f + step * float(c));
  return v;
}

// Frame j of a scene: the reference and a linear output with speech-like
// noise, the suppressed output quieter, the noise suppressor's output.
inline Inputs scene(int j, int mics, int refs, int frame, std::mt19937& rng) {
  const auto far = noise(0.05, rng);
  const auto line = add(noise(0.02, rng), tone(300 + 10 * (j % 7), 0.05, j));
  const auto nlp = add(noise(0.01, rng), tone(1000, 0.02, j));
  const auto ns = noise(0.005, rng);
  return {planar(refs, far, frame, 0.5f), planar(mics, line, frame, 0.25f), planar(mics, nlp, frame, 0.25f),
          planar(mics, ns, frame, 0.25f)};
}

inline std::vector<float> channel(const std::vector<float>& planar_frame, int c, int frame) {
  return {planar_frame.begin() + c * frame, planar_frame.begin() + (c + 1) * frame};
}

}  // namespace certtest
