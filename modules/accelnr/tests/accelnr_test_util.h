// Shared pieces of the accelerator module's tests: engines from a generated
// IR model whose mode is given a scripted test strategy (a chosen mask or
// spectrum at a chosen frame offset), module configurations and a frame
// buffer that feeds the module as the module host does.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "FrameBuffer.h"
#include "ModuleConfig.h"
#include "QKGNA.h"
#include "engine.h"
#include "ir_writer.h"
#include "log_capture.h"
#include "mode_table.h"
#include "platform/paths.h"
#include "qorvak_fft.h"
#include "strategy.h"
#include "test_models.h"
#include "test_root.h"

namespace accelnrtest {

// What the scripted strategy answers; one per test (reset by the fixture).
struct Script {
  int kind = 1;              // out_kind: 1 mask, 2 spectrum
  int flag = 0;              // out_flag
  float mask_value = 1.0f;   // kind 1: every mask value
  float spec_scale = 1.0f;   // kind 2: spec_out = scale x input channel 0
  bool embedding = false;    // kind 2: spec_out[0..511] = the engine's embedding
  int fills = 0;
  int last_channels = 0, last_stride = 0;
  std::vector<float> last_in = std::vector<float>(644, 0.0f);
};
inline Script g_script;

class ScriptedStrategy : public neuro::Strategy {
 public:
  void fill_inputs(neuro::Engine*, const float* in, int channels, int stride) override {
    ++g_script.fills;
    g_script.last_channels = channels;
    g_script.last_stride = stride;
    std::copy(in, in + 322, g_script.last_in.begin());
  }
  void read_outputs(neuro::Engine* e, float* mask_out, float* spec_out, const float*, int* out_flag,
                    int* out_kind) override {
    if (g_script.embedding) {
      const float* em = e->get_speaker_embedding();
      std::copy(em, em + neuro::kEmbeddingFloats, spec_out);
    } else if (g_script.kind == 1) {
      std::fill(mask_out, mask_out + 161, g_script.mask_value);
    } else {
      for (int i = 0; i < 322; ++i) spec_out[i] = g_script.spec_scale * g_script.last_in[size_t(i)];
    }
    *out_flag = g_script.flag;
    *out_kind = g_script.kind;
  }
};

inline void script_mode(int mode) {
  neuro::register_strategy(mode, [](neuro::Engine*) { return std::make_unique<ScriptedStrategy>(); });
}


inline ModuleConfig module_config(int rate, int mics, int deps, const std::string& param) {
  ModuleConfig c;
  c.module_name = "qorvak_accelnr";
  c.samplerate = rate;
  c.mic_num = mics;
  c.module_frame_ms = 10;
  c.module_frame_size = rate / 100;
  const char* names[] = {"mic", "ref", "far", "extra"};
  for (int i = 0; i < deps; ++i) c.dependencies.push_back({"input", names[i], 3, rate / 100});
  c.param = param;
  return c;
}

// Feeds a module object through a frame buffer and reads back what it stored.
class Harness {
 public:
  explicit Harness(const ModuleConfig& c) : cfg_(c), m(c) {
    ModuleConfig in = c, out = c;
    in.module_name = "input";
    out.module_name = "output";
    fb_ = fb_create({in, c, out});
  }
  ~Harness() { fb_release(fb_); }
  // Inputs are planar mic_num x F per dependency; returns N x F of "out".
  const std::vector<float>& frame(const std::vector<float>& mic, const std::vector<float>* ref = nullptr,
                                  const std::vector<float>* far = nullptr) {
    const int n = cfg_.mic_num, f = cfg_.module_frame_size;
    store("mic", mic);
    if (ref) store("ref", *ref);
    if (far) store("far", *far);
    m.frame(&fb_, index_);
    out_.resize(size_t(n * f));
    FbDataDesc d{"qorvak_accelnr", "out", out_.data(), FB_FLOAT, n, f};
    loaded = fb_load_data(fb_, &d, index_, f);
    ++index_;
    return out_;
  }
  FrameBuffer* fb() { return fb_; }

  ModuleConfig cfg_;
  qk::accelnr::QKGNA m;
  bool loaded = false;

 private:
  void store(const char* name, const std::vector<float>& v) {
    FbDataDesc d{"input", name, const_cast<float*>(v.data()), FB_FLOAT, cfg_.mic_num, cfg_.module_frame_size};
    fb_store_data(fb_, &d);
  }
  FrameBuffer* fb_ = nullptr;
  uint32_t index_ = 0;
  std::vector<float> out_;
};

// Planar frames of a sum of tones, the same on every channel.
inline std::vector<float> tone_frame(int rate, int mics, int frame, std::initializer_list<double> freqs,
                                     float amp = 0.1f) {
  const int f = rate / 100;
  std::vector<float> v(size_t(mics * f));
  for (int c = 0; c < mics; ++c)
    for (int i = 0; i < f; ++i) {
      double s = 0.0;
      for (double hz : freqs) s += std::sin(2.0 * M_PI * hz * double(frame * f + i) / rate);
      v[size_t(c * f + i)] = float(amp * s);
    }
  return v;
}

// The module's transform chain computed here: analysis of `in` frames,
// the spectrum of frame t + offset (bins from `low_bins` on cleared) and
// synthesis, one output frame per input frame.
inline std::vector<std::vector<float>> reference_chain(const std::vector<std::vector<float>>& in, int frame_len,
                                                       int offset, int low_bins) {
  StftState* a = qorvak_stft_create();
  StftState* s = qorvak_stft_create();
  qorvak_stft_init(a, 2 * frame_len, 1, frame_len);
  qorvak_stft_init(s, 2 * frame_len, 1, frame_len);
  std::vector<std::vector<float>> spectra, out;
  for (size_t t = 0; t < in.size(); ++t) {
    std::vector<float> x(size_t(2 * frame_len + 2));
    qorvak_time_to_frequency(a, in[t].data(), frame_len, x.data(), nullptr);
    for (int k = low_bins; k < frame_len; ++k) x[size_t(2 * k)] = x[size_t(2 * k + 1)] = 0.0f;
    spectra.push_back(x);
    const long src = long(t) + offset;
    std::vector<float> y(size_t(2 * frame_len + 2), 0.0f);
    if (src >= 0) y = spectra[size_t(src)];
    std::vector<float> o(static_cast<size_t>(frame_len));
    qorvak_frequency_to_time(s, y.data(), 0, o.data(), nullptr);
    out.push_back(o);
  }
  qorvak_stft_release(a);
  qorvak_stft_release(s);
  return out;
}

class AccelNrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    neuro::clear_registered_strategies();
    neuro::g_disable_nn = 0;
    g_script = Script{};
  }
  void TearDown() override {
    neuro::clear_registered_strategies();
    neuro::g_disable_nn = 0;
  }
  std::string model(const std::string& name = "m") { return write_model(root.path() + "/" + name); }

  qktest::ScopedRoot root;
  LogCapture log;
};

inline std::string item(const std::string& path, int type) {
  return "{\"model_path\": \"" + path + "\", \"model_type\": " + std::to_string(type) + "}";
}
inline std::string section(const std::string& body, const std::string& top = "") {
  return "{\"qorvak_accelnr\": {" + body + "}" + (top.empty() ? "" : ", " + top) + "}";
}

}  // namespace accelnrtest
