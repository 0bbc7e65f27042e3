#include "math/student_t.hpp"
#include "math/student_t_lanes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <math.h>

#include "math/vexp.hpp"
#include "math/vlog.hpp"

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

// From u = kFractionU on, e^{u}·Γ(1/2, u) = 1/F(s), s = √u, with the continued fraction
// F(s) = s + (1/2)/(s + 1/(s + (3/2)/(s + …))) run from its K-th term back to the first as a ratio
// N/D (no division a term, and as accurate as dividing); below, from erfc.
constexpr double kFractionU = 3.0;
// p < e^{−u}/(s√π): below the smallest normal float64 from here on.
constexpr double kFloorU = 708.0;

// Terms of the fraction for a relative error below 2e-17 from the tier's lowest u on.
constexpr int kFractionTiers = 13;
constexpr double kTierU[kFractionTiers] = {200.0, 100.0, 50.0, 30.0, 20.0, 16.0,      12.0,
                                           10.0,  8.0,   6.0,  5.0,  4.0,  kFractionU};
constexpr int kTierTerms[kFractionTiers] = {8, 10, 12, 15, 19, 22, 26, 30, 35, 43, 50, 60, 77};

inline int fraction_tier(double u) {
  int tier = 0;
  while (u < kTierU[tier]) ++tier;
  return tier;
}

constexpr std::size_t kPiece = 128;  // statistics taken at once

// a where mask is all ones, b where it is zero. Selections in the vector loops are bitwise:
// with a branch the loops would stay scalar.
[[gnu::always_inline]] inline double pick(std::uint64_t mask, double a, double b) {
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) | (std::bit_cast<std::uint64_t>(b) & ~mask));
}
[[gnu::always_inline]] inline std::uint64_t all_ones_if(bool c) { return 0 - static_cast<std::uint64_t>(c); }

// bt[i] = x^a·(1 − x)^{1/2}/B(a, 1/2) = exp(−a·ln(1 + tt/d) + ln(xc)/2 − ln B) for i < n (a·ln(x)
// as −a·ln(1 + t²/d): the logarithm of a value near 1 kept to full precision), from plain
// operations while every step stays in its regular range, else from the C library: one at a
// time, the same rule. n <= kPiece.
[[gnu::target_clones("avx512f", "avx2", "default")]] void fraction_factors(const double* __restrict tt,
                                                                           const double* __restrict xc, double d,
                                                                           double a, double lbeta,
                                                                           double* __restrict bt, std::size_t n) {
  std::uint64_t ok[kPiece];  // n <= kPiece
  std::uint64_t irregular = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double y = tt[i] / d;
    const double arg = -a * log1p_positive(y) + 0.5 * log_regular(xc[i]) - lbeta;
    ok[i] = all_ones_if(y > 0.0) & all_ones_if(y <= 1e308) & all_ones_if(log_is_regular(xc[i])) &
            all_ones_if(arg >= -708.0) & all_ones_if(arg <= 709.0);
    bt[i] = exp_regular(pick(ok[i], arg, 0.0));
    irregular |= ~ok[i];
  }
  if (irregular == 0) return;
  for (std::size_t i = 0; i < n; ++i)
    if (!ok[i]) bt[i] = std::exp(-a * std::log1p(tt[i] / d) + 0.5 * std::log(xc[i]) - lbeta);
}

// v0[i] = ln(1 + tt[i]/d), u[i] = T·v0[i] and s[i] = √u[i] for i < n.
[[gnu::target_clones("avx512f", "avx2", "default")]] void expansion_arguments(const double* __restrict tt, double d,
                                                                              double big_t, double* __restrict v0,
                                                                              double* __restrict u,
                                                                              double* __restrict s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    v0[i] = log1p_positive(tt[i] / d);
    u[i] = big_t * v0[i];
    s[i] = std::sqrt(u[i]);
  }
}

constexpr int kMostTerms = kTierTerms[kFractionTiers - 1];

