#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "audiohost.h"

namespace audiohost {

// Samples of non-finite value (NaN, infinities) do not count in a level.
double sumSquares(const float* d, size_t n, long long* nonFinite) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(d[i])) {
      ++*nonFinite;
      continue;
    }
    s += static_cast<double>(d[i]) * d[i];
  }
  return s;
}

// The output keeps the microphone recording's sample format where WAV has
// it; anything else is written as 32-bit float.
SampleFormat outputFormat(int sfFormat) {
  switch (sfFormat & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: return SampleFormat::Pcm16;
    case SF_FORMAT_PCM_24: return SampleFormat::Pcm24;
    case SF_FORMAT_PCM_32: return SampleFormat::Pcm32;
    default: return SampleFormat::Float32;
  }
}

double dbfs(double sumSquares, long long samples) {
  if (samples <= 0 || sumSquares <= 0) return -std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(sumSquares / static_cast<double>(samples));
}

std::string levelText(double db) {
  if (!(db > kSilenceDbfs)) return "< -120 dBFS";
  char t[32];
  std::snprintf(t, sizeof t, "%.1f dBFS", db);
  return t;
}

}  // namespace audiohost
