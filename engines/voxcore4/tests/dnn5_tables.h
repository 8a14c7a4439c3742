// Seeded weight tables for the type-5 DNN mask network, swapped in through
// the state's table reference; with a final shift they pin the mask.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "qk_dnn_ns5.h"

namespace qk::vc4test {

constexpr int kEncW[7] = {129, 65, 33, 17, 9, 5, 3};
constexpr int kEncC[7] = {8, 8, 12, 12, 12, 16, 16};
constexpr int kDecW[8] = {3, 5, 9, 17, 33, 65, 129, 257};
constexpr int kDecC[8] = {16, 16, 12, 12, 12, 8, 8, 1};
constexpr int kUnits = 48;

// A full table set drawn from a seed. final_shift, when set, replaces the
// last layer's weights by zeros and its shift by the value, which pins the
// mask at sigmoid(final_shift).
struct SeededTables5 {
  std::vector<float> in_w, in_b, enc_w[6], enc_scale[6], enc_shift[6];
  std::vector<float> lstm_in[2], lstm_rec[2], lstm_b[2];
  std::vector<float> dec_w[7], dec_scale[7], dec_shift[7];
  qk::dnn::Dnn5Tables t{};

  explicit SeededTables5(unsigned seed, const float* final_shift = nullptr) {
    std::mt19937 rng(seed);
    auto fill = [&](std::vector<float>& v, size_t n, float lo, float hi) {
      std::uniform_real_distribution<float> u(lo, hi);
      v.resize(n);
      for (float& x : v) x = u(rng);
    };
    fill(in_w, 15 * 8, -0.3f, 0.3f);
    fill(in_b, 129 * 8, -0.1f, 0.1f);
    for (int a = 0; a < 6; ++a) {
      const size_t out = size_t(kEncW[a + 1]) * kEncC[a + 1];
      const float r = 1.5f / std::sqrt(3.0f * kEncC[a]);
      fill(enc_w[a], 3 * kEncC[a] * kEncC[a + 1], -r, r);
      fill(enc_scale[a], out, 0.5f, 1.5f);
      fill(enc_shift[a], out, -0.2f, 0.2f);
    }
    for (int l = 0; l < 2; ++l) {
      fill(lstm_in[l], 192 * 48, -0.25f, 0.25f);
      fill(lstm_rec[l], 192 * 48, -0.25f, 0.25f);
      fill(lstm_b[l], 192, -0.1f, 0.1f);
    }
    for (int i = 0; i < 7; ++i) {
      const size_t out = size_t(kDecW[i + 1]) * kDecC[i + 1];
      const float r = 1.5f / std::sqrt(6.0f * kDecC[i]);
      fill(dec_w[i], 6 * kDecC[i] * kDecC[i + 1], -r, r);
      fill(dec_scale[i], out, 0.5f, 1.5f);
      fill(dec_shift[i], out, -0.2f, 0.2f);
    }
    if (final_shift != nullptr) {
      std::fill(dec_w[6].begin(), dec_w[6].end(), 0.0f);
      std::fill(dec_shift[6].begin(), dec_shift[6].end(), *final_shift);
    }
    t.in_w = in_w.data();
    t.in_b = in_b.data();
    for (int a = 0; a < 6; ++a) {
      t.enc_w[a] = enc_w[a].data();
      t.enc_scale[a] = enc_scale[a].data();
      t.enc_shift[a] = enc_shift[a].data();
    }
    for (int i = 0; i < 7; ++i) {
      t.dec_w[i] = dec_w[i].data();
      t.dec_scale[i] = dec_scale[i].data();
      t.dec_shift[i] = dec_shift[i].data();
    }
    for (int l = 0; l < 2; ++l) {
      t.lstm_w_in[l] = lstm_in[l].data();
      t.lstm_w_rec[l] = lstm_rec[l].data();
      t.lstm_b[l] = lstm_b[l].data();
    }
  }
};

}  // namespace qk::vc4test
