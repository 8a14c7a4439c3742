// Test side of the built-in runner: random networks of the three model types
// written as model bin files in the documented weights layout, and a plain
// float reference of the networks that reads the same numbers.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fwk_kernels.h"

namespace fwktest {

// The convolution gives kConvLen = 160 positions, one fewer than the 161 bins, so the first LSTM
// sees 160 * 4 = 640 inputs. That is a multiple of 16, as pack_blocked needs; 161 * 4 = 644 would
// not be.
inline constexpr int kBins = 161;
inline constexpr int kHidden = 256;
inline constexpr int kConvOut = 4;
inline constexpr int kConvLen = 160;
// Outputs are int16 in steps of 2^-(15 - kQ) = 1/2048, so the literal 2048.0 factors in Reference
// have to change together with this value.
inline constexpr int kQ = 4;  // qscale of the convolution and LSTM outputs
inline constexpr int kLstmShift = 3;

// frames * feats is the number of convolution input channels per bin: 1, 3 and 9 for the three
// rows of kSpecs. fc_shift and kLstmShift set the weight scale, a stored weight w standing for w /
// 2^(7 - shift).
struct ModelSpec {
  int type;
  int mics, frames, feats, kernel, pad, fc_shift, delay;
  // Worked for type 101: convolution 128 + 32, first LSTM layer 922624, three further layers of
  // 529408, dense weights 41216 and dense bias 672, together 2552896. TestModel::blob takes the
  // size from the area it has built and not from this field.
  uint32_t size;  // bytes of the weights area
};
inline constexpr ModelSpec kSpecs[] = {
    {101, 1, 1, 1, 7, 3, 5, 0, 2552896},
    {102, 1, 3, 1, 3, 1, 3, 1, 2552928},
    {103, 2, 3, 3, 3, 1, 5, 1, 2558368},
};
inline const ModelSpec& spec_of(int type) {
  for (const auto& s : kSpecs)
    if (s.type == type) return s;
  // An unknown type gets the row of type 101, so the type in the returned spec can differ from the
  // one asked for.
  return kSpecs[0];
}

// Row-major int8 matrix stored in blocks of 8 rows: per block and run of 16
// inputs the 16 weights of each of the 8 rows; remaining rows contiguous.
inline std::vector<int8_t> pack_blocked(const std::vector<int8_t>& w, int rows, int in) {
  // Columns beyond the last full run of 16 are dropped, so `in` must be a multiple of 16; the
  // callers pass 640 and 256.
  const int runs = in / 16;
  std::vector<int8_t> out;
  int r = 0;
  for (; r + 8 <= rows; r += 8)
    for (int k = 0; k < runs; ++k)
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 16; ++i) out.push_back(w[size_t(r + j) * size_t(in) + size_t(k * 16 + i)]);
  // The LSTM matrices have 1024 rows and end exactly on a block. The dense matrix has 161, which
  // leaves row 160 to be written here.
  for (; r < rows; ++r)
    for (int i = 0; i < runs * 16; ++i) out.push_back(w[size_t(r) * size_t(in) + size_t(i)]);
  return out;
}

// The 4H rows are four groups of H: input gate, candidate, forget gate, output gate.
// Reference::step relies on this order when it splits z. bias has one value per row, mix one per
// cell.
struct LstmWeights {
  int in = 0;
  std::vector<int8_t> w, u;  // row-major 4H x in, 4H x H
  std::vector<float> bias, mix;
};

struct TestModel {
  ModelSpec spec{};
  // Eight floats per bin: 2 beams * 2 microphones * (re, im). Empty for the one-microphone types,
  // where blob leaves the block out altogether.
  std::vector<float> beams;  // [bin][beam][mic] complex
  std::vector<float> conv_w, conv_b;
  LstmWeights lstm[4];
  std::vector<int8_t> fc_w;  // 161 x 256 row-major
  std::vector<float> fc_b;

