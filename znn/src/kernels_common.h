// Weight-layout arithmetic shared by the plain-layout kernels and their
// scalar reference.
#pragma once
#include <cstddef>
#include <cstdint>

#include "znn/kernels.h"

namespace znn {
// Internal linkage: the vector and the scalar files each keep their own copy,
// compiled for their own instruction set.
namespace {

// Start of the weights of output j, chunk k (of `chunks` per output) in the
// 4xN interleaved order: groups of four, then a pair group, then a single row.
// `chunk` is the chunk length in values.
inline size_t interleaved_offset(int n_out, int chunks, int chunk, int j, int k) {
  const int fours = n_out / kOutGroup * kOutGroup;
  if (j < fours) {
    const int g = j / kOutGroup;
    return (size_t(g) * chunks * kOutGroup + size_t(k) * kOutGroup + j % kOutGroup) * chunk;
  }
  size_t base = size_t(fours) * chunks * chunk;
  if (n_out & 2) {
    if (j < fours + 2) return base + (size_t(k) * 2 + (j - fours)) * chunk;
    base += size_t(2) * chunks * chunk;
  }
  return base + size_t(k) * chunk;
}

// Sum of an accumulator's eight lanes in the kernels' fixed order:
// halves added lane by lane, then (t0 + t1) + (t2 + t3).
inline float lane_sum(const float l[8]) {
  float t0 = l[0] + l[4], t1 = l[1] + l[5], t2 = l[2] + l[6], t3 = l[3] + l[7];
  return (t0 + t1) + (t2 + t3);
}

// A pair sum x0 w0 + x1 w1 converted to single precision. The sum is exact;
// its one value outside the int32 range, 2^31 (all four values -32768), is
// where the vector multiply-add wraps, and the vector kernels correct it.
inline float pair_sum(int16_t x0, int16_t w0, int16_t x1, int16_t w1) {
  return float(int64_t(int32_t(x0) * w0) + int64_t(int32_t(x1) * w1));
}

}  // namespace
}  // namespace znn
