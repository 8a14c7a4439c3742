// Shared pieces of the engine's tests: a fixture with its own state root and
// a clean process-wide state, a small recurrent test network and a test
// strategy that moves 161 floats through it.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "ir_writer.h"
#include "mode_table.h"
#include "neuro_log.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "qorvak_neuro.h"
#include "strategy.h"
#include "test_env.h"
#include "test_root.h"

namespace neurotest {

using neuro::Engine;

// Each test: its own root, the log off, no registered strategy, inference on.
class NeuroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    neuro::reset_log();
    neuro::clear_registered_strategies();
    neuro::g_disable_nn = 0;
    env.unset("QORVAK_OVRT_VERSION");
    env.unset("QORVAK_OVRT_NPU_ARCH");
    env.unset("QORVAK_OVRT_RECORD");
    env.unset("QORVAK_NEURO_MODEL_KEY");
  }
  void TearDown() override {
    neuro::reset_log();
    neuro::clear_registered_strategies();
    neuro::g_disable_nn = 0;
  }

  // Switches the engine log on for engines created afterwards.
  std::string enable_log() {
    platform::make_dirs(root.path() + "/C/QorvakTest");
    return root.path() + "/C/QorvakTest/qorvak_vpu.log";
  }
  std::string log_text() {
    platform::logw::flush();
    return qktest::read_file(root.path() + "/C/QorvakTest/qorvak_vpu.log");
  }
  std::string dir(const std::string& name) {
    std::string d = root.path() + "/" + name;
    platform::make_dirs(d);
    return d;
  }
  // The network saved in a folder of its own, with a configuration file
  // beside it when `config` is given.
  std::string model(const irtest::IrWriter& w, const std::string& config = "") {
    std::string d = dir("m" + std::to_string(models_++));
    if (!config.empty()) qktest::write_file(d + "/QOR_CG_test.json", config);
    return w.save(d + "/model");
  }
  // Every infer of engines created afterwards is recorded here.
  std::string record() {
    std::string path = root.path() + "/record" + std::to_string(models_) + ".txt";
    env.set("QORVAK_OVRT_RECORD", path);
    return path;
  }

  qktest::ScopedRoot root;
  qktest::ScopedEnv env;
  int models_ = 0;
};

struct EngineFree {
  void operator()(Engine* e) const { free_gna_inference_engine(e); }
};
using EnginePtr = std::unique_ptr<Engine, EngineFree>;

inline EnginePtr make_engine(const std::string& path, int mode) {
  return EnginePtr(static_cast<Engine*>(new_gna_inference_engine(path.c_str(), mode)));
}

// acc = acc + input1 (a variable state "acc_state"), output1 = acc * gain,
// with the gain from the weights file: each infer adds its input, a state
// reset starts the sum again.
inline irtest::IrWriter accumulator_net(float gain = 2.0f, size_t bins = 161) {
  irtest::IrWriter w;
  auto x = w.parameter("input1", {1, bins});
  auto acc = w.read_value(w.constant(std::vector<float>(bins, 0.0f), {1, bins}), "acc_state");
  auto sum = w.op("Add", {acc, x});
  w.assign(sum, "acc_state");
  auto out = w.op("Multiply", {sum, w.constant(std::vector<float>(bins, gain), {1, bins})});
  w.name(out, {"output1"});
  w.result(out);
  return w;
}

// Moves in[0..160] to "input1" and "output1" to spec_out (or to mask_out
// when `to_mask`); counts its calls.
template <class Base = neuro::Strategy>
class TestStrategy : public Base {
 public:
  explicit TestStrategy(size_t in_size = 161, size_t out_size = 161, bool to_mask = false)
      : to_mask_(to_mask) {
    in_ = this->declare_input({.text = "input1", .size = in_size});
    out_ = this->declare_output({.text = "output1", .size = out_size});
  }
  void fill_inputs(Engine* e, const float* in, int, int) override {
    ++fills;
    frame_count_at_fill = e->get_frame_count();
    std::copy(in, in + 161, this->port_data(in_));
  }
  void read_outputs(Engine*, float* mask_out, float* spec_out, const float*, int* out_flag,
                    int* out_kind) override {
    ++reads;
    const float* o = this->port_data(out_);
    std::copy(o, o + 161, to_mask_ ? mask_out : spec_out);
    *out_flag = -1;
    *out_kind = to_mask_ ? 1 : 2;
  }
  int fills = 0, reads = 0;
  uint32_t frame_count_at_fill = 0;

