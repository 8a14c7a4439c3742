// Generated ZM2 graphs with constant outputs (and copies of chosen input
// ports), model files under the test's state root, fixed-seed values and
// registered buffers: what the strategy and plug-in tests of the module
// share.
#pragma once
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "op_test_util.h"
#include "platform/paths.h"
#include "registered_buffer.h"
#include "test_root.h"

namespace hostnrtest {

using zm2test::Net;

inline constexpr uint16_t kOpFc = 6;
inline constexpr uint16_t kOpCopy = 105;

// An output port that copies input port `port` (count floats) every run;
// its layer is named "L<outputs + index>".
struct Probe {
  int port;
  uint32_t count;
};

// A graph with the given input ports (float counts) whose output port o
// always holds outputs[o]; then one output per probe.
inline std::vector<uint8_t> constant_model(const std::vector<uint32_t>& inputs,
                                           const std::vector<std::vector<float>>& outputs,
                                           bool short_weights = false,
                                           const std::vector<Probe>& probes = {}) {
  Net net;
  std::vector<int> in;
  for (uint32_t n : inputs) in.push_back(net.input(zm2test::kF32, 0, n));
  const int zero = net.tensor(zm2test::kS16, 0, 1);
  for (const auto& values : outputs) {
    const uint16_t n = uint16_t(values.size());
    const int out = net.output(zm2test::kF32, 0, n);
    const int w0 = net.weight_s16(std::vector<int16_t>(short_weights ? n - 1 : n, 0), 0);
    net.weight_f32(values);
    net.layer(kOpFc, {1, n, 1}, {Net::whole(zero, 1), Net::whole(out, n)}, w0, 2);
  }
  for (const Probe& p : probes) {
    const int out = net.output(zm2test::kF32, 0, p.count);
    net.layer(kOpCopy, {uint16_t(p.count), 1, 0, 0},
              {Net::whole(in[size_t(p.port)], int(p.count)), Net::whole(out, int(p.count))});
  }
  return net.w.build();
}

inline std::string write_model(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = "C:\\QorvakModels\\" + name;
  qktest::write_file(platform::native_path(path), std::string(bytes.begin(), bytes.end()));
  return path;
}

inline std::string escaped(const std::string& p) {
  std::string out;
  for (char c : p) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

inline std::vector<float> random_values(size_t n, uint32_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// A registered float buffer holding `values` (which stay as the expected
// copy).
struct RegisteredValues {
  explicit RegisteredValues(std::vector<float> v) : values(std::move(v)), buffer(values.size()) {
    std::copy(values.begin(), values.end(), buffer.data());
  }
  uint64_t address() const { return buffer.address(); }
  std::vector<float> values;
  RegisteredBuffer buffer;
};

}  // namespace hostnrtest
