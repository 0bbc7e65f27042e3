#include "stats/assoc/student_t.hpp"

#include <cmath>
#include <math.h>

namespace veskar::stats {

namespace {
constexpr double kFpMin = 1e-300;
constexpr double kInvFpMin = 9.999999999999999e299;
constexpr double kEps = 3e-14;
constexpr int kMaxTerms = 200;

// The floors apply to the value before the reciprocal and are positive whatever its sign.
inline double recip_floored(double d) { return std::fabs(d) < kFpMin ? kInvFpMin : 1.0 / d; }
inline double floored(double c) { return std::fabs(c) < kFpMin ? kFpMin : c; }

// The reentrant form where the C library has one: plain lgamma writes the global signgam,
// a data race when the scan workers call it at once.
inline double log_gamma(double v) {
#if defined(__GLIBC__)
  int sign = 0;
  return ::lgamma_r(v, &sign);
#else
  return std::lgamma(v);
#endif
}
}  // namespace

double incomplete_beta_cf(double a, double b, double x) {
  const double qab = a + b;
  const double qap = a + 1.0;
  const double qam = a - 1.0;
  double c = 1.0;
  double d = recip_floored(1.0 - qab * x / qap);
  double h = d;
  for (int m = 1; m <= kMaxTerms; ++m) {
    const double md = static_cast<double>(m);
    const double m2 = 2.0 * md;
    double aa = md * (b - md) * x / ((qam + m2) * (a + m2));
    d = recip_floored(1.0 + aa * d);
    c = floored(1.0 + aa / c);
    h = h * (d * c);
    aa = -(a + md) * (qab + md) * x / ((a + m2) * (qap + m2));
    d = recip_floored(1.0 + aa * d);
    c = floored(1.0 + aa / c);
    const double del = d * c;
    h = h * del;
    if (std::fabs(del - 1.0) < kEps) break;
  }
  return h;
}

double student_t_two_sided_p(std::uint32_t df, double t) {
  if (std::isnan(t)) return t;
  if (std::isinf(t)) return kMinPValue;
  const double d = static_cast<double>(df);
  const double x = d / (t * t + d);
  double p;
  if (std::isnan(x) || x < 0.0 || x > 1.0) {
    p = NAN;
  } else if (x == 0.0) {
    p = 0.0;
  } else if (x == 1.0) {
    p = 1.0;
  } else {
    const double a = d / 2.0;
    const double lbeta = log_gamma(a) + log_gamma(0.5) - log_gamma(a + 0.5);
    const double bt = std::exp(a * std::log(x) + 0.5 * std::log(1.0 - x) - lbeta);
    if (x < (a + 1.0) / (a + 0.5 + 2.0)) p = (bt / a) * incomplete_beta_cf(a, 0.5, x);
    else p = 1.0 - (bt + bt) * incomplete_beta_cf(0.5, a, 1.0 - x);
  }
  if (!std::isfinite(p)) p = 1.0;
  if (p < kMinPValue) p = kMinPValue;
  if (p > 1.0) p = 1.0;
  return p;
}

}  // namespace veskar::stats