  // Header and weights area: each block at the next 32-byte boundary.
  std::vector<uint8_t> blob(uint32_t version = 0x10203) const {
    std::vector<uint8_t> area;
    auto put = [&](const void* p, size_t n) {
      // Padding goes in before a block and not after it: 112 bytes of conv_w put conv_b at offset
      // 128. Offsets count from the start of the area, not from the start of the file, where the
      // 16-byte header comes first.
      area.resize((area.size() + 31) / 32 * 32, 0);
      const auto* b = static_cast<const uint8_t*>(p);
      area.insert(area.end(), b, b + n);
    };
    auto put_vec = [&](const auto& v) { put(v.data(), v.size() * sizeof(v[0])); };
    if (spec.mics == 2) put_vec(beams);
    put_vec(conv_w);
    put_vec(conv_b);
    // No block carries a tag or a length, so the order of the put_vec calls is the layout itself.
    for (const auto& l : lstm) {
      put_vec(pack_blocked(l.w, 4 * kHidden, l.in));
      put_vec(pack_blocked(l.u, 4 * kHidden, kHidden));
      put_vec(l.bias);
      put_vec(l.mix);
    }
    put_vec(pack_blocked(fc_w, kBins, kHidden));
    put_vec(fc_b);
    // Pads the last block as well, so the size written in the header is a multiple of 32.
    area.resize((area.size() + 31) / 32 * 32, 0);
    std::vector<uint8_t> out(16 + area.size());
    const uint32_t head[3] = {uint32_t(spec.type), version, uint32_t(area.size())};
    std::memcpy(out.data(), "ZMBT", 4);
    std::memcpy(out.data() + 4, head, sizeof head);
    std::memcpy(out.data() + 16, area.data(), area.size());
    return out;
  }
};

// One generator feeds the draws in sequence, so a given seed repeats the same model, and adding or
// moving a draw changes the numbers of those after it.
inline TestModel random_model(int type, unsigned seed) {
  std::mt19937 rng(seed);
  auto uni = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  auto floats = [&](size_t n, float lo, float hi) {
    std::vector<float> v(n);
    for (auto& x : v) x = uni(lo, hi);
    return v;
  };
  auto ints = [&](size_t n, int lim) {
    std::vector<int8_t> v(n);
    for (auto& x : v) x = int8_t(std::uniform_int_distribution<int>(-lim, lim)(rng));
    return v;
  };
  TestModel m;
  m.spec = spec_of(type);
  const int cin = m.spec.frames * m.spec.feats;
  if (m.spec.mics == 2) m.beams = floats(size_t(kBins) * 8, -1.0f, 1.0f);
  m.conv_w = floats(size_t(m.spec.kernel * cin * kConvOut), -0.06f, 0.06f);
  m.conv_b = floats(kConvOut, -0.2f, 0.2f);
  for (int l = 0; l < 4; ++l) {
    LstmWeights& w = m.lstm[l];
    w.in = l == 0 ? kConvLen * kConvOut : kHidden;
    w.w = ints(size_t(4 * kHidden) * size_t(w.in), 5);
    w.u = ints(size_t(4 * kHidden) * kHidden, 5);
    w.bias = floats(4 * kHidden, -0.5f, 0.5f);
    w.mix = floats(kHidden, 0.0f, 1.0f);
  }
  // Real dense weights within +-0.5 whatever the shift.
  m.fc_w = ints(size_t(kBins) * kHidden, 1 << (6 - m.spec.fc_shift));
  m.fc_b = floats(kBins, -0.5f, 0.5f);
  return m;
}

// Complex spectrum of 161 bins with magnitudes spread over e^-4 .. e^3.
inline std::vector<float> random_spectrum(std::mt19937& rng) {
  std::uniform_real_distribution<float> logmag(-4.0f, 3.0f), phase(-3.14159f, 3.14159f);
  std::vector<float> x(2 * kBins);
  for (int b = 0; b < kBins; ++b) {
    const float m = std::exp(logmag(rng)), p = phase(rng);
    x[2 * size_t(b)] = m * std::cos(p);
    x[2 * size_t(b) + 1] = m * std::sin(p);
  }
  return x;
}

inline int16_t round_s16(double v) {
  // Clamping comes before the cast because converting an out-of-range double to int16_t is
  // undefined. With the default rounding mode ties go to even, so 2.5 becomes 2.
  return int16_t(std::clamp(std::nearbyint(v), -32768.0, 32767.0));
}

// The networks written out plainly: double-precision sums, the runner's
// activation tables, int16 hand-over between layers.
class Reference {
 public:
  explicit Reference(const TestModel& m)
      : m_(m), hist_(size_t(kBins) * size_t(m.spec.frames * m.spec.feats), 0.0f) {
    for (auto& c : cell_) c.assign(kHidden, 0.0f);
    for (auto& h : h_) h.assign(kHidden, 0);
  }

