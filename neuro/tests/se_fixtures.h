// Fixtures of the speaker-extraction and speaker-embedding tests: parameter
// files of modes 5 and 8, the conditioning network written out as its
// formulas, networks built from small pieces, and the speaker spectrum
// features as the formulas read.
#pragma once
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "nr_fixtures.h"

namespace setest {

using namespace neurotest;

inline constexpr size_t kLeadingBytes = 11665856;
inline constexpr size_t kParamFloats = 116224;

// Writes a parameter file (leading block, then the conditioning weights of
// a fixed seed) and returns the weights; `cut` bytes are left off the end.
inline std::vector<float> write_se_params(const std::string& path, uint32_t seed, size_t cut = 0) {
  std::mt19937 rng{seed};
  std::vector<float> p = random_values(rng, kParamFloats, -0.2f, 0.2f);
  std::string bytes(kLeadingBytes, '\x5a');
  bytes += float_bytes(p);
  bytes.resize(bytes.size() - cut);
  qktest::write_file(path, bytes);
  return p;
}

// The conditioning network as written: out[l] is layer l's output [T][C].
inline std::vector<std::vector<float>> ref_condition(const std::vector<float>& params, const std::vector<float>& e) {
  const size_t w_off[4] = {0, 128, 3232, 9440}, b_off[4] = {96, 3200, 9376, 34016};
  const size_t wp = 34144, bp = 116064;
  const int t_out[4] = {80, 40, 20, 10}, c_in[4] = {1, 32, 32, 64}, c_out[4] = {32, 32, 64, 128};
  std::vector<float> in(162, 0.0f);
  for (int j = 0; j < 160; ++j) {
    double s = params[bp + size_t(j)];
    for (int k = 0; k < 512; ++k) s += double(e[size_t(k)]) * params[wp + size_t(k) * 160 + size_t(j)];
    in[size_t(j)] = float(std::tanh(s));
  }
  std::vector<std::vector<float>> out;
  for (int l = 0; l < 4; ++l) {
    std::vector<float> o(size_t(t_out[l]) * size_t(c_out[l]));
    for (int t = 0; t < t_out[l]; ++t)
      for (int oc = 0; oc < c_out[l]; ++oc) {
        double s = params[b_off[l] + size_t(oc)];
        for (int k = 0; k < 3; ++k)
          for (int c = 0; c < c_in[l]; ++c)
            s += double(in[size_t((2 * t + k) * c_in[l] + c)]) *
                 params[w_off[l] + size_t((k * c_in[l] + c) * c_out[l] + oc)];
        o[size_t(t * c_out[l] + oc)] = float(std::max(s, 0.0));
      }
    out.push_back(o);
    in = o;
    in.resize(in.size() + size_t(2 * c_out[l]), 0.0f);  // two zero rows of padding
  }
  return out;
}

// A network whose outputs are given functions of its inputs: each output is
// input `from` (a parameter of the given shape) plus `add`, or, without
// `from`, the fixed values.
struct OutSpec {
  std::string name;
  ovrt::Shape shape;
  std::string from;             // input whose values pass through ("" = fixed values)
  std::vector<float> values;    // fixed values, or what is added to `from`
};

inline irtest::IrWriter net(const std::vector<NetPort>& inputs, const std::vector<OutSpec>& outputs) {
  irtest::IrWriter w;
  std::vector<std::pair<std::string, irtest::P>> params;
  for (const auto& in : inputs) params.push_back({in.name, w.parameter(in.name, in.shape)});
  for (const auto& o : outputs) {
    irtest::P y;
    auto c = w.constant(o.values, o.shape);
    if (o.from.empty()) {
      y = w.op("Multiply", {c, w.constant(std::vector<float>(o.values.size(), 1.0f), o.shape)});
    } else {
      irtest::P src{};
      for (auto& [n, p] : params)
        if (n == o.from) src = p;
      y = w.op("Add", {src, c});
    }
    w.name(y, {o.name});
    w.result(y);
  }
  return w;
}

// x(j) = ln(sqrt(|X(j + 1)|^2 + eps) + 1e-6) with the power sum in single
// precision and the rest in double.
inline std::vector<float> ref_log_spectrum(const float* x, double eps) {
  std::vector<float> v(160);
  for (int j = 0; j < 160; ++j) {
    float re = x[2 * (j + 1)], im = x[2 * (j + 1) + 1];
    float p = re * re + im * im;
    v[size_t(j)] = float(std::log(std::sqrt(double(p) + eps) + 1e-6));
  }
  return v;
}

inline std::vector<float> ref_smooth(const std::vector<float>& x) {
  std::vector<float> s(160);
  for (int j = 0; j < 160; ++j) {
    float sum = 0.0f;
    for (int k = j - 2; k <= j + 2; ++k) sum += (k < 0 || k > 159) ? 0.0f : x[size_t(k)];
    s[size_t(j)] = sum / 5.0f;
  }
  return s;
}

// The running mean of the Part's rule: w = 1 - max(1 / (n + 1), floor).
struct RefMean {
  std::vector<float> m = std::vector<float>(160, 0.0f);
  uint64_t n = 0;
  void add(const std::vector<float>& v) {
    float w = 1.0f - std::max(1.0f / float(n + 1), 0.004999995f);
    for (size_t j = 0; j < 160; ++j) m[j] = w * m[j] + (1.0f - w) * v[j];
    ++n;
  }
};

inline void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol,
                            const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tol * std::max(1.0f, std::fabs(want[i]))) << what << " at " << i;
  }
}

}  // namespace setest
