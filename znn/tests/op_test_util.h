// Helpers of the operator tests: small networks written with the test-side
// ZM2 writer, bound input buffers, weight packing and float references.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "znn/graph.h"
#include "znn/vec.h"
#include "znn_test_util.h"

namespace zm2test {

inline constexpr uint16_t kS16 = QOR_INT16;
inline constexpr uint16_t kF32 = QOR_FP32;
inline constexpr uint16_t kI32 = 0x0400;  // 4-byte integer biases of the integer GRU

// A network under construction: port-fed input tensors first (input port i
// feeds data tensor i), then the tensors the layers write.
class Net {
 public:
  Net() { w.rw_size = 256 * 1024; }

  // An input port and its tensor; `planes` frames of history are kept in
  // front of the current one.
  int input(uint16_t dtype, int16_t q, uint32_t count, Shape shape = {}, int planes = 0) {
    if (shape[0] == 0) shape = {uint16_t(count), 1, 1, 1};
    const int t = w.data("in" + std::to_string(inputs_), dtype, kZnnMemWork, q, shape,
                         count * uint32_t(planes + 1));
    w.input("in" + std::to_string(inputs_), count, dtype, {t, 0, planes, int(count)});
    ++inputs_;
    return t;
  }
  // A tensor written by layers (state memory by default), read through an
  // output port.
  int output(uint16_t dtype, int16_t q, uint32_t count, Shape shape = {}, uint16_t mtype = kZnnMemState) {
    if (shape[0] == 0) shape = {uint16_t(count), 1, 1, 1};
    const int t = w.data("t" + std::to_string(outputs_), dtype, mtype, q, shape, count);
    w.output("out" + std::to_string(outputs_++), count, dtype, {t, 0, 0, int(count)});
    return t;
  }
  // A tensor without a port.
  int tensor(uint16_t dtype, int16_t q, uint32_t count, Shape shape = {}, uint16_t mtype = kZnnMemState) {
    if (shape[0] == 0) shape = {uint16_t(count), 1, 1, 1};
    return w.data("x" + std::to_string(count), dtype, mtype, q, shape, count);
  }
  int weight_s16(const std::vector<int16_t>& v, int16_t q, uint16_t layout = 0) {
    return w.weight("w" + std::to_string(weights_++), kS16, q,
                    {uint16_t(v.size()), 1, 1, 1}, bytes_of(v), layout);
  }
  int weight_f32(const std::vector<float>& v) {
    return w.weight("w" + std::to_string(weights_++), kF32, 0, {uint16_t(v.size()), 1, 1, 1}, bytes_of(v));
  }
  template <typename T>
  int weight_raw(uint16_t dtype, int16_t q, const std::vector<T>& v, uint16_t layout = 0) {
    return w.weight("w" + std::to_string(weights_++), dtype, q, {uint16_t(v.size()), 1, 1, 1}, bytes_of(v),
                    layout);
  }
  // A layer reading `ins` and writing `out` (whole tensors from their first
  // element unless links are given).
  void layer(uint16_t op, std::vector<uint16_t> params, std::vector<LinkDesc> links, int first_weight = -1,
             int weights = 0, uint16_t afun = 0) {
    w.layer({"L" + std::to_string(layers_++), op, afun, 0, std::move(links), first_weight, uint16_t(weights),
             std::move(params)});
  }
  static LinkDesc whole(int tensor, int count) { return {tensor, 0, 0, count}; }

  Zm2Writer w;

 private:
  int inputs_ = 0, outputs_ = 0, weights_ = 0, layers_ = 0;
};

// A graph with owned input buffers.
class NetRun {
 public:
  explicit NetRun(const Net& net) : graph(net.w.build()) {}

  bool ok() const { return graph.get() && graph.state() == 0; }

  template <typename T>
  void set(int port, const std::vector<T>& v) {
    if (buffers_.size() <= size_t(port)) buffers_.resize(size_t(port) + 1);
    auto& b = buffers_[size_t(port)];
    b.assign(v.size() * sizeof(T) + 64, 0);
    std::memcpy(b.data(), v.data(), v.size() * sizeof(T));
    set_graph_input_ptr(graph.get(), b.data(), port);
  }
  uint16_t step() {
    znn_set_flags(graph.get(), kZnnFlagEnable);
    return graph.run();
  }
  template <typename T>
  std::vector<T> out(int index, size_t n) const {
    const T* p = graph.output<T>(index);
    return p ? std::vector<T>(p, p + n) : std::vector<T>();
  }

