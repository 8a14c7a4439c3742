#include "mixed_radix.h"

#include <cstring>

#include "engine_log.h"
#include "qk_mixed_radix.h"

namespace {

// The frame length as the sample rate whose two-hop frame it would be.
bool refuse(int n, int scratch) {
  if (qk::mixedradix::supported(n) && n <= scratch) return false;
  front_log_print("not support samplerate: %d", n / 2 * 100);
  return true;
}

}  // namespace

void mixed_radix_fft(int n, const float* x_re, const float* x_im, float* y_re, float* y_im) {
  if (!qk::mixedradix::forward(n, x_re, x_im, y_re, y_im)) {
    front_log_print("not support samplerate: %d", n / 2 * 100);
  }
}

void mixed_radix_rfft(const float* x, int n, float* out, int scratch) {
  if (refuse(n, scratch)) {
    // The caller's spectrum is sized for at most its scratch; clear what
    // fits of a refused length so no stale bins pass for a transform.
    if (n > 0) std::memset(out, 0, sizeof(float) * 2 * size_t((n < scratch ? n : scratch) / 2 + 1));
    return;
  }
  qk::mixedradix::forward_real(x, n, out);
}

void mixed_radix_irfft(const float* in, int n, float* out, int scratch) {
  if (refuse(n, scratch)) {
    if (n > 0) std::memset(out, 0, sizeof(float) * size_t(n < scratch ? n : scratch));
    return;
  }
  qk::mixedradix::inverse_real(in, n, out);
}
