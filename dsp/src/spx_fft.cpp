#include "qk_spxfft.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <new>

#include "qk_packedfft.h"

namespace qk::spxfft {

struct Plan {
  int n = 0;
  pfft::Plan* fft = nullptr;
  float* work = nullptr;  // packed spectrum, n floats
};

Plan* create(int n) {
  if (n < 2 || n % 2 != 0) return nullptr;
  Plan* p = new (std::nothrow) Plan;
  if (!p) return nullptr;
  p->n = n;
  p->fft = pfft::init(n);
  p->work = static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float)));
  if (!p->fft || !p->work) {
    destroy(p);
    return nullptr;
  }
  return p;
}

void destroy(Plan* plan) {
  if (!plan) return;
  pfft::destroy(plan->fft);
  std::free(plan->work);
  delete plan;
}

int size(const Plan* plan) { return plan ? plan->n : 0; }

namespace {

inline bool bad(float re, float im) { return !std::isfinite(re) || !std::isfinite(im); }

// Bad-value test on the bit pattern (exponent all ones sets the top bit),
// so it can ride along in the vectorised copy loops: OR the flags of every
// value, then look at the top bit once.
inline uint32_t flag_of(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u & 0x7f800000u) + 0x00800000u;
}
inline bool flagged(uint32_t flags) { return (flags & 0x80000000u) != 0; }

}  // namespace

int scan(const float* spec, int bins, Report report) {
  int count = 0;
  int run = -1;
  for (int k = 0; k < bins; ++k) {
    if (bad(spec[2 * k], spec[2 * k + 1])) {
      ++count;
      if (run < 0) run = k;
    } else if (run >= 0) {
      if (report.fn) report.fn(report.user, run, k);
      run = -1;
    }
  }
  if (run >= 0 && report.fn) report.fn(report.user, run, bins);
  return count;
}

int forward(Plan* plan, const float* in, float* out, Report report) {
  const int n = plan->n;
  const int half = n / 2;
  float* w = plan->work;
  pfft::forward(plan->fft, in, w);
  const float scale = static_cast<float>(n);
  out[0] = w[0] * scale;
  out[1] = 0.0f;
  out[2 * half] = w[n - 1] * scale;
  out[2 * half + 1] = 0.0f;
  uint32_t flags = flag_of(out[0]) | flag_of(out[2 * half]);
  // Bins 1 .. n/2 - 1 are the packed values shifted by one place.
  for (int j = 2; j < n; ++j) {
    const float v = w[j - 1] * scale;
    out[j] = v;
    flags |= flag_of(v);
  }
  return flagged(flags) ? scan(out, half + 1, report) : 0;
}

int inverse(Plan* plan, const float* in, float* out, Report report) {
  const int n = plan->n;
  const int half = n / 2;
  float* w = plan->work;
  // The 1/N goes in while packing: the transform is linear, and it saves a
  // pass over the output.
  const float inv = 1.0f / static_cast<float>(n);
  w[0] = in[0] * inv;
  w[n - 1] = in[2 * half] * inv;
  uint32_t flags = flag_of(in[0]) | flag_of(in[1]) | flag_of(in[2 * half]) | flag_of(in[2 * half + 1]);
  for (int j = 2; j < n; ++j) {
    w[j - 1] = in[j] * inv;
    flags |= flag_of(in[j]);
  }
  int count = 0;
  if (flagged(flags)) {
    count = scan(in, half + 1, report);
    if (bad(in[0], in[1])) w[0] = 0.0f;
    if (bad(in[2 * half], in[2 * half + 1])) w[n - 1] = 0.0f;
    for (int k = 1; k < half; ++k) {
      if (bad(in[2 * k], in[2 * k + 1])) w[2 * k - 1] = w[2 * k] = 0.0f;
    }
  }
  pfft::inverse(plan->fft, w, out);
  return count;
}

}  // namespace qk::spxfft
