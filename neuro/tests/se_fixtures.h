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

// The running mean of the weighting rule: w = 1 - max(1 / (n + 1), floor).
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

// Floats each mode reads from `in` and writes to `spec_out` per call.
inline size_t se_in_floats(int mode) {
  switch (mode) {
    case 5: case 15: return 644;
    case 8: return 4 * 322;
    case 39: return 802;
    case 40: return 48480;
    case 45: return 966;
    case 46: return 1932;
    case 49: return 1610;
    case 22: return 750 * 322;
    case 41: case 43: return 1501 * 322;
    case 34: return 1501 * 160;
    default: return 322;
  }
}
inline size_t se_spec_floats(int mode) {
  switch (mode) {
    case 39: return 48323;
    case 40: return 480;
    case 44: case 46: return 1288;
    case 22: case 41: case 43: return 192;
    case 34: return 480;
    case 38: return 800;
    default: return 322;
  }
}

// A network with every port of the mode's strategy (outputs of fixed values)
// and, for modes 5 and 8, the parameter file beside it.
inline std::string se_model(int mode, const std::string& d) {
  std::mt19937 rng{uint32_t(mode)};
  auto out = [&](const char* name, size_t n) { return NetPort{name, {1, n}, random_values(rng, n, -1.0f, 1.0f)}; };
  auto in = [](const char* name, size_t n) { return NetPort{name, {1, n}, {}}; };
  std::vector<NetPort> ins, outs;
  std::string stem = "net";
  switch (mode) {
    case 5:
      ins = {in("mix_spec", 644), in("mix_mag", 161), in("angle", 161), in("em_e1", 640), in("em_e2", 320),
             in("em_e3", 320), in("em_e4", 320)};
      outs = {out("est_spec", 320)};
      stem = "net_65";
      write_se_params(d + "/QOR_SE_DMIC_65.dat", 5);
      break;
    case 8:
      ins = {in("input1", 648), in("input2", 2592), in("input3", 2560), in("input4", 1280),
             in("input5", 1280), in("input6", 1280), in("input7", 64), in("input8", 64)};
      outs = {out("output1", 2880)};
      write_se_params(d + "/QOR_SE_FMIC_1.dat", 8);
      break;
    case 15:
      ins = {in("in_spec", 644), in("embeddings", 512), in("ch", 38400), in("h", 12800)};
      outs = {out("est_spec", 322), out("h_o", 12800), out("ch_o", 38400)};
      break;
    case 35:
      ins = {in("emb", 480), in("mix_spec_i", 322), in("rms_i", 160)};
      outs = {out("est_spec_t", 322)};
      break;
    case 39:
      ins = {in("anchor_emb_mean", 480), in("mix_spec", 322), in("embedding_mean", 320), in("anchor_emb_in", 480)};
      outs = {out("est_spec_out", 322), out("anchor_adaptive_emb_100frame_h_out", 48000), out("num_h_out", 1)};
      break;
    case 40:
      ins = {in("anchor_adaptive_emb_100frame_h_stage1", 48000), in("anchor_emb_mean_stage1", 480)};
      outs = {out("anchor_emb_in_out_stage1", 480)};
      break;
    case 42: case 44:
      ins = {in("mix_spec_i", 322), in("rms_i", 160), in("emb", mode == 42 ? 192 : 576), in("r_i_set", 2),
             in("h_i_set", 2)};
      outs = {out("est_spec_t", mode == 42 ? 322 : 1288)};
      break;
    case 45:
      ins = {in("mix_spec_i", 644), in("tse_out_i", 322), in("mic_distance_type", 1), in("deg", 1)};
      outs = {out("est_spec_t", 322)};
      break;
    case 46:
      ins = {in("mix_spec_i", 644), in("tse_out_i", 1288), in("mic_distance_type", 1), in("deg", 1)};
      outs = {out("est_spec_t_1", 322), out("est_spec_t_2", 322), out("est_spec_t_3", 322), out("est_spec_t_4", 322)};
      break;
    case 49:
      ins = {in("mix_spec_i", 1288), in("tse_out_i", 322), in("mic_distance_type", 1)};
      outs = {out("est_spec_t", 322)};
      break;
    case 22: case 41: case 43: {
      size_t f = mode == 22 ? 750 : 1501;
      ins = {in("anchor_spec", f * 322), in("anchor_rms", f * 160)};
      outs = {out("embedding_mean", 192)};
      break;
    }
    case 34:
      ins = {in("in_feat", 240160)};
      outs = {out("embedding_mean", 480)};
      break;
    case 38:
      ins = {in("mix_spec", 322)};
      outs = {out("embedding_mean_out", 320), out("anchor_emb_mean_out", 480)};
      break;
    default:
      break;
  }
  return fixed_net(ins, outs).save(d + "/" + stem);
}

}  // namespace setest
