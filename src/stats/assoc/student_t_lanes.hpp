// Eight-lane continued fractions of the Student-t p-value, one build per instruction set.
#pragma once

namespace veskar::stats {

// out[l] = incomplete_beta_cf(a[l], b[l], x[l]) for l < 8, bit for bit. Needs AVX-512F/DQ.
void incomplete_beta_cf8_avx512(const double* a, const double* b, const double* x, double* out);

}  // namespace veskar::stats
