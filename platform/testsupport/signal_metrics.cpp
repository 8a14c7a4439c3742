// Loops of the signal measures, compiled with the library's optimisation
// (the test programs are built at -O0, where a lag search over seconds of
// audio costs minutes under the sanitizers).
#include <algorithm>
#include <cmath>
#include <memory>

#include "levels.h"
#include "qk_packedfft.h"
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

namespace {

// ref[i] * out[i + lag] and out[i + lag]^2 summed over [b, e), in double.
void lag_sums(const std::vector<float>& ref, const std::vector<float>& out, size_t b, size_t e, size_t lag,
              double* ro, double* oo) {
  *ro = 0;
  *oo = 0;
  for (size_t i = b; i < e && i + lag < out.size(); ++i) {
    *ro += static_cast<double>(ref[i]) * out[i + lag];
    *oo += static_cast<double>(out[i + lag]) * out[i + lag];
  }
}

double normalised(double ro, double oo) { return oo > 0 ? ro / std::sqrt(oo) : -1e300; }

struct PlanDeleter {
  void operator()(qk::pfft::Plan* p) const { qk::pfft::destroy(p); }
};

}  // namespace

qk::pfft::Plan* fft_plan(size_t size) {
  // Making a plan of a few million points costs about what one transform
  // does; scenes and searches ask for the same few sizes again and again.
  thread_local std::vector<std::pair<size_t, std::unique_ptr<qk::pfft::Plan, PlanDeleter>>> plans;
  for (const auto& [n, plan] : plans)
    if (n == size) return plan.get();
  std::unique_ptr<qk::pfft::Plan, PlanDeleter> plan(qk::pfft::init(static_cast<int>(size)));
  if (!plan) return nullptr;
  plans.emplace_back(size, std::move(plan));
  return plans.back().second.get();
}

// The scores of every lag come from one cross-correlation through FFTs
// (a direct search over a second of lags and seconds of audio costs tens
// of seconds under the sanitizers); the best few of them are then summed
// again exactly, so that the single-precision transform only ranks and
// never decides between close lags.
size_t best_lag(const std::vector<float>& ref, const std::vector<float>& out, size_t b, size_t e,
                size_t max_lag) {
  e = std::min(e, ref.size());
  if (e <= b || b >= out.size()) return 0;
  const size_t len = e - b, span = len + max_lag;
  size_t size = 2;
  while (size < span) size *= 2;
  qk::pfft::Plan* plan = fft_plan(size);
  std::vector<double> score(max_lag + 1);
  if (!plan) {
    for (size_t lag = 0; lag <= max_lag; ++lag) {
      double ro, oo;
      lag_sums(ref, out, b, e, lag, &ro, &oo);
      score[lag] = normalised(ro, oo);
    }
  } else {
    std::vector<float> r(size, 0.0f), o(size, 0.0f);
    std::copy(ref.begin() + long(b), ref.begin() + long(e), r.begin());
    const size_t have = std::min(span, out.size() - b);
    std::copy(out.begin() + long(b), out.begin() + long(b + have), o.begin());
    // out^2 summed over each lag's window, from running sums.
    std::vector<double> sq(span + 1, 0.0);
    for (size_t k = 0; k < span; ++k) sq[k + 1] = sq[k] + static_cast<double>(o[k]) * o[k];
    qk::pfft::forward(plan, r.data(), r.data());
    qk::pfft::forward(plan, o.data(), o.data());
    // conj(R) * O in the packed layout (r0, r1, i1, ..., r(N/2)); both
    // transforms carry 1/N and the inverse none.
    const float scale = static_cast<float>(size);
    o[0] *= r[0] * scale;
    o[size - 1] *= r[size - 1] * scale;
    for (size_t k = 1; k + 1 < size; k += 2) {
      const float re = r[k] * o[k] + r[k + 1] * o[k + 1];
      const float im = r[k] * o[k + 1] - r[k + 1] * o[k];
      o[k] = re * scale;
      o[k + 1] = im * scale;
    }
    qk::pfft::inverse(plan, o.data(), o.data());
    for (size_t lag = 0; lag <= max_lag; ++lag) score[lag] = normalised(o[lag], sq[lag + len] - sq[lag]);
  }
  std::vector<size_t> order(max_lag + 1);
  for (size_t lag = 0; lag <= max_lag; ++lag) order[lag] = lag;
  const size_t keep = std::min<size_t>(8, order.size());
  std::partial_sort(order.begin(), order.begin() + long(keep), order.end(),
                    [&](size_t x, size_t y) { return score[x] > score[y] || (score[x] == score[y] && x < y); });
  // The exact sums decide, the earliest lag on a tie.
  std::sort(order.begin(), order.begin() + long(keep));
  size_t best = 0;
  double best_c = -1e300;
  for (size_t i = 0; i < keep; ++i) {
    double ro, oo;
    lag_sums(ref, out, b, e, order[i], &ro, &oo);
    const double c = normalised(ro, oo);
    if (c > best_c) {
      best_c = c;
      best = order[i];
    }
  }
  return best;
}

