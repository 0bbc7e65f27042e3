// Eight-lane continued fractions of the Student-t p-value, one build per instruction set.
#pragma once

namespace veskar::math {

// The continued fraction's floors, stop test and term limit, shared by the scalar form and
// the lane forms (which must agree with it bit for bit).
namespace cf_limits {
inline constexpr double kFpMin = 1e-300;
inline constexpr double kInvFpMin = 9.999999999999999e299;
inline constexpr double kEps = 5e-16;
inline constexpr int kMaxTerms = 200;
}  // namespace cf_limits

// The fraction's partial numerators for one (a, b) without their factor x, so that a lane
// multiplies instead of dividing: first = (a + b)/(a + 1), and for m = 1 .. kMaxTerms
// odd[m] = m(b − m)/((a − 1 + 2m)(a + 2m)), even[m] = −(a + m)(a + b + m)/((a + 2m)(a + 1 + 2m)).
struct CfTerms {
  double first;
  double odd[cf_limits::kMaxTerms + 1];
  double even[cf_limits::kMaxTerms + 1];
};

inline double cf_first(double a, double b) { return (a + b) / (a + 1.0); }
inline double cf_odd(double a, double b, int m) {
  const double md = static_cast<double>(m), m2 = 2.0 * md;
  return md * (b - md) / ((a - 1.0 + m2) * (a + m2));
}
inline double cf_even(double a, double b, int m) {
  const double md = static_cast<double>(m), m2 = 2.0 * md;
  return -(a + md) * (a + b + md) / ((a + m2) * (a + 1.0 + m2));
}
void fill_cf_terms(double a, double b, CfTerms& terms);

// out[l] = incomplete_beta_cf(a_l, b_l, x[l]) for l < 8, bit for bit, terms[l] filled for
// (a_l, b_l). Needs AVX-512F/DQ.
void incomplete_beta_cf8_avx512(const CfTerms* const* terms, const double* x, double* out);

}  // namespace veskar::math
