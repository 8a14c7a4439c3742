// Closed-form demixing update of one frequency bin of a two-channel
// independent vector analysis: from the weighted covariances V0 and V1 of
// the two outputs, the rows of W are the generalised eigenvectors of
// (V1, V0), each projected back onto the microphone where its source is
// stronger. Matrices are complex 2x2, row-major, each value real then
// imaginary: {re00, im00, re01, im01, re10, im10, re11, im11}.
#pragma once

namespace qk::demix {

// What to do when the discriminant of the eigenvalue equation is not
// positive.
enum class DiscRule {
  KeepAtOrBelowZero,  // leave W as it is
  NegativeAsZero,     // solve with a discriminant of 0
};

enum class Result {
  Updated,    // W holds the new, finite matrix
  Kept,       // discriminant rule kept W unchanged
  NonFinite,  // the solve gave a NaN or an infinity; W holds it
};

// The diagonals are loaded by 1e-6 for the solve only; eps is added to
// |det|^2 before the division. Under KeepAtOrBelowZero the weight that eps
// takes from the solve goes to the previous W, so a solve whose |det|^2 is
// far below eps leaves W as it was instead of shrinking it to zero.
// Everything is computed in double.
Result solve2x2(const float* v0, const float* v1, float* w, DiscRule rule, double eps);

// v = a v + weight x x^H for one bin's x = (x0, x1): the covariance the
// demixing is solved from, forgetting at a (1 accumulates without
// forgetting). v keeps the layout above; its diagonal stays real.
inline void covariance_update(float* v, float a, float weight, float x0r, float x0i, float x1r, float x1i) {
  const float c01r = x0r * x1r + x0i * x1i;  // x0 conj(x1)
  const float c01i = x0i * x1r - x0r * x1i;
  v[0] = a * v[0] + weight * (x0r * x0r + x0i * x0i);
  v[1] = a * v[1];
  v[2] = a * v[2] + weight * c01r;
  v[3] = a * v[3] + weight * c01i;
  v[4] = a * v[4] + weight * c01r;
  v[5] = a * v[5] - weight * c01i;
  v[6] = a * v[6] + weight * (x1r * x1r + x1i * x1i);
  v[7] = a * v[7];
}

}  // namespace qk::demix
