// Four-lane float vectors (SSE via GCC vector extensions) and the scalar
// twins of each helper, so one kernel template serves the vector body and
// the scalar tail. Shared by the FFT implementations.
#pragma once
#include <cstring>

namespace qk::simd {

typedef float v4f __attribute__((vector_size(16)));
constexpr int kLanes = 4;

template <class V>
constexpr int lanes() {
  return sizeof(V) / sizeof(float);
}

template <class V>
V load(const float* p);
template <>
inline float load<float>(const float* p) {
  return *p;
}
template <>
inline v4f load<v4f>(const float* p) {
  v4f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(float* p, float v) { *p = v; }
inline void store(float* p, v4f v) { std::memcpy(p, &v, sizeof v); }
template <class V>
V splat(float x);
template <>
inline float splat<float>(float x) {
  return x;
}
template <>
inline v4f splat<v4f>(float x) {
  return v4f{x, x, x, x};
}
inline float reversed(float v) { return v; }
inline v4f reversed(v4f v) { return __builtin_shufflevector(v, v, 3, 2, 1, 0); }
// even = p[0], p[2], ...; odd = p[1], p[3], ...
inline void deinterleave(const float* p, float& even, float& odd) {
  even = p[0];
  odd = p[1];
}
inline void deinterleave(const float* p, v4f& even, v4f& odd) {
  const v4f a = load<v4f>(p);
  const v4f b = load<v4f>(p + kLanes);
  even = __builtin_shufflevector(a, b, 0, 2, 4, 6);
  odd = __builtin_shufflevector(a, b, 1, 3, 5, 7);
}
inline void interleave(float* p, float even, float odd) {
  p[0] = even;
  p[1] = odd;
}
inline void interleave(float* p, v4f even, v4f odd) {
  store(p, __builtin_shufflevector(even, odd, 0, 4, 1, 5));
  store(p + kLanes, __builtin_shufflevector(even, odd, 2, 6, 3, 7));
}

}  // namespace qk::simd