  TestGraph graph;

 private:
  std::vector<std::vector<uint8_t>> buffers_;
};

inline std::mt19937& test_rng() {
  static std::mt19937 rng(77);
  return rng;
}

inline std::vector<int16_t> random_s16(size_t n, int lo = -32768, int hi = 32767) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = int16_t(d(test_rng()));
  return v;
}

inline std::vector<float> random_f32(size_t n, float lo, float hi) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(test_rng());
  return v;
}

// Plain 4x16 interleaved order of W[out][k] (rows of n_in, zero-padded to
// chunks of `chunk`): groups of four outputs, then a pair, then a single row;
// per group and chunk the rows' chunks follow each other. `taps` rows parts
// per output (W[out] holds taps * n_in values).
template <typename T>
std::vector<T> pack_plain(const std::vector<std::vector<T>>& w, int n_in, int taps = 1, int chunk = 16) {
  const int n_out = int(w.size());
  const int chunks = (n_in + chunk - 1) / chunk;
  std::vector<T> out;
  auto emit = [&](int first, int count) {
    for (int t = 0; t < taps; ++t) {
      for (int k = 0; k < chunks; ++k) {
        for (int r = first; r < first + count; ++r) {
          for (int i = 0; i < chunk; ++i) {
            const int col = k * chunk + i;
            out.push_back(col < n_in ? w[size_t(r)][size_t(t * n_in + col)] : T(0));
          }
        }
      }
    }
  };
  int j = 0;
  for (; j + 4 <= n_out; j += 4) emit(j, 4);
  if (n_out & 2) {
    emit(j, 2);
    j += 2;
  }
  if (n_out & 1) emit(j, 1);
  return out;
}

// Row-padded layouts (rows of J padded to a multiple of pad) and four-row
// interleaves in groups of g (rows of J padded to a multiple of g).
inline std::vector<int16_t> pack_rows(const std::vector<std::vector<int16_t>>& w, int J, int pad) {
  std::vector<int16_t> out;
  const int stride = (J + pad - 1) / pad * pad;
  for (const auto& row : w) {
    for (int k = 0; k < stride; ++k) out.push_back(k < J ? row[size_t(k)] : int16_t(0));
  }
  return out;
}
inline std::vector<int16_t> pack_four_row(const std::vector<std::vector<int16_t>>& w, int J, int g) {
  std::vector<int16_t> out;
  const int groups = (J + g - 1) / g;
  for (size_t b = 0; b + 4 <= w.size(); b += 4) {
    for (int grp = 0; grp < groups; ++grp) {
      for (size_t r = b; r < b + 4; ++r) {
        for (int i = 0; i < g; ++i) {
          const int k = grp * g + i;
          out.push_back(k < J ? w[r][size_t(k)] : int16_t(0));
        }
      }
    }
  }
  return out;
}

inline std::vector<std::vector<int16_t>> random_matrix(int rows, int cols, int lo = -32768, int hi = 32767) {
  std::vector<std::vector<int16_t>> m(static_cast<size_t>(rows));
  for (auto& r : m) r = random_s16(size_t(cols), lo, hi);
  return m;
}

// Real values of raw int16 data at qscale q, and back.
inline double real_of(int16_t raw, int q) { return std::ldexp(double(raw), q - 15); }
inline std::vector<double> reals(const std::vector<int16_t>& v, int q) {
  std::vector<double> r;
  for (int16_t x : v) r.push_back(real_of(x, q));
  return r;
}
inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Asserts int16 outputs at qscale q equal real references within `lsb`
// steps of the fixed point.
inline void expect_s16_near(const std::vector<int16_t>& got, const std::vector<double>& want, int q,
                            double lsb, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    const double w = std::clamp(std::ldexp(want[i], 15 - q), -32768.0, 32767.0);
    EXPECT_NEAR(double(got[i]), w, lsb) << what << " at " << i;
  }
}

inline void expect_f32_near(const std::vector<float>& got, const std::vector<double>& want, double tol,
                            const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(double(got[i]), want[i], tol) << what << " at " << i;
}

}  // namespace zm2test
