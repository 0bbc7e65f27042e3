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

}  // namespace

StudentT::StudentT(std::uint32_t df_)
    : df(df_), d(static_cast<double>(df_)), a(d / 2.0), lbeta(log_gamma(0.5) - log_gamma_half_step(a)) {
  fill_cf_terms(a, 0.5, lower);
  fill_cf_terms(0.5, a, upper);
}

namespace {

// Step 3 of the p-value up to the continued fraction: either a final raw value, or the
// fraction's arguments with the factor and form that turn it into the raw value.
struct Pending {
  bool direct;
  double raw;      // when direct
  double a, b, x;  // fraction arguments
  double factor;   // bt / a (lower form) or bt + bt (upper form)
  bool upper;
};

inline Pending prepare(const StudentT& dist, double t) {
  // x = d/(t² + d) and its complement t²/(t² + d), each from its own quotient: near t = 0 the
  // complement is far below the rounding of x, and the upper form needs it to full precision.
  const double tt = t * t;
  const double sum = tt + dist.d;
  const double x = dist.d / sum;
  const double xc = tt / sum;
  if (std::isnan(x) || x < 0.0 || x > 1.0) return {true, NAN, 0, 0, 0, 0, false};
  if (x == 0.0) return {true, 0.0, 0, 0, 0, 0, false};
  if (xc == 0.0) return {true, 1.0, 0, 0, 0, 0, false};
  const double a = dist.a;
  // a·ln(x) = −a·ln(1 + t²/d): the logarithm of a value near 1 kept to full precision.
  const double bt = std::exp(-a * std::log1p(tt / dist.d) + 0.5 * std::log(xc) - dist.lbeta);
  if (x < (a + 1.0) / (a + 0.5 + 2.0)) return {false, 0.0, a, 0.5, x, bt / a, false};
  return {false, 0.0, 0.5, a, xc, bt + bt, true};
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
  const Pending q = prepare(dist, t);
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
  // Sort keys: the fraction's argument (upper forms after all lower ones: x + 2) with its
  // last seven bits replaced by the entry's index, so that plain integers sort, not entries.
  std::uint64_t order[kPiece];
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
      const Pending q = prepare(dist, t[k]);
      if (q.direct) {
        p[k] = clamp_p_value(q.raw);
        continue;
      }
      pending[used] = q;
      slot[used] = k;
      order[used] = (std::bit_cast<std::uint64_t>(q.upper ? q.x + 2.0 : q.x) & ~std::uint64_t{127}) | used;
      ++used;
    }
    std::sort(order, order + used);
    for (std::size_t u = 0; u < used; ++u) order[u] &= 127;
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
