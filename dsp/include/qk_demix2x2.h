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

}  // namespace qk::demix
