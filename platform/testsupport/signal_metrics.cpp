// Loops of the signal measures, compiled with the library's optimisation
// (the test programs are built at -O0, where a lag search over seconds of
// audio costs minutes under the sanitizers).
#include <algorithm>
#include <cmath>

#include "levels.h"
#include "signal_metrics.h"

namespace qktest {

double sdr_db(const std::vector<float>& ref, const std::vector<float>& out, size_t b, size_t e,
                     size_t max_lag) {
  double best = -1e9;
  for (size_t lag = 0; lag <= max_lag; ++lag) {
    double rr = 0, ro = 0, oo = 0;
    for (size_t i = b; i < e && i + lag < out.size(); ++i) {
      rr += static_cast<double>(ref[i]) * ref[i];
      ro += static_cast<double>(ref[i]) * out[i + lag];
      oo += static_cast<double>(out[i + lag]) * out[i + lag];
    }
    if (rr <= 0 || oo <= 0) continue;
    const double g = ro / rr;
    const double err = oo - 2 * g * ro + g * g * rr;  // |out - g ref|^2
    best = std::max(best, 10.0 * std::log10(g * g * rr / std::max(err, 1e-9)));
  }
  return best;
}

size_t best_lag(const std::vector<float>& ref, const std::vector<float>& out, size_t b, size_t e,
                       size_t max_lag) {
  size_t best = 0;
  double best_c = -1e300;
  for (size_t lag = 0; lag <= max_lag; ++lag) {
    double ro = 0, oo = 0;
    for (size_t i = b; i < e && i + lag < out.size(); ++i) {
      ro += static_cast<double>(ref[i]) * out[i + lag];
      oo += static_cast<double>(out[i + lag]) * out[i + lag];
    }
    const double c = oo > 0 ? ro / std::sqrt(oo) : -1e300;
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

double energy(const std::vector<float>& x, size_t b, size_t e) {
  double s = 0.0;
  for (size_t i = b; i < e && i < x.size(); ++i) s += static_cast<double>(x[i]) * x[i];
  return s;
}

double rms(const std::vector<float>& x, size_t from) {
  if (from >= x.size()) return 0.0;
  double e = 0.0;
  for (size_t i = from; i < x.size(); ++i) e += double(x[i]) * double(x[i]);
  return std::sqrt(e / double(x.size() - from));
}

}  // namespace qktest
