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

// out[l] = incomplete_beta_cf(a[l], b[l], x[l]) for l < 8, bit for bit. Needs AVX-512F/DQ.
void incomplete_beta_cf8_avx512(const double* a, const double* b, const double* x, double* out);

}  // namespace veskar::math
