#include "math/student_t.hpp"
#include "math/student_t_lanes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <math.h>

namespace veskar::math {

namespace {
using namespace cf_limits;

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

namespace {

// The fraction with its partial numerators from `terms` (first(), odd(m), even(m), each
// without the factor x): computed on the spot or read from a CfTerms, the same values.
template <class Terms>
double cf_from(const Terms& terms, double x) {
  double c = 1.0;
  double d = recip_floored(1.0 - terms.first() * x);
  double h = d;
  for (int m = 1; m <= kMaxTerms; ++m) {
    double aa = terms.odd(m) * x;
    d = recip_floored(1.0 + aa * d);
    c = floored(1.0 + aa / c);
    h = h * (d * c);
    aa = terms.even(m) * x;
    d = recip_floored(1.0 + aa * d);
    c = floored(1.0 + aa / c);
    const double del = d * c;
    h = h * del;
    if (std::fabs(del - 1.0) < kEps) break;
  }
  return h;
}

struct TermsOnTheSpot {
  double a, b;
  double first() const { return cf_first(a, b); }
  double odd(int m) const { return cf_odd(a, b, m); }
  double even(int m) const { return cf_even(a, b, m); }
};

struct TermsTable {
  const CfTerms& t;
  double first() const { return t.first; }
  double odd(int m) const { return t.odd[m]; }
  double even(int m) const { return t.even[m]; }
};

}  // namespace

void fill_cf_terms(double a, double b, CfTerms& terms) {
  terms.first = cf_first(a, b);
  terms.odd[0] = terms.even[0] = 0.0;
  for (int m = 1; m <= kMaxTerms; ++m) {
    terms.odd[m] = cf_odd(a, b, m);
    terms.even[m] = cf_even(a, b, m);
  }
}

double incomplete_beta_cf(double a, double b, double x) { return cf_from(TermsOnTheSpot{a, b}, x); }

namespace {

// ln Γ(a + 1/2) − ln Γ(a). From two log-gamma values at small a; at large a those values are
// large and their difference would keep only their absolute error (1e-8 at a = 5e6), so there
// it comes from Stirling's series of both, the leading terms combined without cancellation.
double log_gamma_half_step(double a) {
  if (a < 15.0) return log_gamma(a + 0.5) - log_gamma(a);
  auto tail = [](double z) {  // Stirling's series after its leading terms, through z^-9
    const double r = 1.0 / z, r2 = r * r;
    return r * (1.0 / 12.0 - r2 * (1.0 / 360.0 - r2 * (1.0 / 1260.0 - r2 * (1.0 / 1680.0 - r2 / 1188.0))));
  };
  // (a)·ln(a + 1/2) − (a − 1/2)·ln(a) − 1/2 = ln(a)/2 + (a·ln(1 + 1/(2a)) − 1/2)
  const double h = 0.5 / a;
  const double lead = a * std::log1p(h) - 0.5;
  return 0.5 * std::log(a) + lead + (tail(a + 0.5) - tail(a));
}

// I_x(a, 1/2) for large a as a sum of incomplete gamma functions. With x = e^{−v0} and
// T = a − 1/4, substituting s = e^{−v} in the integral gives
//   I_x(a, 1/2) = Σ_n f_n · T^{−1/2−2n} · Γ(1/2 + 2n, T·v0) / B(a, 1/2),
// f_n the coefficients of (sinh(v/2)/(v/2))^{−1/2} in powers of v². The terms fall like
// (2n/(2πT))² and (v0/2π)², so a few reach full precision, where the continued fraction needs
// about √a terms near its switch point and stopped short of them.
constexpr double kLargeA = 250.0;  // df >= 500
constexpr int kExpansionTerms = 30;

struct ExpansionCoefficients {
  double f[kExpansionTerms + 1];
};

// f_n from h(w) = sinh(v/2)/(v/2) = Σ_k w^k / (4^k (2k+1)!), w = v², raised to the power −1/2
// by the recurrence of a power of a series: n·f_n = Σ_{k=1..n} (k/2 − n)·h_k·f_{n−k}.
const ExpansionCoefficients& expansion_coefficients() {
  static const ExpansionCoefficients table = [] {
    long double h[kExpansionTerms + 1], f[kExpansionTerms + 1];
    h[0] = 1.0L;
    for (int k = 1; k <= kExpansionTerms; ++k) h[k] = h[k - 1] / (4.0L * (2 * k) * (2 * k + 1));
    ExpansionCoefficients out{};
    f[0] = 1.0L;
    out.f[0] = 1.0;
    for (int n = 1; n <= kExpansionTerms; ++n) {
      long double sum = 0.0L;
      for (int k = 1; k <= n; ++k) sum += (0.5L * k - n) * h[k] * f[n - k];
      f[n] = sum / n;
      out.f[n] = static_cast<double>(f[n]);
    }
    return out;
  }();
  return table;
}

// Γ(1/2, u) = √π·erfc(s), s = √u, w = e^{−u}: from erfc while its value is far from the
// subnormal range, beyond as w over the continued fraction s + (1/2)/(s + 1/(s + (3/2)/(s + …))),
// which at such arguments is exact to rounding in 60 terms.
double upper_gamma_half(double u, double s, double w) {
  constexpr double kSqrtPi = 1.7724538509055160273;
  if (u < 600.0) return kSqrtPi * std::erfc(s);
  double tail = s;
  for (int k = 60; k >= 1; --k) tail = s + 0.5 * k / tail;
  return w / tail;
}

}  // namespace

StudentT::StudentT(std::uint32_t df_)
    : df(df_),
      d(static_cast<double>(df_)),
      a(d / 2.0),
      lbeta(log_gamma(0.5) - log_gamma_half_step(a)),
      big_t(a - 0.25),
      inv_big_t(1.0 / big_t),
      large_scale(std::exp(-lbeta - 0.5 * std::log(big_t))) {
  fill_cf_terms(a, 0.5, lower);
  fill_cf_terms(0.5, a, upper);
}

namespace {

// The lower form's I_x(a, 1/2), x = d/(d + tt), for a >= kLargeA.
inline double incomplete_beta_large_a(const StudentT& dist, double tt) {
  const ExpansionCoefficients& c = expansion_coefficients();
  const double v0 = std::log1p(tt / dist.d);
  const double u = dist.big_t * v0;
  // p < e^{−u}: 0 once that is below the smallest float64 (and long before the sum diverges).
  if (!(u < 745.0)) return 0.0;
  const double s = std::sqrt(u);
  const double w = std::exp(-u);
  // Γ(1/2 + m, u) / T^m, raised two orders a term: Γ(s + 1, u) = s·Γ(s, u) + u^s·e^{−u}.
  double g = upper_gamma_half(u, s, w);
  double z = w * s * dist.inv_big_t;  // u^{1/2+m}·e^{−u} / T^{m+1}
  double order = 0.5;
  double sum = g;
  for (int n = 1; n <= kExpansionTerms; ++n) {
    g = order * dist.inv_big_t * g + z;
    z *= v0;
    order += 1.0;
    g = order * dist.inv_big_t * g + z;
    z *= v0;
    order += 1.0;
    const double term = c.f[n] * g;
    sum += term;
    if (!(std::fabs(term) >= 1e-17 * sum)) break;
  }
  return dist.large_scale * sum;
}

// Step 3 of the p-value up to the continued fraction: either a final raw value, or the
// fraction's arguments with the factor and form that turn it into the raw value.
struct Pending {
  bool direct;
  double raw;      // when direct
  double a, b, x;  // fraction arguments
  double factor;   // bt / a (lower form) or bt + bt (upper form)
  bool upper;
};

// Fills q field by field: a whole struct built on the stack and copied into the caller's
// array was written in parts and read back whole, a stalled store per statistic.
inline void prepare(const StudentT& dist, double t, Pending& q) {
  q.upper = false;
  q.direct = true;
  // x = d/(t² + d) and its complement t²/(t² + d), each from its own quotient: near t = 0 the
  // complement is far below the rounding of x, and the upper form needs it to full precision.
  const double tt = t * t;
  const double sum = tt + dist.d;
  const double x = dist.d / sum;
  const double xc = tt / sum;
  if (std::isnan(x) || x < 0.0 || x > 1.0) {
    q.raw = NAN;
    return;
  }
  if (x == 0.0) {
    q.raw = 0.0;
    return;
  }
  if (xc == 0.0) {
    q.raw = 1.0;
    return;
  }
  const double a = dist.a;
  const bool lower = x < (a + 1.0) / (a + 0.5 + 2.0);
  if (lower && a >= kLargeA) {
    q.raw = incomplete_beta_large_a(dist, tt);
    return;
  }
  // a·ln(x) = −a·ln(1 + t²/d): the logarithm of a value near 1 kept to full precision.
  const double bt = std::exp(-a * std::log1p(tt / dist.d) + 0.5 * std::log(xc) - dist.lbeta);
  q.direct = false;
  if (lower) {
    q.a = a, q.b = 0.5, q.x = x, q.factor = bt / a;
  } else {
    q.a = 0.5, q.b = a, q.x = xc, q.factor = bt + bt, q.upper = true;
  }
}

// order[0 .. n) = 0 .. n-1 by key, two passes of eight bits (stable: equal keys keep their order).
inline void radix_order(const std::uint16_t* key, std::size_t n, std::uint8_t* order) {
  std::uint8_t tmp[128];
  std::uint32_t count[256];
  for (int pass = 0; pass < 2; ++pass) {
    const int shift = 8 * pass;
    std::fill(count, count + 256, 0u);
    for (std::size_t i = 0; i < n; ++i) ++count[(key[i] >> shift) & 0xff];
    std::uint32_t sum = 0;
    for (auto& c : count) {
      const std::uint32_t v = c;
      c = sum;
      sum += v;
    }
    if (pass == 0)
      for (std::size_t i = 0; i < n; ++i) tmp[count[key[i] & 0xff]++] = static_cast<std::uint8_t>(i);
    else
      for (std::size_t i = 0; i < n; ++i) order[count[key[tmp[i]] >> 8]++] = tmp[i];
  }
}

inline double finish(const Pending& q, double cf) { return q.upper ? 1.0 - q.factor * cf : q.factor * cf; }

constexpr int kLanes = 8;

// Eight fractions one by one, where the processor has no eight-lane form.
void incomplete_beta_cf8_plain(const CfTerms* const* terms, const double* x, double* out) {
  for (int l = 0; l < kLanes; ++l) out[l] = cf_from(TermsTable{*terms[l]}, x[l]);
}

using Cf8 = void (*)(const CfTerms* const*, const double*, double*);

Cf8 best_cf8() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) return incomplete_beta_cf8_avx512;
#endif
  return incomplete_beta_cf8_plain;
}

void incomplete_beta_cf8(const CfTerms* const* terms, const double* x, double* out) {
  static const Cf8 cf8 = best_cf8();
  cf8(terms, x, out);
}

}  // namespace

