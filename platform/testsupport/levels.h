// Level measures shared by the audio tests.
#pragma once
#include <cmath>
#include <cstddef>
#include <vector>

namespace qktest {

// Root mean square of x[from ..]; 0 when nothing is left.
double rms(const std::vector<float>& x, size_t from = 0);

}  // namespace qktest