double projection_level_db(const std::vector<float>& ref, const std::vector<float>& out, size_t b, size_t e) {
  e = std::min({e, ref.size(), out.size()});
  double ro = 0.0, rr = 0.0;
  for (size_t i = b; i < e; ++i) {
    ro += double(ref[i]) * out[i];
    rr += double(ref[i]) * ref[i];
  }
  return 20.0 * std::log10(std::max(std::fabs(ro / std::max(rr, 1e-30)), 1e-15));
}

double coherent_level_db(const std::vector<float>& ref, const std::vector<float>& out, size_t b, size_t e,
                         size_t frame) {
  e = std::min({e, ref.size(), out.size()});
  qk::pfft::Plan* plan = fft_plan(frame);
  if (!plan || e < b + frame) return -300.0;
  std::vector<float> window(frame), x(frame), y(frame);
  for (size_t i = 0; i < frame; ++i) window[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(frame)));
  const size_t bins = frame / 2 + 1;
  std::vector<double> cross_re(bins, 0.0), cross_im(bins, 0.0), ref_power(bins, 0.0);
  for (size_t at = b; at + frame <= e; at += frame / 2) {
    for (size_t i = 0; i < frame; ++i) {
      x[i] = ref[at + i] * window[i];
      y[i] = out[at + i] * window[i];
    }
    qk::pfft::forward(plan, x.data(), x.data());
    qk::pfft::forward(plan, y.data(), y.data());
    // Packed layout: r0, (r1, i1), ..., r(N/2).
    cross_re[0] += double(x[0]) * y[0];
    ref_power[0] += double(x[0]) * x[0];
    cross_re[bins - 1] += double(x[frame - 1]) * y[frame - 1];
    ref_power[bins - 1] += double(x[frame - 1]) * x[frame - 1];
    for (size_t k = 1; k + 1 < bins; ++k) {
      const double xr = x[2 * k - 1], xi = x[2 * k], yr = y[2 * k - 1], yi = y[2 * k];
      cross_re[k] += yr * xr + yi * xi;  // out times conj(ref)
      cross_im[k] += yi * xr - yr * xi;
      ref_power[k] += xr * xr + xi * xi;
    }
  }
  double kept = 0.0, total = 0.0;
  for (size_t k = 0; k < bins; ++k) {
    total += ref_power[k];
    if (ref_power[k] > 0.0) kept += (cross_re[k] * cross_re[k] + cross_im[k] * cross_im[k]) / ref_power[k];
  }
  return 10.0 * std::log10(std::max(kept, 1e-300) / std::max(total, 1e-300));
}

double energy(const std::vector<float>& x, size_t b, size_t e) {
  double s = 0.0;
  for (size_t i = b; i < e && i < x.size(); ++i) s += static_cast<double>(x[i]) * x[i];
  return s;
}

double active_power(const std::vector<float>& x, size_t b, size_t e, int rate) {
  const size_t frame = size_t(std::max(rate, 100) / 100);
  e = std::min(e, x.size());
  std::vector<double> power;
  for (size_t at = b; at + frame <= e; at += frame) power.push_back(energy(x, at, at + frame) / double(frame));
  if (power.empty()) return 0.0;
  const double floor = *std::max_element(power.begin(), power.end()) * 1e-4;  // 40 dB down
  double sum = 0.0;
  size_t active = 0;
  for (double p : power)
    if (p > 0.0 && p >= floor) {
      sum += p;
      ++active;
    }
  return active ? sum / double(active) : 0.0;
}

double rms(const std::vector<float>& x, size_t from) {
  if (from >= x.size()) return 0.0;
  double e = 0.0;
  for (size_t i = from; i < x.size(); ++i) e += double(x[i]) * double(x[i]);
  return std::sqrt(e / double(x.size() - from));
}

}  // namespace qktest
