#include <cmath>
#include <numbers>

#include "blocks.h"

namespace qk::vc2 {

namespace {
struct Window {
  explicit Window(int n) : n(n) {
    for (int i = 0; i < n; ++i) {
      w[i] = static_cast<float>(std::sqrt(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / n))));
    }
  }
  int n;
  float w[1280];
};
}  // namespace

const float* sqrt_hann(int n) {
  static const Window w320(320);
  static const Window w1280(1280);
  return n == 320 ? w320.w : w1280.w;
}

}  // namespace qk::vc2
