// Level measures shared by the audio tests.
#pragma once
#include <cmath>
#include <cstddef>
#include <vector>

namespace qktest {

// Root mean square of x[from ..]; 0 when nothing is left.
inline double rms(const std::vector<float>& x, size_t from = 0) {
  if (from >= x.size()) return 0.0;
  double e = 0.0;
  for (size_t i = from; i < x.size(); ++i) e += double(x[i]) * double(x[i]);
  return std::sqrt(e / double(x.size() - from));
}

}  // namespace qktest
