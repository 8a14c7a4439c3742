// Fixtures of the strategy tests: networks whose outputs are fixed values,
// random spectra, parameter files, frames through the exports and the
// tensors the runtime recorded.
#pragma once
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "neuro_test_util.h"

namespace neurotest {

struct NetPort {
  std::string name;
  ovrt::Shape shape;
  std::vector<float> values;  // outputs only: what the network returns
};

// A network with the given inputs whose outputs return fixed values whatever
// the inputs hold; the inputs still reach the runtime, which records them.
inline irtest::IrWriter fixed_net(const std::vector<NetPort>& inputs, const std::vector<NetPort>& outputs) {
  irtest::IrWriter w;
  for (const auto& in : inputs) w.parameter(in.name, in.shape);
  for (const auto& out : outputs) {
    auto c = w.constant(out.values, out.shape);
    auto y = w.op("Multiply", {c, w.constant(std::vector<float>(out.values.size(), 1.0f), out.shape)});
    w.name(y, {out.name});
    w.result(y);
  }
  return w;
}

inline std::vector<float> random_values(std::mt19937& rng, size_t n, float lo, float hi) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// `channels` spectra of 161 bins, each channel `stride` floats after the last.
inline std::vector<float> random_frame(std::mt19937& rng, int channels, int stride = 322, float scale = 1.0f) {
  std::vector<float> v(size_t(channels) * size_t(stride), 0.0f);
  std::normal_distribution<float> d(0.0f, scale);
  for (int c = 0; c < channels; ++c)
    for (int k = 0; k < 322; ++k) v[size_t(c * stride + k)] = d(rng);
  return v;
}

// One call of the per-frame export with its buffers.
struct FrameRun {
  std::vector<float> mask = std::vector<float>(161, -7.0f);
  std::vector<float> spec = std::vector<float>(322, -7.0f);
  int flag = 9, kind = 9;
  void run(void* e, const std::vector<float>& in, int channels, int stride) {
    std::fill(mask.begin(), mask.end(), -7.0f);
    std::fill(spec.begin(), spec.end(), -7.0f);
    flag = kind = 9;
    qorvak_inference_engine_process(e, 0, mask.data(), spec.data(), in.data(), channels, stride, &flag, &kind);
  }
  bool neutral() const {
    for (float m : mask)
      if (m != 1.0f) return false;
    return flag == 0 && kind == 1;
  }
  bool spec_untouched() const {
    for (float s : spec)
      if (s != -7.0f) return false;
    return true;
  }
};

// The values an infer recorded for a port (empty when absent).
inline std::vector<float> recorded(const irtest::RecordedInfer& infer, const std::string& dir,
                                   const std::string& name) {
  for (const auto& t : infer)
    if (t.dir == dir && t.name == name) return t.values;
  return {};
}

// One record of a QOR_DMIC_*.dat file: a 64-byte name and its values.
struct DmicRecord {
  std::string name;
  std::vector<float> values;
};

inline std::string dmic_bytes(const std::vector<DmicRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    char name[64] = {};
    std::memcpy(name, r.name.data(), std::min<size_t>(64, r.name.size()));
    out.append(name, 64);
    out.append(reinterpret_cast<const char*>(r.values.data()), r.values.size() * sizeof(float));
  }
  return out;
}

inline std::string float_bytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

inline std::vector<float> get_tensor_values(Engine* e, const std::string& name) {
  ovrt::Tensor t = e->get_infer_request().get_tensor(name);
  const float* p = t.data<float>();
  return std::vector<float>(p, p + t.get_size());
}

// Input channels each mode reads.
inline int mode_channels(int mode) {
  switch (mode) {
    case 2: case 6: return 2;
    case 7: case 11: return 4;
    default: return 1;
  }
}

// A network with the ports of the mode's strategy (the output port named
// `output`, or as the strategy names it) and the mode's parameter file.
inline std::string strategy_model(int mode, const std::string& d, std::string output = "") {
  std::mt19937 rng{uint32_t(mode)};
  std::vector<NetPort> ins, outs;
  switch (mode) {
    case 1: case 2: case 3: case 4:
      ins = {{"input", {1, 640}, {}}};
      outs = {{output.empty() ? "output" : output, {1, 161}, random_values(rng, 161, 0.0f, 1.0f)}};
      break;
    case 6: case 7: case 10:
      ins = {{"input1", {1, 163, size_t(8 * mode_channels(mode))}, {}}, {"input2", {1, 64}, {}}, {"input3", {1, 64}, {}}};
      outs = {{output.empty() ? "output1" : output, {1, 640}, random_values(rng, 640, -1.0f, 1.0f)}};
      break;
    case 9:
      ins = {{"input", {1, 164, 8}, {}}};
      outs = {{output.empty() ? "output" : output, {1, 644}, random_values(rng, 644, -1.0f, 1.0f)}};
      break;
    case 11:
      ins = {{"input1", {1, 164, 8}, {}}};
      outs = {{output.empty() ? "output1" : output, {1, 640}, random_values(rng, 640, -1.0f, 1.0f)}};
      break;
    default:
      break;
  }
  if (mode == 2) {
    std::vector<DmicRecord> records = {
        {"dma_h1_abs_mean_float_161", random_values(rng, 161, 0.5f, 2.0f)},
        {"dma_h1_imag_float_322", random_values(rng, 322, -1.0f, 1.0f)},
        {"dma_h1_real_float_322", random_values(rng, 322, -1.0f, 1.0f)},
        {"dma_h2_abs_mean_float_161", random_values(rng, 161, 0.5f, 2.0f)},
        {"dma_h2_imag_float_322", random_values(rng, 322, -1.0f, 1.0f)},
        {"dma_h2_real_float_322", random_values(rng, 322, -1.0f, 1.0f)},
        {"module_cnn_norm_frq_cnn_bias_float_4", random_values(rng, 4, -0.2f, 0.2f)},
        {"module_cnn_norm_frq_cnn_weight_float_108", random_values(rng, 108, -0.3f, 0.3f)}};
    qktest::write_file(d + "/QOR_DMIC_a.dat", dmic_bytes(records));
  }
  if (mode == 11) {
    auto p = random_values(rng, 79538, -0.1f, 0.1f);
    for (int s = 0; s < 4; ++s) p[size_t(79534 + s)] = 0.2f;
    qktest::write_file(d + "/QOR_DAEC_DMIC.dat", float_bytes(p));
  }
  return fixed_net(ins, outs).save(d + "/model");
}

}  // namespace neurotest
