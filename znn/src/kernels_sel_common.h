// Checks and arithmetic shared by the layout-selected kernels and their
// scalar reference.
#pragma once
#include <cstdint>
#include <cstdio>

#include "znn/graph.h"
#include "znn/kernels_sel.h"

namespace znn {
// Internal linkage: the vector and the scalar files each keep their own copy,
// compiled for their own instruction set.
namespace {

inline int round_up(int v, int m) { return (v + m - 1) / m * m; }

// The dtype and layout checks every selected kernel makes before it reads a
// weight; false (with the message printed) when it must not compute.
inline bool sel_front(const char* name, SelKernel kernel, uint16_t layout, uint16_t dtype,
                      int rows, SelLayout* how) {
  if (dtype == QOR_INT8) {
    std::printf("not support weight_dtype QOR_INT8\n");
    return false;
  }
  if (dtype != QOR_INT16) {
    std::printf("op %s invalid weight dtype %x\n", name, unsigned(dtype));
    return false;
  }
  switch (sel_layout(kernel, layout, how)) {
    case SelUse::Refuse:
      std::printf("not support layout %d\n", int(layout));
      return false;
    case SelUse::AsFourRow:
      std::printf("not support layout %d\n", int(layout));
      break;
    case SelUse::Accept:
      break;
  }
  // A block of 2 or 4 rows writes all of them: a partial block would write
  // past the last row.
  if (rows % how->height != 0) {
    std::printf("op %s rows %d not a multiple of %d\n", name, rows, how->height);
    return false;
  }
  return true;
}

// Index of weight W[r][n][k] (row r, tap n, input k < J) in the stream of a
// layout, for `taps` taps.
inline uint64_t sel_index(const SelLayout& how, int taps, int J, int r, int n, int k) {
  const uint64_t stride = uint64_t(sel_row_stride(how, J));
  if (how.height == 1) return (uint64_t(r) * taps + n) * stride + k;
  const int h = how.height, g = how.group;
  const uint64_t block = uint64_t(r / h) * taps * h * stride + uint64_t(n) * h * stride;
  const int rr = r % h;
  if (how.tight) {
    const int full = J / g * g;
    const int rest = J - full;
    if (k >= full) return block + uint64_t(h) * full + uint64_t(rr) * rest + (k - full);
  }
  return block + uint64_t(k / g) * h * g + uint64_t(rr) * g + k % g;
}

// An exact sum scaled by 2^(1 - s) as the int32 kernels do: right by s - 1,
// or left by 1 - s; the result is taken modulo 2^64 and then 2^32.
inline int32_t s32_result(int64_t sum, int shift, int32_t bias) {
  int64_t v;
  if (shift >= 1) {
    const int n = shift - 1;
    v = n >= 63 ? (sum < 0 ? -1 : 0) : sum >> n;
  } else {
    const int64_t n = 1 - int64_t(shift);
    v = n >= 64 ? 0 : int64_t(uint64_t(sum) << n);
  }
  return int32_t(uint32_t(uint64_t(v) + uint64_t(int64_t(bias))));
}

inline float f32_result(int64_t sum, float scale, float bias) {
  return float(sum) * scale + bias;
}

}  // namespace
}  // namespace znn
