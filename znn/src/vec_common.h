// Scalar element rules shared by the reference routines, the remainders of the
// vector routines and the activation functions.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "znn/vec.h"

namespace znn {
// Internal linkage: the vector and the scalar files each keep their own copy,
// compiled for their own instruction set.
namespace {

// Elements covered by whole groups of eight (they round ties to even).
inline size_t whole_groups(size_t n) { return n - n % kVecLanes; }

// Clamps written as the vector max/min instructions behave: a NaN takes the bound.
inline float clamp_lo(float y, float lo) { return y > lo ? y : lo; }
inline float clamp_hi(float y, float hi) { return y < hi ? y : hi; }

// Nearest integer: ties to even inside whole vector groups, away from zero
// in the remainder.
inline float round_at(float y, bool in_group) {
  return in_group ? std::nearbyint(y) : std::round(y);
}

inline int16_t saturate_s16(float rounded) {
  return int16_t(clamp_hi(clamp_lo(rounded, kInt16Min), kInt16Max));
}

// Linear interpolation in a table of 16 steps per unit starting at -clamp.
inline float table_lookup(float x, float clamp, const float* table) {
  float y = clamp_lo(clamp_hi(x, clamp), -clamp);
  float d = (y + clamp) * kTableStepsPerUnit;
  float e = std::floor(d);
  float f = d - e;
  int i = int(e);
  float step = table[i + 1] - table[i];
  float frac = step * f;
  return table[i] + frac;
}

}  // namespace
}  // namespace znn