// scaled[i] = e^{u}·Γ(1/2, u) at s[i] = √u for i < n <= kPiece, the statistics ordered by the
// terms they need, most first: those with k terms or more are the first live[k]. Each starts at
// its own last term, as it would alone.
[[gnu::target_clones("avx512f", "avx2", "default")]] void scaled_upper_gamma_half(const double* __restrict s,
                                                                                  const std::size_t* live,
                                                                                  double* __restrict scaled,
                                                                                  std::size_t n) {
  double num[kPiece], den[kPiece];
  for (std::size_t i = 0; i < n; ++i) {
    num[i] = s[i];
    den[i] = 1.0;
  }
  for (int k = kMostTerms; k >= 1; --k) {
    const double half_k = 0.5 * k;
    const std::size_t m = live[k];
    for (std::size_t i = 0; i < m; ++i) {
      const double next = s[i] * num[i] + half_k * den[i];
      den[i] = num[i];
      num[i] = next;
    }
  }
  for (std::size_t i = 0; i < n; ++i) scaled[i] = den[i] / num[i];
}

// I_x(a, 1/2) for large a as a sum of incomplete gamma functions (see above), n <= kPiece: from
// each statistic's v0, u = T·v0, s = √u and scaled = e^{u}·Γ(1/2, u), the sum is taken in units of
// e^{−u} (no subnormal terms far in the tail) and scaled back at the end; raw[i] = 0 from kFloorU.
// A statistic's terms stop at its own first negligible one, as one at a time would.
[[gnu::target_clones("avx512f", "avx2", "default")]] void expansion_sums(
    const double* __restrict f, double inv_big_t, double large_scale, const double* __restrict v0,
    const double* __restrict u, const double* __restrict s, const double* __restrict scaled, double* __restrict raw,
    std::size_t n) {
  double g[kPiece], z[kPiece], sum[kPiece];
  std::uint64_t on[kPiece];  // all ones while a statistic's terms go on
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = scaled[i];         // Γ(1/2 + m, u)·e^{u} / T^m
    z[i] = s[i] * inv_big_t;  // u^{1/2+m} / T^{m+1}
    sum[i] = g[i];
    on[i] = all_ones_if(u[i] < kFloorU);
  }
  // Raised two orders a term: Γ(s + 1, u) = s·Γ(s, u) + u^s·e^{−u}.
  double order = 0.5;
  for (int m = 1; m <= kExpansionTerms; ++m) {
    const double r1 = order * inv_big_t, r2 = (order + 1.0) * inv_big_t;
    order += 2.0;
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double g1 = r1 * g[i] + z[i];
      const double z1 = z[i] * v0[i];
      const double g2 = r2 * g1 + z1;
      const double z2 = z1 * v0[i];
      const double term = f[m] * g2;
      const double next = sum[i] + term;
      const std::uint64_t live = on[i];
      g[i] = pick(live, g2, g[i]);
      z[i] = pick(live, z2, z[i]);
      sum[i] = pick(live, next, sum[i]);
      on[i] = live & all_ones_if(std::fabs(term) >= 1e-17 * next);
      any |= on[i];
    }
    if (any == 0) break;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t inside = all_ones_if(u[i] < kFloorU);
    const double w = exp_regular(-pick(inside, u[i], kFloorU));
    raw[i] = pick(inside, large_scale * sum[i] * w, 0.0);
  }
}

}  // namespace

StudentT::StudentT(std::uint32_t df_)
    : df(df_),
      d(static_cast<double>(df_)),
      a(d / 2.0),
      lbeta(log_gamma(0.5) - log_gamma_half_step(a)),
      lower_limit((a + 1.0) / (a + 0.5 + 2.0)),
      big_t(a - 0.25),
      inv_big_t(1.0 / big_t),
      large_scale(std::exp(-lbeta - 0.5 * std::log(big_t))) {
  fill_cf_terms(a, 0.5, lower);
  fill_cf_terms(0.5, a, upper);
}