  // Gains of one frame; ones before the model's delay.
  std::vector<float> step(const float* x0, const float* x1) {
    const ModelSpec& s = m_.spec;
    const int F = s.feats, rec = s.frames * F;
    for (int b = 0; b < kBins; ++b) {
      float* r = &hist_[size_t(b) * size_t(rec)];
      // Each bin holds its frames oldest first. With 3 frames of 3 features the oldest three
      // values move to the end and are overwritten there; with a single frame the rotation changes
      // nothing.
      std::rotate(r, r + F, r + rec);
      float* newest = r + rec - F;
      newest[0] = feature(x0[2 * b], x0[2 * b + 1]);
      // Runs only for feats above 1, so x1 is not read for types 101 and 102.
      for (int beam = 0; beam < F - 1; ++beam) {
        const float* w = &m_.beams[size_t(b) * 8 + size_t(beam) * 4];
        // conj(w0) x0 + conj(w1) x1
        const struct {
          float re, im;
        } y = {
            w[0] * x0[2 * b] + w[1] * x0[2 * b + 1] + w[2] * x1[2 * b] + w[3] * x1[2 * b + 1],
            w[0] * x0[2 * b + 1] - w[1] * x0[2 * b] + w[2] * x1[2 * b + 1] - w[3] * x1[2 * b]};
        newest[1 + beam] = feature(y.re, y.im);
      }
    }
    // The history is already updated here, so a delayed first frame still counts as context for
    // the next one, while the LSTM state stays untouched.
    if (frame_++ < s.delay) return std::vector<float>(kBins, 1.0f);

    std::vector<int16_t> x(size_t(kConvLen) * kConvOut);
    for (int t = 0; t < kConvLen; ++t)
      for (int co = 0; co < kConvOut; ++co) {
        double acc = m_.conv_b[size_t(co)];
        for (int k = 0; k < s.kernel; ++k) {
          const int p = t - s.pad + k;
          // Skipping positions outside the spectrum amounts to zero padding.
          if (p < 0 || p >= kBins) continue;
          for (int ci = 0; ci < rec; ++ci)
            acc += double(m_.conv_w[size_t((k * rec + ci) * kConvOut + co)]) * hist_[size_t(p * rec + ci)];
        }
        x[size_t(t * kConvOut + co)] = round_s16(std::clamp(acc, -1.0, 1.0) * 2048.0);
      }
    for (int l = 0; l < 4; ++l) {
      const LstmWeights& w = m_.lstm[l];
      std::vector<float> z(4 * kHidden);
      // All rows are summed before the cell loop overwrites h_[l], so the recurrent term uses the
      // previous frame's output. The scale is 2^-(22 - 3 - 4) = 2^-15.
      for (int r = 0; r < 4 * kHidden; ++r) {
        z[size_t(r)] = float(dot(&w.w[size_t(r) * size_t(w.in)], x.data(), w.in)) *
                           std::ldexp(1.0f, -(22 - kLstmShift - kQ)) +
                       w.bias[size_t(r)];
        z[size_t(r)] += float(dot(&w.u[size_t(r) * kHidden], h_[l].data(), kHidden)) *
                        std::ldexp(1.0f, -(22 - kLstmShift - kQ));
      }
      for (int j = 0; j < kHidden; ++j) {
        const float i = sig(z[size_t(j)]), g = tnh(z[size_t(kHidden + j)]);
        const float f = sig(z[size_t(2 * kHidden + j)]), o = sig(z[size_t(3 * kHidden + j)]);
        const float a = w.mix[size_t(j)];
        float& c = cell_[l][size_t(j)];
        // The mix value weighs old against new state: 0 keeps just i * g, 1 keeps just f * c.
        c = (1.0f - a) * (i * g) + a * (f * c);
        h_[l][size_t(j)] = round_s16(double(o * tnh(c)) * 2048.0);
      }
      x = h_[l];
    }
    std::vector<float> gains(kBins);
    for (int r = 0; r < kBins; ++r) {
      gains[size_t(r)] = sig(float(dot(&m_.fc_w[size_t(r) * kHidden], x.data(), kHidden)) *
                                 std::ldexp(1.0f, -(22 - s.fc_shift - kQ)) +
                             m_.fc_b[size_t(r)]);
    }
    return gains;
  }

 private:
  static float feature(float re, float im) {
    // The small addend keeps the logarithm finite at zero; silence would give about -9.2 and is
    // raised to -6.
    return std::max(std::log(std::sqrt(re * re + im * im) + 0.0001f), -6.0f);
  }
  static int64_t dot(const int8_t* w, const int16_t* x, int n) {
    int64_t s = 0;
    for (int i = 0; i < n; ++i) s += int64_t(w[i]) * x[i];
    return s;
  }
  static float sig(float v) { return qk::fwk::table_sigmoid(v); }
  static float tnh(float v) { return qk::fwk::table_tanh(v); }

  // Held by reference, so the model must outlive the Reference.
  const TestModel& m_;
  std::vector<float> hist_;
  std::vector<float> cell_[4];
  std::vector<int16_t> h_[4];
  int frame_ = 0;
};

}  // namespace fwktest
