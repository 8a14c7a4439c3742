/*
 * Writes a scaled 2x2 complex identity as interleaved float pairs.
 */
#include <cstring>

#include "blocks.h"

namespace qk::vc2 {

void set_identity(float* m, float diag) {
  std::memset(m, 0, 8 * sizeof(float));
  m[0] = diag;
  m[6] = diag;
}

}  // namespace qk::vc2