namespace {

// raw[i] = I_x(a, 1/2), x = d/(d + tt[i]), for a >= kLargeA and n <= kPiece. Each value depends
// on its own statistic alone: one at a time gives the same bits.
void incomplete_beta_large_a_many(const StudentT& dist, const double* tt, double* raw, std::size_t n) {
  constexpr double kSqrtPi = 1.7724538509055160273;
  if (n == 0) return;
  double v0[kPiece], u[kPiece], s[kPiece], scaled[kPiece];
  expansion_arguments(tt, dist.d, dist.big_t, v0, u, s, n);
  // The fraction's statistics grouped by tier, the lowest u (most terms) first: by rank
  // kFractionTiers − 1 − tier, stably.
  std::size_t count[kFractionTiers + 1] = {};
  std::uint8_t rank[kPiece];
  constexpr std::uint8_t kNone = kFractionTiers;
  for (std::size_t i = 0; i < n; ++i) {
    rank[i] = kNone;
    if (!(u[i] < kFloorU)) {
      scaled[i] = 0.0;
    } else if (u[i] < kFractionU) {
      scaled[i] = kSqrtPi * std::erfc(s[i]) * exp_regular(u[i]);
    } else {
      rank[i] = static_cast<std::uint8_t>(kFractionTiers - 1 - fraction_tier(u[i]));
      ++count[rank[i] + 1];
    }
  }
  for (int r = 0; r < kFractionTiers; ++r) count[r + 1] += count[r];
  const std::size_t fractions = count[kFractionTiers];
  if (fractions > 0) {
    double st[kPiece], gt[kPiece];
    std::uint8_t at[kPiece];
    std::size_t next[kFractionTiers];
    std::copy(count, count + kFractionTiers, next);
    for (std::size_t i = 0; i < n; ++i) {
      if (rank[i] == kNone) continue;
      const std::size_t j = next[rank[i]]++;
      st[j] = s[i];
      at[j] = static_cast<std::uint8_t>(i);
    }
    // live[k]: the statistics of the ranks whose tier needs k terms or more.
    std::size_t live[kMostTerms + 1];
    int k = kMostTerms;
    for (int r = 0; r < kFractionTiers; ++r) {
      const int fewer = r + 1 < kFractionTiers ? kTierTerms[kFractionTiers - 2 - r] : 0;
      for (; k > fewer; --k) live[k] = count[r + 1];
    }
    scaled_upper_gamma_half(st, live, gt, fractions);
    for (std::size_t j = 0; j < fractions; ++j) scaled[at[j]] = gt[j];
  }
  expansion_sums(expansion_coefficients().f, dist.inv_big_t, dist.large_scale, v0, u, s, scaled, raw, n);
}

// What a statistic needs: a value at once, the large-a expansion, or the continued fraction
// in its lower (I_x(a, 1/2)) or upper (1 − I_xc(1/2, a)) form.
enum Kind : std::uint64_t { kKeepNan, kInfinite, kRawNan, kRawZero, kRawOne, kExpansion, kLower, kUpper };

// The value of the kinds below kExpansion.
inline double direct_p(std::uint64_t kind, double t) {
  switch (kind) {
    case kKeepNan: return t;
    case kInfinite: return kMinPValue;
    case kRawNan: return clamp_p_value(NAN);
    case kRawZero: return clamp_p_value(0.0);
    default: return clamp_p_value(1.0);
  }
}

// tt = t², x = d/(t² + d) and its complement xc = t²/(t² + d), each from its own quotient (near
// t = 0 the complement is far below the rounding of x, and the upper form needs it to full
// precision), and the statistic's kind, for i < n. Branch-free, so that it vectorises.
[[gnu::target_clones("avx512f", "avx2", "default")]] void classify(double d, double lower_limit, bool large_a,
                                                                   const double* __restrict t, double* __restrict tt,
                                                                   double* __restrict x, double* __restrict xc,
                                                                   std::uint64_t* __restrict kind, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    tt[i] = t[i] * t[i];
    const double sum = tt[i] + d;
    x[i] = d / sum;
    xc[i] = tt[i] / sum;
    const bool lower = x[i] < lower_limit;
    const bool in_range = static_cast<int>(x[i] >= 0.0) & static_cast<int>(x[i] <= 1.0);
    const bool infinite = std::fabs(t[i]) == std::numeric_limits<double>::infinity();
    std::uint64_t k = lower ? (large_a ? kExpansion : kLower) : kUpper;
    k = xc[i] == 0.0 ? kRawOne : k;
    k = x[i] == 0.0 ? kRawZero : k;
    k = in_range ? k : kRawNan;
    k = infinite ? kInfinite : k;
    kind[i] = t[i] != t[i] ? kKeepNan : k;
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
  double p;
  student_t_two_sided_p_many(StudentT(df), &t, &p, 1);
  return p;
}

void student_t_two_sided_p_many(const StudentT& dist, const double* t, double* p, std::size_t count) {
  // Statistics are taken in pieces; within a piece the fractions are ordered by form and
  // argument so that lanes that converge alike run together (each lane's result does not
  // depend on its neighbours), and the expansions run together.
  static_assert(kPiece <= 128);
  double tt[kPiece], x[kPiece], xc[kPiece];
  std::uint64_t kind[kPiece];
  double expansion_tt[kPiece], expansion_raw[kPiece];
  std::size_t expansion_slot[kPiece];
  std::uint8_t fraction[kPiece];  // a fraction's statistic within the piece
  double fraction_tt[kPiece], fraction_xc[kPiece], fraction_x[kPiece], factor[kPiece];
  bool upper[kPiece];
  // Sort keys (see radix_order): the fraction's form, then its argument's leading bits.
  std::uint16_t key[kPiece];
  std::uint8_t order[kPiece];
  const bool large_a = dist.a >= kLargeA;
  for (std::size_t start = 0; start < count; start += kPiece) {
    const std::size_t n = count - start < kPiece ? count - start : kPiece;
    classify(dist.d, dist.lower_limit, large_a, t + start, tt, x, xc, kind, n);
    // Lists grown without branches (a slot is written, then kept or not).
    std::size_t expansions = 0, used = 0;
    for (std::size_t i = 0; i < n; ++i) {
      expansion_tt[expansions] = tt[i];
      expansion_slot[expansions] = start + i;
      expansions += kind[i] == kExpansion;
      fraction[used] = static_cast<std::uint8_t>(i);
      used += kind[i] >= kLower;
      if (kind[i] < kExpansion) p[start + i] = direct_p(kind[i], t[start + i]);
    }
    incomplete_beta_large_a_many(dist, expansion_tt, expansion_raw, expansions);
    for (std::size_t j = 0; j < expansions; ++j) p[expansion_slot[j]] = clamp_p_value(expansion_raw[j]);
    if (used == 0) continue;
    for (std::size_t j = 0; j < used; ++j) {
      const std::size_t i = fraction[j];
      upper[j] = kind[i] == kUpper;
      fraction_x[j] = upper[j] ? xc[i] : x[i];
      fraction_tt[j] = tt[i];
      fraction_xc[j] = xc[i];
      // The form in the sign bit, then the argument's exponent and first mantissa bits.
      key[j] =
          static_cast<std::uint16_t>((std::bit_cast<std::uint64_t>(fraction_x[j]) >> 48) | (upper[j] ? 0x8000u : 0u));
    }
    fraction_factors(fraction_tt, fraction_xc, dist.d, dist.a, dist.lbeta, factor, used);
    for (std::size_t j = 0; j < used; ++j) factor[j] = upper[j] ? factor[j] + factor[j] : factor[j] / dist.a;
    // A few groups gain less from the order than the radix passes' fixed 512 steps cost (and a
    // lane's result never depends on its neighbours).
    if (used <= 4 * kLanes)
      for (std::size_t j = 0; j < used; ++j) order[j] = static_cast<std::uint8_t>(j);
    else radix_order(key, used, order);
    for (std::size_t g = 0; g < used; g += kLanes) {
      const CfTerms* terms[kLanes];
      double lane_x[kLanes], cf[kLanes];
      const std::size_t lanes = used - g < kLanes ? used - g : kLanes;
      for (std::size_t l = 0; l < kLanes; ++l) {  // idle lanes repeat the first
        const std::size_t j = order[g + (l < lanes ? l : 0)];
        terms[l] = upper[j] ? &dist.upper : &dist.lower;
        lane_x[l] = fraction_x[j];
      }
      incomplete_beta_cf8(terms, lane_x, cf);
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::size_t j = order[g + l];
        const double raw = upper[j] ? 1.0 - factor[j] * cf[l] : factor[j] * cf[l];
        p[start + fraction[j]] = clamp_p_value(raw);
      }
    }
  }
}

}  // namespace veskar::math
