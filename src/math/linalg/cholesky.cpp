/*
 * Factors and solves the small positive-definite systems with plain loops: cholesky_in_place
 * builds L row by row in place, and cholesky_solve_into uses that factor for a forward then a
 * backward substitution.
 */
#include "math/linalg/cholesky.hpp"

#include <cmath>

namespace veskar::linalg {

bool cholesky_in_place(double* a, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    double* lj = a + j * n;
    // Row j is filled for k = 0..j. Each entry uses row j's entries left of k, already written,
    // and row k's finished entries, whose diagonal passed the floor.
    for (std::size_t k = 0; k <= j; ++k) {
      const double* lk = a + k * n;
      double sum = 0.0;
      for (std::size_t l = 0; l < k; ++l) sum += lj[l] * lk[l];
      const double x = lj[k] - sum;
      if (k == j) {
        // The floor is tested before the root; a NaN pivot passes and is stored.
        if (x <= 1e-18) return false;
        lj[j] = std::sqrt(x);
      } else {
        lj[k] = x / lk[k];
      }
    }
    for (std::size_t k = j + 1; k < n; ++k) lj[k] = 0.0;
  }
  return true;
}

void cholesky_solve_into(const double* l, std::size_t n, const double* b, double* x) {
  for (std::size_t i = 0; i < n; ++i) {
    const double* li = l + i * n;
    double acc = 0.0;
    for (std::size_t j = 0; j < i; ++j) acc += li[j] * x[j];
    x[i] = (b[i] - acc) / li[i];
  }
  // The backward pass solves L' x = y in place, reading column d of L down the rows below d, so L'
  // is never formed.
  for (std::size_t d = n; d-- > 0;) {
    double acc = 0.0;
    for (std::size_t k = d + 1; k < n; ++k) acc += l[k * n + d] * x[k];
    x[d] = (x[d] - acc) / l[d * n + d];
  }
}

}  // namespace veskar::linalg
