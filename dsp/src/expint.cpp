// Exponential integral Ei(x) in double precision, by region:
//   x < -5 or x >= 50   continued fraction of -E1(-x)
//   -5 <= x < 6.8       power series in harmonic numbers
//   6.8 <= x < 50       expansion around the nearest integer n, from a table
//                       of Ei(n)
#include <cfloat>
#include <cmath>

#include "qk_eqdesign.h"

namespace {

constexpr double kTolerance = 2.220446049250313e-15;
constexpr double kEulerGamma = 0.5772156649015329;
// Every region converges in well under a hundred terms; the cap only
// guards against a pathological argument looping for ever.
constexpr int kMaxTerms = 1000;

// Ei(n) for n = 7 .. 50.
constexpr int kTableFirst = 7;
constexpr double kEiTable[] = {
    1.915047433355014e+2, 4.4037989953483827e+2, 1.0378782907170896e+3,
    2.4922289762418778e+3, 6.0714063740986115e+3, 1.4959532666397529e+4,
    3.7197688490689036e+4, 9.3192513633965371e+4, 2.349558524907683e+5,
    5.95560998670837e+5, 1.5166378940425169e+6, 3.8779043305974435e+6,
    9.9509072510468448e+6, 2.5615652664056589e+7, 6.6127186355484921e+7,
    1.7114467130036367e+8, 4.4396636983027122e+8, 1.1541153918491829e+9,
    3.0059509065255487e+9, 7.8429409918981864e+9, 2.0496497119880812e+10,
    5.3645118592314694e+10, 1.405991957584069e+11, 3.689732094072742e+11,
    9.6945557596839397e+11, 2.5500435663577869e+12, 6.7146401840764976e+12,
    1.7698037244116269e+13, 4.6690550144661595e+13, 1.2328520799120977e+14,
    3.257988998672264e+14, 8.6163881999657865e+14, 2.2804462003019026e+15,
    6.0397182636112416e+15, 1.6006649143245041e+16, 4.2447960921368508e+16,
    1.1263482901669668e+17, 2.9904447186323367e+17, 7.9439160357044538e+17,
    2.1113423886478242e+18, 5.6143296808103431e+18, 1.4936302131129931e+19,
    3.9754427479037448e+19, 1.0585636897131691e+20,
};
static_assert(sizeof(kEiTable) / sizeof(kEiTable[0]) == 50 - kTableFirst + 1);

// Ei(x) = -e^x / (1 - x - 1/(3 - x - 4/(5 - x - 9/(7 - x - ...)))), by the
// three-term recurrence of its convergents A(k)/B(k), rescaled by B(k-1)
// whenever that exceeds 1 so that nothing overflows.
double continued_fraction(double x) {
  const double ex = std::exp(x);
  if (std::isinf(ex)) return ex;  // beyond the double range
  double a_prev = 0.0, b_prev = 1.0;  // A(k-2), B(k-2)
  double a_last = ex, b_last = 1.0 - x;  // A(k-1), B(k-1)
  double a = a_last, b = b_last;
  for (int k = 1; k <= kMaxTerms; ++k) {
    if (std::fabs(b_last) > 1.0) {
      const double s = b_last;
      a_last /= s;
      a_prev /= s;
      b_prev /= s;
      b_last = 1.0;
    }
    const double h = 1.0 - x + 2.0 * k;
    const double kk = static_cast<double>(k) * k;
    a = h * a_last - kk * a_prev;
    b = h * b_last - kk * b_prev;
    if (std::fabs(a * b_last - b * a_last) <= std::fabs(b * a_last) * kTolerance) break;
    a_prev = a_last;
    b_prev = b_last;
    a_last = a;
    b_last = b;
  }
  return -a / b;
}

// Harmonic numbers H(k) and 1/(k(k-1)) for the power series at x < 0, so
// that its loop holds no division. On -5 <= x < 0 it stops within 50 terms;
// the table's length only bounds the loop.
constexpr int kSeriesTerms = 96;
struct SeriesTable {
  double harmonic[kSeriesTerms + 1];
  double inv_pair[kSeriesTerms + 3];  // 1 / (k (k - 1)), k >= 2
  constexpr SeriesTable() : harmonic(), inv_pair() {
    double h = 0.0;
    for (int k = 1; k <= kSeriesTerms; ++k) {
      h += 1.0 / k;
      harmonic[k] = h;
    }
    for (int k = 2; k <= kSeriesTerms + 2; ++k)
      inv_pair[k] = 1.0 / (static_cast<double>(k) * (k - 1));
  }
};
constexpr SeriesTable kSeries;
static_assert(kSeriesTerms % 2 == 0);

// Ei(x) = ln|x| + gamma - e^x * sum over k >= 1 of H(k) (-x)^k / k!.
//
// x > 0: the terms alternate in sign and cancel; they are formed and added
// one by one.
double series_alternating(double x) {
  const double a = -x;
  double sum = 0.0, term = 1.0, harmonic = 0.0;
  for (int k = 1; k <= kMaxTerms; ++k) {
    term *= a / k;
    harmonic += 1.0 / k;
    const double next = sum + harmonic * term;
    const bool done = std::fabs(next - sum) <= kTolerance * std::fabs(sum);
    sum = next;
    if (done) break;
  }
  return std::log(std::fabs(x)) + kEulerGamma - std::exp(x) * sum;
}

// x < 0: all terms are positive. Two terms a step, each from the one two
// before (no division: the factors come from a table), so that the chains
// of products and sums are half as long; every partial sum is tested.
double series_positive(double x) {
  // Independent of the sum: issued first, they overlap with its loop.
  const double log_part = std::log(-x) + kEulerGamma;
  const double ex = std::exp(x);
  const double a = -x;
  const double a2 = a * a;
  double sum = 0.0;
  double t_odd = a;            // a^k / k!
  double t_even = a2 * 0.5;    // a^(k+1) / (k+1)!
  for (int k = 1; k < kSeriesTerms; k += 2) {
    const double p1 = kSeries.harmonic[k] * t_odd;
    const double p2 = kSeries.harmonic[k + 1] * t_even;
    const double next1 = sum + p1;
    if (next1 - sum <= kTolerance * sum) {
      sum = next1;
      break;
    }
    const double next2 = sum + (p1 + p2);
    if (next2 - next1 <= kTolerance * next1) {
      sum = next2;
      break;
    }
    sum = next2;
    t_odd *= a2 * kSeries.inv_pair[k + 2];
    t_even *= a2 * kSeries.inv_pair[k + 3];
  }
  return log_part - ex * sum;
}

// Ei(x) = Ei(n) + e^n D, D = sum over k >= 0 of (c F(k) - 1) k! / n^(k+1),
// c = e^(x-n), F(k) = sum over j <= k of (n-x)^j / j!.
double around_integer(double x) {
  const int n = static_cast<int>(x + 0.5);
  const double c = std::exp(x - n);
  const double d = n - x;
  double delta = (c - 1.0) / n;
  double f = 1.0, power = 1.0, ratio = 1.0 / n;  // F(k), d^k/k!, k!/n^(k+1)
  for (int k = 1; k <= kMaxTerms; ++k) {
    power *= d / k;
    f += power;
    ratio *= static_cast<double>(k) / n;
    const double term = (c * f - 1.0) * ratio;
    delta += term;
    if (std::fabs(term) <= std::fabs(delta) * kTolerance) break;
  }
  return kEiTable[n - kTableFirst] + std::exp(static_cast<double>(n)) * delta;
}

}  // namespace

double expint_ei(double x) {
  if (std::isnan(x)) return x;
  if (x == 0.0) return -DBL_MAX;
  if (std::isinf(x)) return x > 0.0 ? x : -0.0;
  if (x < -5.0 || x >= 50.0) return continued_fraction(x);
  if (x < 0.0) return series_positive(x);
  if (x < 6.8) return series_alternating(x);
  return around_integer(x);
}
