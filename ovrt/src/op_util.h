// Helpers shared by the operation files.
#pragma once
#include <cstring>

#include "graph.h"

namespace ovrt::detail {

inline size_t norm_axis(int64_t a, size_t rank, const char* what) {
  int64_t r = int64_t(rank);
  if (a < -r || a >= r) fail(std::string(what) + " axis " + std::to_string(a) + " out of range for rank " + std::to_string(rank));
  return size_t(a < 0 ? a + r : a);
}

inline size_t prod(const Shape& s, size_t from, size_t to) {
  size_t n = 1;
  for (size_t i = from; i < to && i < s.size(); ++i) n *= s[i];
  return n;
}

inline void need_inputs(const OpInputs& in, size_t lo, size_t hi) {
  if (in.size() < lo || in.size() > hi)
    fail("takes " + (lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi)) + " inputs, has " +
         std::to_string(in.size()));
}

inline Port out_port(element::Type t, Shape s) {
  Port p;
  p.type = t;
  p.shape = std::move(s);
  return p;
}

// Shape of the numpy-style broadcast of two shapes.
Shape broadcast_shapes(const Shape& a, const Shape& b);

// Element strides of `s` laid against an output of rank `rank`, with 0 on
// broadcast dimensions.
std::vector<size_t> broadcast_strides(const Shape& s, const Shape& out);

// Registration of the operation files.
std::unique_ptr<Op> make_basic_op(const std::string& type, const std::string& version);
std::unique_ptr<Op> make_nn_op(const std::string& type, const std::string& version);

}  // namespace ovrt::detail
