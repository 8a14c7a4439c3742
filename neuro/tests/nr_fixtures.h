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

}  // namespace neurotest
