// Scalar reference of the plain-layout kernels: the same lanes, the same
// accumulation order and the same final sums as the vector kernels.
#include <cmath>
#include <cstring>

#include "kernels_common.h"

namespace znn::ref {
namespace {

// One input chunk of 16 values, zero-padded past `valid`.
struct Chunk16 {
  // Cleared before the constructor body runs, so whatever the copy leaves out reads as zero.
  int16_t v[kChunkS16] = {};
  Chunk16(const int16_t* p, int valid) {
    // `valid` may exceed 16 or be zero or less: a row of 40 passes 40, 24 and 8, which copy 16, 16
    // and 8 values.
    if (valid > 0) std::memcpy(v, p, size_t(valid < kChunkS16 ? valid : kChunkS16) * sizeof(int16_t));
  }
};

// Eight float lanes that mirror one vector accumulator: lane i takes input values 2i and 2i + 1.
// Rounding after each pair sum is what keeps the scalar result in step, so the lanes must not be
// merged early.
struct LanesS16 {
  float l[8] = {};
  void add(const int16_t* x, const int16_t* w) {
    for (int i = 0; i < 8; ++i) l[i] += pair_sum(x[2 * i], w[2 * i], x[2 * i + 1], w[2 * i + 1]);
  }
};

// Dot product of one output over a sequence of input chunks: chunk i of tap t
// starts at x + t*tap_stride + 16*i, and holds min(16, row_len - 16*i) values.
float dot_s16(const int16_t* x, int taps, int tap_stride, int row_len, int chunks_per_tap,
              const int16_t* w, int n_out, int j) {
  LanesS16 acc;
  // The weight layout knows no taps; it sees one run of chunks per output. With 2 chunks per tap,
  // tap 2, chunk 1 is chunk 5 of that run.
  const int chunks = taps * chunks_per_tap;
  for (int t = 0; t < taps; ++t) {
    for (int k = 0; k < chunks_per_tap; ++k) {
      Chunk16 in(x + ptrdiff_t(t) * tap_stride + k * kChunkS16, row_len - k * kChunkS16);
      acc.add(in.v, w + interleaved_offset(n_out, chunks, kChunkS16, j, t * chunks_per_tap + k));
    }
  }
  // The lanes are joined once, after the last tap, in the fixed order of lane_sum().
  return lane_sum(acc.l);
}

}  // namespace

void f32_fc_s16(const int16_t* x, const int16_t* w, const float* bias, float* out, int n_in,
                int n_out, int rows, float scale) {
  // Rounded up, with the short last chunk padded by Chunk16.
  const int chunks = (n_in + kChunkS16 - 1) / kChunkS16;
  for (int r = 0; r < rows; ++r) {
    for (int j = 0; j < n_out; ++j) {
      // A plain row is a single tap, so the tap stride of 0 is not used.
      float s = dot_s16(x + size_t(r) * n_in, 1, 0, n_in, chunks, w, n_out, j);
      out[size_t(r) * n_out + j] = s * scale + bias[j];
    }
  }
}

void f32_conv1_s16(const int16_t* x, const int16_t* w, const float* bias, float* out, int len,
                   int step, int n_out, int rows, float scale) {
  const int chunks = len / kChunkS16;
  for (int r = 0; r < rows; ++r) {
    for (int j = 0; j < n_out; ++j) {
      // The row length is given as whole chunks, so no padding occurs and values of the window
      // past them are left out.
      float s = dot_s16(x + ptrdiff_t(r) * step, 1, 0, chunks * kChunkS16, chunks, w, n_out, j);
      out[size_t(r) * n_out + j] = s * scale + bias[j];
    }
  }
}

void f32_tcn_s16(const int16_t* x, const int16_t* w, const float* bias, float* out, int taps,
                 int tap_stride, int n_in, int n_out, float scale) {
  const int chunks = (n_in + kChunkS16 - 1) / kChunkS16;
  const int fours = n_out / kOutGroup * kOutGroup;
  for (int j = 0; j < fours; ++j) {
    // Passing `fours` instead of n_out gives the same offsets, since for j below `fours` the
    // layout depends on neither the pair nor the single row. Outputs from `fours` on are not
    // written.
    float s = dot_s16(x, taps, tap_stride, n_in, chunks, w, fours, j);
    out[j] = s * scale + bias[j];
  }
}

void f32_cnn2_s16(const int16_t* x, const int16_t* w, const float* bias, float* out, int tap_len,
                  int taps, int pos_stride, int tap_stride, int n_out, int positions,
                  float scale) {
  const int chunks = tap_len / kChunkS16;
  for (int p = 0; p < positions; ++p) {
    for (int j = 0; j < n_out; ++j) {
      // Positions move the start of the window and taps step within it. The weights are the same
      // for each position.
      float s = dot_s16(x + ptrdiff_t(p) * pos_stride, taps, tap_stride, chunks * kChunkS16, chunks,
                        w, n_out, j);
      out[size_t(p) * n_out + j] = s * scale + bias[j];
    }
  }
}

void f32_cnn2h_s16(const int16_t* x, const int16_t* w, const float* bias, float* out,
                   int taps_in, int taps_out, int pos_stride, int tap_stride, int channels,
                   int positions, float scale) {
  for (int p = 0; p < positions; ++p) {
    // Rewound for each position, then read strictly forward through blocks, outer taps and inner
    // taps.
    const int16_t* wp = w;
    for (int c0 = 0; c0 < channels; c0 += kChunkS16) {
      const int valid = channels - c0 < kChunkS16 ? channels - c0 : kChunkS16;
      float acc[kChunkS16] = {};
      for (int a = 0; a < taps_out; ++a) {
        for (int b = 0; b < taps_in; ++b) {
          Chunk16 in(x + ptrdiff_t(p) * pos_stride + ptrdiff_t(a) * tap_stride + size_t(b) * channels + c0,
                     valid);
          // Runs over all 16 lanes even in a partial block. The zero-padded inputs add nothing
          // there, and wp still advances by a full chunk.
          for (int l = 0; l < kChunkS16; ++l) acc[l] += float(int32_t(in.v[l]) * wp[l]);
          wp += kChunkS16;
        }
      }
      // Lanes past `valid` belong to no channel, so neither bias nor output is touched for them.
      for (int l = 0; l < valid; ++l) {
        out[size_t(p) * channels + c0 + l] = acc[l] * scale + bias[c0 + l];
      }
    }
  }
}

void f32_fc1_s16(int16_t x0, const int16_t* w, const float* bias, float* out, int n_out,
                 float scale) {
  // The int32 product cannot overflow, as its magnitude is at most 2^30; it is rounded once on
  // conversion to float.
  for (int j = 0; j < n_out; ++j) out[j] = float(int32_t(x0) * w[j]) * scale + bias[j];
}

void f32_fc_f32(const float* x, const float* w, const float* bias, float* out, int n_in,
                int n_out, int rows) {
  // Rounded down: inputs past the last whole chunk of eight are skipped, though the next row still
  // starts n_in values on.
  const int chunks = n_in / kChunkF32;
  for (int r = 0; r < rows; ++r) {
    for (int j = 0; j < n_out; ++j) {
      float l[8] = {};
      for (int k = 0; k < chunks; ++k) {
        const float* xk = x + size_t(r) * n_in + k * kChunkF32;
        const float* wk = w + interleaved_offset(n_out, chunks, kChunkF32, j, k);
        // Float products go one per lane, without the pairing of the 16-bit kernels.
        for (int i = 0; i < 8; ++i) l[i] += xk[i] * wk[i];
      }
      out[size_t(r) * n_out + j] = lane_sum(l) + bias[j];
    }
  }
}

void f32_cos_sim(const float* rows, const float* v, float* out, int width, int count) {
  // With width = 20, n is 16 and the last four values of both vectors are ignored.
  const int n = width / kChunkF32 * kChunkF32;
  float lv[8] = {};
  // k % 8 sends each value to the lane it would occupy in an eight-wide vector, which keeps the
  // order of additions the same.
  for (int k = 0; k < n; ++k) lv[k % 8] += v[k] * v[k];
  // Added in double, then narrowed, so that zero vectors still leave a positive divisor.
  const float norm_v = float(double(lane_sum(lv)) + 1e-7);
  for (int i = 0; i < count; ++i) {
    const float* row = rows + size_t(i) * width;
    float ld[8] = {}, ln[8] = {};
    for (int k = 0; k < n; ++k) {
      ld[k % 8] += v[k] * row[k];
      ln[k % 8] += row[k] * row[k];
    }
    const float norm_row = float(double(lane_sum(ln)) + 1e-7);
    out[i] = lane_sum(ld) / std::sqrt(norm_row * norm_v);
  }
}

}  // namespace znn::ref
