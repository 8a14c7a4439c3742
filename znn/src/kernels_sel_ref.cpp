// Layout decoding of the selected kernels, and their scalar reference: every
// weight is looked up through its index in the layout and every sum is
// formed exactly in 64 bits.
#include <cstring>

#include "kernels_sel_common.h"

namespace znn {

// Turns a layout code into block height, group width and tightness for one kernel. Accept and
// AsFourRow fill `how`, while a refusal leaves it untouched, so callers must test the result
// before using it. One code can decode differently by kernel: kLayout4x4Tight is tight for the two
// convolutions but an ordinary padded 4x4 for Tcn.
SelUse sel_layout(SelKernel kernel, uint16_t layout, SelLayout* how) {
  auto row_padded = [&](int pad) {
    *how = {1, pad, false};
    return SelUse::Accept;
  };
  auto rows = [&](int h, int g, bool tight = false) {
    *how = {h, g, tight};
    return SelUse::Accept;
  };
  const bool plain_rows = kernel == SelKernel::FcGn;  // reads row-padded codes as unpadded rows
  switch (layout) {
    // With J = 10 this code gives a row stride of 12, but 10 for FcGn, whose group of 1 adds no
    // padding.
    case kLayoutPad4: return kernel == SelKernel::ConvF32 ? SelUse::Refuse : row_padded(plain_rows ? 1 : 4);
    case kLayoutPad8: return kernel == SelKernel::ConvF32 ? SelUse::Refuse : row_padded(plain_rows ? 1 : 8);
    case kLayoutPad12:
      return kernel == SelKernel::Tcn ? row_padded(12) : SelUse::Refuse;
    case kLayoutPad16: return kernel == SelKernel::ConvF32 ? SelUse::Refuse : row_padded(plain_rows ? 1 : 16);
    case kLayoutRows: return kernel == SelKernel::ConvF32 ? SelUse::Refuse : row_padded(1);
    // Two-row blocks exist for Conv alone; other kernels leave the switch and still meet the range
    // test below before they are refused.
    case kLayout2x4: case kLayout2x8: case kLayout2x16:
      if (kernel == SelKernel::Conv) {
        return rows(2, layout == kLayout2x4 ? 4 : layout == kLayout2x8 ? 8 : 16);
      }
      break;
    case kLayout4x4: return rows(4, 4);
    case kLayout4x8: return rows(4, 8);
    case kLayout4x12: return kernel == SelKernel::Tcn ? rows(4, 12) : SelUse::Refuse;
    case kLayout4x16: return rows(4, 16);
    case kLayout4x4Tight:
      if (kernel == SelKernel::Tcn) return rows(4, 4);
      if (kernel == SelKernel::Conv || kernel == SelKernel::ConvF32) return rows(4, 4, true);
      return SelUse::Refuse;
    default:
      break;
  }
  // Codes in this range that the switch did not settle are read as padded 4x4. sel_front prints
  // that the layout is unsupported, yet the kernel goes on to compute.
  if (kernel == SelKernel::Tcn && layout >= 263 && layout <= 268) {
    *how = {4, 4, false};
    return SelUse::AsFourRow;
  }
  return SelUse::Refuse;
}

// Weights from one row to the next within a tap: J = 10 in groups of 4 gives 12, a tight layout
// keeps 10.
int sel_row_stride(const SelLayout& how, int J) {
  if (how.tight) return J;
  return (J + how.group - 1) / how.group * how.group;
}

// Rows are rounded up to whole blocks, so the count covers every index sel_index can return. For
// 4x4 with 8 rows, 2 taps and J = 10 it is 2 * 4 * 2 * 12 = 192.
uint64_t sel_weight_count(const SelLayout& how, int rows, int taps, int J) {
  const uint64_t blocks = (uint64_t(rows) + how.height - 1) / how.height;
  return blocks * how.height * uint64_t(taps) * uint64_t(sel_row_stride(how, J));
}

namespace ref {
namespace {

// D is the distance in elements between taps and may be negative; single-tap callers pass 0. A
// product is at most 2^30 in size, so it would take 2^33 terms to overflow the sum.
int64_t exact_dot(const SelLayout& how, const int16_t* x, int taps, int D, int J,
                  const int16_t* w, int r) {
  int64_t sum = 0;
  for (int n = 0; n < taps; ++n) {
    for (int k = 0; k < J; ++k) {
      sum += int64_t(x[ptrdiff_t(n) * D + k]) * w[sel_index(how, taps, J, r, n, k)];
    }
  }
  return sum;
}

}  // namespace

bool f32_fc_s16_sel(const int16_t* x, const int16_t* w, const float* bias, float* out, int J,
                    int R, int F, float scale, uint16_t layout, uint16_t dtype) {
  SelLayout how;
  if (!sel_front("f32_fc_s16_sel", SelKernel::Fc, layout, dtype, R, &how)) return false;
  for (int f = 0; f < F; ++f) {
    for (int r = 0; r < R; ++r) {
      const int64_t s = exact_dot(how, x + size_t(f) * J, 1, 0, J, w, r);
      out[size_t(f) * R + r] = f32_result(s, scale, bias[r]);
    }
  }
  return true;
}

bool f32_fc_gn_s16_sel(const int16_t* x, const int16_t* w, const float* bias, float* out, int J,
                       int R, int F, float scale, uint16_t layout, uint16_t dtype) {
  SelLayout how;
  if (!sel_front("f32_fc_gn_s16_sel", SelKernel::FcGn, layout, dtype, R, &how)) return false;
  // Each frame has its own matrix and its own R biases, unlike f32_fc_s16_sel, which reuses one
  // set. For R = 8 and J = 10 the matrices lie 80 weights apart in a row-padded code and 96 in
  // 4x4.
  const uint64_t per_frame = sel_weight_count(how, R, 1, J);
  for (int f = 0; f < F; ++f) {
    for (int r = 0; r < R; ++r) {
      const int64_t s = exact_dot(how, x + size_t(f) * J, 1, 0, J, w + f * per_frame, r);
      out[size_t(f) * R + r] = f32_result(s, scale, bias[size_t(f) * R + r]);
    }
  }
  return true;
}

bool s32_fc_s16_sel(const int16_t* x, const int16_t* w, const int32_t* bias, int32_t* out, int J,
                    int R, int F, int shift, uint16_t layout, uint16_t dtype) {
  SelLayout how;
  if (!sel_front("s32_fc_s16_sel", SelKernel::S32Fc, layout, dtype, R, &how)) return false;
  for (int f = 0; f < F; ++f) {
    for (int r = 0; r < R; ++r) {
      const int64_t s = exact_dot(how, x + size_t(f) * J, 1, 0, J, w, r);
      // A shift of 1 keeps the sum, 3 divides it by 4 rounding down, and 0 doubles it. A result
      // too large for int32 wraps instead of saturating.
      out[size_t(f) * R + r] = s32_result(s, shift, bias[r]);
    }
  }
  return true;
}

void s32_fc_s16(const int16_t* x, const int16_t* w, const int32_t* bias, int32_t* out, int J,
                int R, int F, int shift) {
  // The layout is fixed to single rows padded to 4, so there is no code or dtype to check and
  // nothing to refuse.
  const SelLayout how{1, 4, false};
  for (int f = 0; f < F; ++f) {
    for (int r = 0; r < R; ++r) {
      const int64_t s = exact_dot(how, x + size_t(f) * J, 1, 0, J, w, r);
      out[size_t(f) * R + r] = s32_result(s, shift, bias[r]);
    }
  }
}

void f32_fc_s16_8bit(const int16_t* x, const int8_t* w, const float* bias, float* out, int J,
                     int R, int F, float scale) {
  std::printf("not support %d for not compatible datashuffle option\n", J);
  const size_t stride = size_t(round_up(J, 16));
  for (int f = 0; f < F; ++f) {
    for (int r = 0; r < R; ++r) {
      int64_t s = 0;
      for (int k = 0; k < J; ++k) s += int64_t(x[size_t(f) * J + k]) * w[r * stride + k];
      // The factor 256 makes an int8 weight count as the high byte of an int16 one, so a weight of
      // 1 contributes 256 times its input.
      out[size_t(f) * R + r] = f32_result(s * 256, scale, bias[r]);
    }
  }
}

bool f32_tcn_s16_sel(const int16_t* x, const int16_t* w, const float* bias, float* out, int N,
                     int D, int J, int R, float scale, uint16_t layout, uint16_t dtype) {
  SelLayout how;
  if (!sel_front("f32_tcn_s16_sel", SelKernel::Tcn, layout, dtype, R, &how)) return false;
  if (how.height == 1) std::printf("ds_1");
  // One output row per call: N taps of J inputs, D elements apart, are summed before scaling.
  for (int r = 0; r < R; ++r) out[r] = f32_result(exact_dot(how, x, N, D, J, w, r), scale, bias[r]);
  return true;
}

bool f32_conv_s16_sel(const int16_t* x, const int16_t* w, const float* bias, float* out, int J,
                      int D, int C, int P, float scale, uint16_t layout, uint16_t dtype) {
  SelLayout how;
  if (!sel_front("f32_conv_s16_sel", SelKernel::Conv, layout, dtype, C, &how)) return false;
  for (int p = 0; p < P; ++p) {
    for (int c = 0; c < C; ++c) {
      const int64_t s = exact_dot(how, x + ptrdiff_t(p) * D, 1, 0, J, w, c);
      out[size_t(p) * C + c] = f32_result(s, scale, bias[c]);
    }
    // This is only a message, printed once per position; the C outputs have already been written.
    if (how.height == 1 && C % 4 != 0) std::printf("f32_conv_s16 out_chan %d !=4x\n", C);
  }
  return true;
}

bool f32_conv_f32_sel(const float* x, const int16_t* w, const float* bias, float* out, int J,
                      int D, int C, int P, float scale, uint16_t layout, uint16_t dtype) {
  SelLayout how;
  if (!sel_front("f32_conv_f32_sel", SelKernel::ConvF32, layout, dtype, C, &how)) return false;
  const int g = how.group;
  // Padded layouts also take the padding positions (input zero); the tight
  // layout's last group only its own inputs.
  const int span = how.tight ? J : round_up(J, g);
  for (int p = 0; p < P; ++p) {
    const float* xp = x + ptrdiff_t(p) * D;
    for (int c = 0; c < C; ++c) {
      float lanes[16] = {};
      // A tight layout must stop at J. With J = 10 and groups of 4, index 10 would land on the
      // next row's leftover weights, while in a padded layout it is still this row's padding.
      for (int k = 0; k < span; ++k) {
        const float xv = k < J ? xp[k] : 0.0f;
        const float prod = xv * float(w[sel_index(how, 1, J, c, 0, k)]);
        lanes[k % g] += prod;
      }
      // Float addition depends on order, so the lanes are folded by halves as a vector sum would
      // be: for 4 lanes, 0+2 and 1+3, then those two. This needs a power of two no larger than 16,
      // which holds for the groups ConvF32 accepts (4, 8 and 16).
      for (int n = g / 2; n >= 1; n /= 2) {
        for (int i = 0; i < n; ++i) lanes[i] += lanes[i + n];
      }
      out[size_t(p) * C + c] = lanes[0] * scale + bias[c];
    }
  }
  return true;
}

void f32_offset_madd_s16(const int16_t* x, int16_t o, const int16_t* w, const float* base,
                         float* out, int count, float scale) {
  for (int i = 0; i < count; ++i) {
    // The product fits int32 even at the extremes: 65535 * 32768 = 2147450880, just below 2^31.
    const int32_t prod = (int32_t(x[i]) - o) * w[i];
    out[i] = float(prod) * scale + base[i];
  }
}

}  // namespace ref
}  // namespace znn
