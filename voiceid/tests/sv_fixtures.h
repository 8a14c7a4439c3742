// Parameter files of the CPU network with a fixed seed, and the network
// written out as its formulas (direct convolutions, double sums).
#pragma once
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sv_model.h"
#include "test_root.h"

namespace svtest {

using qkvid::SvParams;

// Width 159 down to 5 in ten layers: even layers kernel 3, width padding 1,
// stride 2; odd layers kernel 1.
inline const int kTable[10][8] = {
    {159, 80, 64, 64, 3, 2, 1, 0}, {80, 80, 64, 64, 1, 1, 0, 0}, {80, 40, 64, 64, 3, 2, 1, 0},
    {40, 40, 64, 64, 1, 1, 0, 0},  {40, 20, 64, 64, 3, 2, 1, 0}, {20, 20, 64, 64, 1, 1, 0, 0},
    {20, 10, 64, 64, 3, 2, 1, 0},  {10, 10, 64, 64, 1, 1, 0, 0}, {10, 5, 64, 64, 3, 2, 1, 0},
    {5, 5, 64, 32, 1, 1, 0, 0}};

// The block of a fixed seed: every array uniform in +-1/sqrt(fan-in), the
// window square-root Hann.
inline std::vector<float> make_block(uint32_t seed, const int table[10][8] = kTable) {
  // Starts at zero, so a slot that no fill reaches stays 0. The fills share one generator, so
  // their order and lengths matter: moving or resizing one changes the values drawn after it for
  // the same seed.
  std::vector<float> b(qkvid::kSvParamFloats, 0.0f);
  std::mt19937 rng(seed);
  auto fill = [&](size_t off, size_t n, float fan_in) {
    std::uniform_real_distribution<float> d(-1.0f / std::sqrt(fan_in), 1.0f / std::sqrt(fan_in));
    for (size_t i = 0; i < n; ++i) b[off + i] = d(rng);
  };
  for (int i = 0; i < 320; ++i) b[i] = float(std::sqrt(0.5 - 0.5 * std::cos(2 * M_PI * i / 319.0)));
  fill(320, 576 + 64, 9);
  // The 80 table integers go in as raw bits, over float slots 960 to 1039, behind the window (320)
  // and the first convolution (576 weights, 64 biases). Assigning them as floats would store other
  // bits.
  std::memcpy(&b[960], table, 320);
  // A pair is a kernel-3 layer with 3*3*64*64 = 36864 weights and 64 biases, then, at 36928, a
  // kernel-1 layer with 4096 weights and 64 biases.
  for (int i = 0; i < 4; ++i) {
    fill(qkvid::svoff::pair(i), 36864 + 64, 576);
    fill(qkvid::svoff::pair(i) + 36928, 4096 + 64, 64);
  }
  fill(qkvid::svoff::kL8W, 36864 + 64, 576);
  fill(qkvid::svoff::kL9W, 2048 + 32, 64);
  // Each count spans two GRUs, forward and backward: 480*160 input weights, 480*160 recurrent
  // weights and 2*480 biases make 154560, and with 320 inputs 231360.
  fill(qkvid::svoff::kGru1F, 2 * 154560, 160);
  fill(qkvid::svoff::kGru2F, 2 * 231360, 320);
  fill(qkvid::svoff::att(0), 4 * 25920, 160);
  fill(qkvid::svoff::kD1W, 1310720 + 1024, 1280);
  fill(qkvid::svoff::kD2W, 524288 + 512, 1024);
  return b;
}

inline void write_block(const std::string& path, const std::vector<float>& b, size_t cut = 0) {
  std::string bytes(reinterpret_cast<const char*>(b.data()), b.size() * 4);
  // cut is in bytes and must not exceed the block's size, or the unsigned subtraction wraps.
  bytes.resize(bytes.size() - cut);
  qktest::write_file(path, bytes);
}

inline std::unique_ptr<SvParams> to_params(const std::vector<float>& b, int norm_type) {
  auto p = std::make_unique<SvParams>();
  std::memcpy(p->data, b.data(), qkvid::kSvParamBytes);
  p->norm_type = norm_type;
  return p;
}

using Mat = std::vector<float>;  // [T][W][C]

inline float elu(double x) { return float(x < 0 ? std::exp(x) - 1.0 : x); }

// Direct convolution: one zero row before and after in time when padded,
// p zero columns each side.
inline Mat conv(const Mat& x, int T, int W, int C, bool pad, int p, int k, int s, int OC, const float* w,
                const float* bias, int OW) {
  Mat y(size_t(T) * OW * OC);
  for (int t = 0; t < T; ++t)
    for (int o = 0; o < OW; ++o)
      for (int oc = 0; oc < OC; ++oc) {
        double acc = bias[oc];
        for (int a = 0; a < k; ++a)
          for (int f = 0; f < k; ++f) {
            const int tt = pad ? t + a - 1 : t + a;
            const int ww = o * s + f - (pad ? p : 0);
            // Skipping a position equals adding a zero sample. From 159 columns to 80 with stride
            // 2 and padding 1, o = 79 reads columns 157, 158 and 159, and the last is skipped.
            if (tt < 0 || tt >= T || ww < 0 || ww >= W) continue;
            for (int c = 0; c < C; ++c)
              acc += double(x[(size_t(tt) * W + ww) * C + c]) * w[size_t((a * k + f) * C + c) * OC + oc];
          }
        y[(size_t(t) * OW + o) * OC + oc] = float(acc);
      }
  return y;
}

// One GRU direction with 160 units. p points into the caller's block, which must outlive it. h
// carries over between steps, so the order of the calls sets the time direction.
struct RefGru {
  const float* p;
  int in;
  std::vector<float> h = std::vector<float>(160, 0.0f);
  std::vector<float> step(const float* x) {
    const float* wih = p;
    const float* whh = p + 480 * in;
    const float* bih = whh + 480 * 160;
    const float* bhh = bih + 480;
    double gx[480], gh[480];
    // All 480 sums, 160 each for reset gate, update gate and candidate, are finished from the old
    // h before the next loop overwrites it.
    for (int r = 0; r < 480; ++r) {
      gx[r] = bih[r];
      gh[r] = bhh[r];
      for (int c = 0; c < in; ++c) gx[r] += double(wih[size_t(r) * in + c]) * x[c];
      for (int c = 0; c < 160; ++c) gh[r] += double(whh[size_t(r) * 160 + c]) * h[c];
    }
    for (int j = 0; j < 160; ++j) {
      double r = 1 / (1 + std::exp(-(gx[j] + gh[j])));
      double z = 1 / (1 + std::exp(-(gx[160 + j] + gh[160 + j])));
      // The reset gate scales the finished recurrent sum, bias included, not the state before the
      // product. In the next line an update gate near 1 keeps the old state.
      double n = std::tanh(gx[320 + j] + r * gh[320 + j]);
      h[j] = float((1 - z) * n + z * h[j]);
    }
    return h;
  }
};

// Attention pooling over time: each frame gets a score v . tanh(x W + b) / tau, and the softmax of
// the scores weights the average of the frames. A larger tau flattens it: raw scores 10 and 0 give
// weights near 1 and 0 at tau 1, but 0.73 and 0.27 at tau 10.
inline std::vector<float> pool(const Mat& x, int T, double tau, const float* W) {
  const float* b = W + 25600;
  const float* v = b + 160;
  std::vector<double> e(T);
  double mx = -1e300;
  for (int i = 0; i < T; ++i) {
    double s = 0;
    for (int j = 0; j < 160; ++j) {
      double u = b[j];
      for (int c = 0; c < 160; ++c) u += double(x[size_t(i) * 160 + c]) * W[size_t(c) * 160 + j];
      s += v[j] * std::tanh(u);
    }
    e[i] = s / tau;
    mx = std::max(mx, e[i]);
  }
  double sum = 0;
  // With the maximum subtracted the largest term is exp(0) = 1, so nothing overflows and the sum
  // is at least 1. The exponentials replace the scores in e.
  for (double& a : e) sum += (a = std::exp(a - mx));
  std::vector<float> out(160, 0.0f);
  for (int j = 0; j < 160; ++j) {
    double s = 0;
    for (int i = 0; i < T; ++i) s += e[i] / sum * x[size_t(i) * 160 + j];
    out[j] = float(s);
  }
  return out;
}

// The whole network on T frames of 161 features.
inline std::vector<float> reference(const std::vector<float>& P, const std::vector<float>& feat, int T,
                                    int norm_type) {
  using namespace qkvid::svoff;
  std::vector<float> z(1280, 0.0f);
  if (T > 0) {
    Mat a = conv(feat, T, 161, 1, true, 0, 3, 1, 64, &P[kConv0W], &P[kConv0B], 159);
    int W = 159;
    for (int i = 0; i < 10; ++i) {
      // The layer shapes come from kTable, not from the table stored in P, so the result fits only
      // blocks made with the default table.
      const int* L = kTable[i];
      const float *w, *b;
      if (i < 8) {
        w = &P[pair(i / 2) + (i % 2 ? 36928 : 0)];
        b = &P[pair(i / 2) + (i % 2 ? 41024 : 36864)];
      } else if (i == 8) {
        w = &P[kL8W], b = &P[kL8B];
      } else {
        w = &P[kL9W], b = &P[kL9B];
      }
      a = conv(a, T, W, 64, i % 2 == 0, L[6], L[4], L[5], L[3], w, b, L[1]);
      for (float& v : a) v = elu(v);
      W = L[1];
    }
    // The last layer leaves 5 columns of 32 channels, which flattened are the 160 inputs per
    // frame.
    RefGru f1{&P[kGru1F], 160}, b1{&P[kGru1B], 160}, f2{&P[kGru2F], 320}, b2{&P[kGru2B], 320};
    Mat g1(size_t(T) * 320), fw(size_t(T) * 160), bw(size_t(T) * 160);
    for (int t = 0; t < T; ++t) {
      auto h = f1.step(&a[size_t(t) * 160]);
      std::copy(h.begin(), h.end(), g1.begin() + size_t(t) * 320);
    }
    // Runs from the last frame back but stores at t, so both halves of a g1 row belong to the same
    // frame.
    for (int t = T - 1; t >= 0; --t) {
      auto h = b1.step(&a[size_t(t) * 160]);
      std::copy(h.begin(), h.end(), g1.begin() + size_t(t) * 320 + 160);
    }
    for (int t = 0; t < T; ++t) {
      auto h = f2.step(&g1[size_t(t) * 320]);
      std::copy(h.begin(), h.end(), fw.begin() + size_t(t) * 160);
    }
    for (int t = T - 1; t >= 0; --t) {
      auto h = b2.step(&g1[size_t(t) * 320]);
      std::copy(h.begin(), h.end(), bw.begin() + size_t(t) * 160);
    }
    std::vector<float> pooled(1280);
    const double taus[4] = {1, 1, 10, 10};
    for (int h = 0; h < 4; ++h) {
      auto pf = pool(fw, T, taus[h], &P[att(h)]);
      auto pb = pool(bw, T, taus[h], &P[att(h)]);
      std::copy(pf.begin(), pf.end(), pooled.begin() + 160 * h);
      std::copy(pb.begin(), pb.end(), pooled.begin() + 640 + 160 * h);
    }
    // Interleaves the directions value by value: z[0] is forward unit 0 of head 0, z[1] its
    // backward counterpart.
    for (int m = 0; m < 640; ++m) {
      z[2 * m] = pooled[m];
      z[2 * m + 1] = pooled[640 + m];
    }
  }
  std::vector<float> y(1024), e(512);
  for (int j = 0; j < 1024; ++j) {
    double s = P[kD1B + j];
    for (int i = 0; i < 1280; ++i) s += double(z[i]) * P[kD1W + size_t(i) * 1024 + j];
    y[j] = elu(s);
  }
  for (int j = 0; j < 512; ++j) {
    double s = P[kD2B + j];
    for (int i = 0; i < 1024; ++i) s += double(y[i]) * P[kD2W + size_t(i) * 512 + j];
    e[j] = float(s);
  }
  if (norm_type == 2) {
    double s = 0;
    for (float v : e) s += double(v) * v;
    for (float& v : e) v = float(v / (std::sqrt(s) + 1e-7));
  }
  return e;
}

}  // namespace svtest
