/*
 * Sizes the cancellers' output buffers, taking a negative channel count or frame length as 0,
 * which leaves the buffers concerned empty.
 */
#include "AecCore.h"

#include <algorithm>

CAecCore::~CAecCore() = default;

void CAecCore::allocate_outputs(int mic_num, int ref_channels, int frame) {
  const size_t mics = size_t(std::max(mic_num, 0));
  const size_t refs = size_t(std::max(ref_channels, 0));
  const size_t n = size_t(std::max(frame, 0));
  m_nlp.assign(mics * n, 0.0f);
  m_linear.assign(mics * n, 0.0f);
  m_ref.assign(refs * n, 0.0f);
  m_ref_channels = int(refs);
}
