// Two-sided Student-t p-value P(|T| >= |t|) through the regularized incomplete beta
// function. Pure and allocation-free: called for every coefficient of every marker on the
// scan workers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "math/student_t_lanes.hpp"

namespace veskar::math {

// The smallest positive normal float64: the floor of every p-value.
inline constexpr double kMinPValue = 2.2250738585072014e-308;

// A computed p-value brought into [kMinPValue, 1]; a non-finite one gives 1.
inline double clamp_p_value(double p) {
  if (!std::isfinite(p)) return 1.0;
  if (p < kMinPValue) return kMinPValue;
  if (p > 1.0) return 1.0;
  return p;
}

// Continued fraction of I_x(a, b) (modified Lentz, at most 200 terms, relative stop 5e-16).
double incomplete_beta_cf(double a, double b, double x);

// Returns a value in [kMinPValue, 1]; NaN when t is NaN; kMinPValue for an infinite t.
double student_t_two_sided_p(std::uint32_t df, double t);

// The parts of the p-value that depend on df alone, computed once for many statistics.
struct StudentT {
  explicit StudentT(std::uint32_t df);
  std::uint32_t df;
  double d;            // df as float64
  double a;            // d / 2
  double lbeta;        // ln B(a, 1/2)
  double lower_limit;  // (a + 1)/(a + 5/2): the lower form below this x
  // For large a: T = a − 1/4, 1/T and e^{−lbeta}·T^{−1/2}, the expansion's constant factor.
  double big_t, inv_big_t, large_scale;
  CfTerms lower;  // the fraction's terms for I_x(a, 1/2)
  CfTerms upper;  // and for I_x(1/2, a)
};

// p[k] = student_t_two_sided_p(dist.df, t[k]) for k < count, bit for bit; the continued
// fractions of up to eight statistics run side by side.
void student_t_two_sided_p_many(const StudentT& dist, const double* t, double* p, std::size_t count);

}  // namespace veskar::math
