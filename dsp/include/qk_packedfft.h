// Real FFT in the packed layout of the small FFTPACK-style transform the
// speech engines and the MDF echo canceller were written against:
//   r0, r1, i1, r2, i2, ..., r(N/2-1), i(N/2-1), r(N/2)   (N even)
// forward() scales by 1/N, inverse() is unnormalised, so
// inverse(forward(x)) == x.
#pragma once

namespace qk::pfft {

struct Plan;

// Largest transform length a plan accepts.
inline constexpr int kMaxSize = 1 << 24;

// Builds the tables and scratch for length n (any even n from 2 to
// kMaxSize; lengths whose factors are 2, 3 and 5 are the fast ones).
// Returns null for an unsupported length or when memory runs out.
Plan* init(int n);
void destroy(Plan* plan);  // null is ignored
int size(const Plan* plan);

// out[0..n) = packed DFT of in[0..n), divided by n. in == out is allowed.
// The plan holds the scratch memory: one call at a time per plan.
// Nothing is allocated.
void forward(Plan* plan, const float* in, float* out);

// out[0..n) = unnormalised inverse of the packed spectrum in[0..n):
// x[t] = sum over all N bins of X[k] e^(+2 pi i k t / N), with the bins
// above N/2 taken as conjugates. in == out is allowed.
void inverse(Plan* plan, const float* in, float* out);

namespace detail {
// Test hook: run the plan's butterflies one lane at a time (the scalar
// reference of the vector kernels).
void set_scalar_only(Plan* plan, bool scalar_only);
}  // namespace detail

}  // namespace qk::pfft
