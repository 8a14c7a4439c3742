#include "qk_fft_engine.h"

namespace qk::fft {

Plan lay_out(const int* radix, int count, TwiddleFn twiddle, Pass* passes, float* tw_re,
             float* tw_im, int32_t* reorder) {
  Plan plan;
  plan.points = points_of(radix, count);
  plan.pass_count = count;
  plan.passes = passes;
  plan.tw_re = tw_re;
  plan.tw_im = tw_im;
  plan.reorder = reorder;
  ptrdiff_t tw = 0;
  int before = 1;
  for (int j = 0; j < count; ++j) {
    const int r = radix[j];
    const int len = before * r;
    passes[j] = {r, before, plan.points / len, tw, 0};
    for (int q = 1; q < r; ++q) {
      for (int k = 0; k < before; ++k) {
        twiddle(q * k, len, &tw_re[tw], &tw_im[tw]);
        ++tw;
      }
    }
    before = len;
  }
  plan.autosort = autosort_passes(radix, count);
  if (plan.autosort < count) {
    // Sub-transform b holds inputs b + blocks*t; in place order it belongs
    // in the block whose index has b's digits (radices of the remaining
    // passes) reversed.
    const int first = plan.autosort;
    plan.blocks = plan.points / passes[first].before;
    int weight[kMaxPasses] = {};
    weight[first] = 1;
    for (int j = first + 1; j < count; ++j) weight[j] = weight[j - 1] * passes[j - 1].radix;
    for (int b = 0; b < plan.blocks; ++b) {
      int rest = b, g = 0;
      for (int j = count - 1; j >= first; --j) {
        g += (rest % passes[j].radix) * weight[j];
        rest /= passes[j].radix;
      }
      reorder[b] = g;
    }
  }
  return plan;
}

}  // namespace qk::fft