double student_t_two_sided_p(std::uint32_t df, double t) {
  if (std::isnan(t)) return t;
  if (std::isinf(t)) return kMinPValue;
  const StudentT dist(df);
  Pending q;
  prepare(dist, t, q);
  return clamp_p_value(q.direct ? q.raw : finish(q, incomplete_beta_cf(q.a, q.b, q.x)));
}

void student_t_two_sided_p_many(const StudentT& dist, const double* t, double* p, std::size_t count) {
  // Statistics are taken in pieces; within a piece the fractions are ordered by form and
  // argument so that lanes that converge alike run together (each lane's result does not
  // depend on its neighbours).
  constexpr std::size_t kPiece = 128;
  Pending pending[kPiece];
  static_assert(kPiece <= 128);
  std::size_t slot[kPiece];
  // Sort keys (see radix_order): the fraction's form, then its argument's leading bits.
  std::uint16_t key[kPiece];
  std::uint8_t order[kPiece];
  for (std::size_t start = 0; start < count; start += kPiece) {
    const std::size_t end = count - start < kPiece ? count : start + kPiece;
    std::size_t used = 0;
    for (std::size_t k = start; k < end; ++k) {
      if (std::isnan(t[k])) {
        p[k] = t[k];
        continue;
      }
      if (std::isinf(t[k])) {
        p[k] = kMinPValue;
        continue;
      }
      Pending& q = pending[used];
      prepare(dist, t[k], q);
      if (q.direct) {
        p[k] = clamp_p_value(q.raw);
        continue;
      }
      slot[used] = k;
      // The form in the sign bit, then the argument's exponent and first mantissa bits.
      key[used] = static_cast<std::uint16_t>((std::bit_cast<std::uint64_t>(q.x) >> 48) | (q.upper ? 0x8000u : 0u));
      ++used;
    }
    radix_order(key, used, order);
    for (std::size_t g = 0; g < used; g += kLanes) {
      const CfTerms* terms[kLanes];
      double x[kLanes], cf[kLanes];
      const std::size_t lanes = used - g < kLanes ? used - g : kLanes;
      for (std::size_t l = 0; l < kLanes; ++l) {  // idle lanes repeat the first
        const Pending& q = pending[order[g + (l < lanes ? l : 0)]];
        terms[l] = q.upper ? &dist.upper : &dist.lower;
        x[l] = q.x;
      }
      incomplete_beta_cf8(terms, x, cf);
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::size_t u = order[g + l];
        p[slot[u]] = clamp_p_value(finish(pending[u], cf[l]));
      }
    }
  }
}

}  // namespace veskar::math
