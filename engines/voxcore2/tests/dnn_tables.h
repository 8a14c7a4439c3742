// Seeded weight tables for the type-2 DNN mask network, swapped in through
// the state's table reference; with a final shift they pin the mask.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "qk_dnn_ns2.h"

namespace qk::vc2test {

using qk::dnn::Dnn2Tables;

constexpr int kLayers = 6;
constexpr int kEncW[7] = {161, 81, 41, 21, 11, 5, 2};
constexpr int kEncC[7] = {8, 8, 8, 16, 16, 16, 32};
// Stride 2, three taps: output i reads inputs 2i - pad to 2i - pad + 2. With pad 1, width 161
// gives 81; with pad 0, 11 gives 5 and 5 gives 2.
constexpr int kEncPad[6] = {1, 1, 1, 1, 0, 0};
constexpr int kDecW[7] = {2, 5, 11, 21, 41, 81, 161};
constexpr int kDecC[7] = {32, 16, 16, 16, 8, 8, 1};
// Input p lands at start + 2p in a zeroed buffer two longer than the output, and output j reads j
// to j + 2. For 2 to 5 the inputs sit at 2 and 4 of 7.
constexpr int kDecStart[6] = {2, 2, 1, 1, 1, 1};
constexpr int kUnits = 64;

// A full table set drawn from a seed. final_shift, when set, replaces the
// last layer's weights by zeros and its shift by the value, which pins the
// mask at sigmoid(final_shift).
struct SeededTables {
  // These vectors own the weights and t only points into them, so the object must outlive every
  // state that uses t.
  std::vector<float> in_w, in_b, enc_w[6], enc_b[6], enc_scale[6], enc_shift[6];
  std::vector<float> lstm_in[2], lstm_rec[2], lstm_b[2];
  std::vector<float> dec_w[6], dec_b[6], dec_scale[6], dec_shift[6];
  Dnn2Tables t{};

  explicit SeededTables(unsigned seed, const float* final_shift = nullptr) {
    std::mt19937 rng(seed);
    auto fill = [&](std::vector<float>& v, size_t n, float lo, float hi) {
      std::uniform_real_distribution<float> u(lo, hi);
      v.resize(n);
      for (float& x : v) x = u(rng);
    };
    fill(in_w, 7 * 8, -0.4f, 0.4f);
    fill(in_b, 161 * 8, -0.1f, 0.1f);
    for (int a = 0; a < kLayers; ++a) {
      const size_t out = size_t(kEncW[a + 1]) * kEncC[a + 1];
      // Bound scaled by fan-in, so a sum over many inputs neither dies out nor blows up: 8
      // channels give 1.5 / sqrt(24), about 0.31.
      const float r = 1.5f / std::sqrt(3.0f * kEncC[a]);
      fill(enc_w[a], 3 * kEncC[a] * kEncC[a + 1], -r, r);
      fill(enc_b[a], out, -0.1f, 0.1f);
      fill(enc_scale[a], out, 0.5f, 1.5f);
      fill(enc_shift[a], out, -0.2f, 0.2f);
    }
    for (int l = 0; l < 2; ++l) {
      // 256 rows are four gates of 64 units: input, candidate, forget, output.
      fill(lstm_in[l], 256 * 64, -0.2f, 0.2f);
      fill(lstm_rec[l], 256 * 64, -0.2f, 0.2f);
      fill(lstm_b[l], 256, -0.1f, 0.1f);
    }
    for (int i = 0; i < kLayers; ++i) {
      const size_t out = size_t(kDecW[i + 1]) * kDecC[i + 1];
      const float r = 1.5f / std::sqrt(6.0f * kDecC[i]);
      // Three taps times twice the channels, because the encoder's skip output is joined to the
      // input.
      fill(dec_w[i], 6 * kDecC[i] * kDecC[i + 1], -r, r);
      fill(dec_b[i], out, -0.1f, 0.1f);
      fill(dec_scale[i], out, 0.5f, 1.5f);
      fill(dec_shift[i], out, -0.2f, 0.2f);
    }
    // Done after all draws, so the other tables match those of the same seed without a shift. The
    // random scale stays, as it multiplies zero.
    if (final_shift != nullptr) {
      std::fill(dec_w[5].begin(), dec_w[5].end(), 0.0f);
      std::fill(dec_b[5].begin(), dec_b[5].end(), 0.0f);
      std::fill(dec_shift[5].begin(), dec_shift[5].end(), *final_shift);
    }
    // Pointers are taken last, since resizing a vector would invalidate them.
    t.in_w = in_w.data();
    t.in_b = in_b.data();
    for (int a = 0; a < kLayers; ++a) {
      t.enc_w[a] = enc_w[a].data();
      t.enc_b[a] = enc_b[a].data();
      t.enc_scale[a] = enc_scale[a].data();
      t.enc_shift[a] = enc_shift[a].data();
      t.dec_w[a] = dec_w[a].data();
      t.dec_b[a] = dec_b[a].data();
      t.dec_scale[a] = dec_scale[a].data();
      t.dec_shift[a] = dec_shift[a].data();
    }
    for (int l = 0; l < 2; ++l) {
      t.lstm_w_in[l] = lstm_in[l].data();
      t.lstm_w_rec[l] = lstm_rec[l].data();
      t.lstm_b[l] = lstm_b[l].data();
    }
  }
};

}  // namespace qk::vc2test
