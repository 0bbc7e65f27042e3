// The eight-lane continued fraction built for AVX-512 (see student_t_cf_body.hpp).
#include "math/student_t_lanes.hpp"

#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,avx2")
#include "math/student_t_cf_body.hpp"

namespace veskar::math {

void incomplete_beta_cf8_avx512(const CfTerms* const* terms, const double* x, double* out) {
  cf_lanes::incomplete_beta_cf8_lanes(terms, x, out);
}

}  // namespace veskar::math