 private:
  int in_ = 0, out_ = 0;
  bool to_mask_;
};

// Registers a test strategy for `mode` and hands out the last one built.
template <class S = TestStrategy<>, class... Args>
S** register_test_strategy(int mode, Args... args) {
  static S* last = nullptr;
  last = nullptr;
  neuro::register_strategy(mode, [=](Engine*) {
    auto s = std::make_unique<S>(args...);
    last = s.get();
    return std::unique_ptr<neuro::Strategy>(std::move(s));
  });
  return &last;
}

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The values an infer fed input `name` (empty when absent).
inline std::vector<float> recorded(const irtest::RecordedInfer& infer, const std::string& name) {
  for (const auto& t : infer)
    if (t.dir == "in" && t.name == name) return t.values;
  return {};
}

// What one call of the processing export gives back: spectrum and mask
// preset to -7 so that what the engine left alone shows, flag and kind to 9.
struct ProcessOut {
  std::vector<float> spec, mask = std::vector<float>(161, -7.0f);
  int flag = 9, kind = 9;
};

// One call with room for spec_size spectrum values (and no mask when
// with_mask is false).
inline ProcessOut call_process(Engine* e, const std::vector<float>& in, int channels, int stride, size_t spec_size,
                               bool with_mask = true) {
  ProcessOut o;
  o.spec.assign(spec_size, -7.0f);
  qorvak_inference_engine_process(e, 0, with_mask ? o.mask.data() : nullptr, o.spec.data(), in.data(), channels,
                                  stride, &o.flag, &o.kind);
  return o;
}

// Multichannel frames through the exports, shared by the TCNN and voice-zone
// tests; nested so tests with their own `frame`/`Result` see no clash.
namespace mic_frames {

// Marks spectrum bins the engine left untouched.
constexpr float kSentinel = -7.0f;

// Channel c of frame t: bounded values that differ per bin, frame and channel.
inline float sample(int t, int c, int k) {
  return 0.8f * std::sin(0.37f * float(t) + 0.11f * float(k) + 1.3f * float(c)) + 0.05f * float(c);
}

// `channels` channels `stride` floats apart (322 of each filled).
inline std::vector<float> frame(int t, int channels, int stride) {
  std::vector<float> v(size_t(stride) * size_t(channels - 1) + 322 + 8, 99.0f);
  for (int c = 0; c < channels; ++c)
    for (int k = 0; k < 322; ++k) v[size_t(c * stride + k)] = sample(t, c, k);
  return v;
}

struct Result {
  std::vector<float> spec = std::vector<float>(323, kSentinel);
  std::vector<float> mask = std::vector<float>(161, kSentinel);
  int flag = 99, kind = 99;
};

inline Result run(Engine* e, const std::vector<float>& in, int stride, bool with_mask = true) {
  Result r;
  qorvak_inference_engine_process(e, 0, with_mask ? r.mask.data() : nullptr, r.spec.data(), in.data(), 4, stride,
                                  &r.flag, &r.kind);
  return r;
}

// What a frame the network could not serve gets: a unit mask, the spectrum
// untouched.
inline bool neutral(const Result& r) {
  for (float m : r.mask)
    if (m != 1.0f) return false;
  for (float s : r.spec)
    if (s != kSentinel) return false;
  return r.flag == 0 && r.kind == 1;
}

}  // namespace mic_frames

}  // namespace neurotest
