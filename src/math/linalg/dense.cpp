#include "math/linalg/dense.hpp"

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "math/linalg/blas_api.hpp"

namespace veskar::linalg {

int lapack_dim(std::size_t n, const char* what) {
  if (n > static_cast<std::size_t>(INT_MAX)) runtime_error(std::string(what) + " exceeds the LAPACK index range");
  return static_cast<int>(n);
}

// The _work forms skip LAPACKE's scan of the whole matrix for NaN (a pass over n^2/2
// elements per call); a non-finite input instead shows on the factor's diagonal, since every
// element of the triangle enters the pivot of its row.
bool spd_factor(double* a, std::size_t n) {
  if (n == 0) return true;
  const int nn = lapack_dim(n, "matrix size");
  if (blas::LAPACKE_dpotrf_work(LAPACK_COL_MAJOR, 'L', nn, a, nn) != 0) return false;
  for (std::size_t j = 0; j < n; ++j)
    if (!std::isfinite(a[j * n + j])) return false;
  return true;
}

double spd_log_det(const double* l, std::size_t n) {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) s += std::log(l[j * n + j]);
  return 2.0 * s;
}

void spd_solve(const double* l, std::size_t n, double* b, std::size_t nrhs) {
  if (n == 0 || nrhs == 0) return;
  const int nn = lapack_dim(n, "matrix size");
  const int nr = lapack_dim(nrhs, "right-hand side count");
  // dpotrs only reads the factor; LAPACKE's prototype is not const.
  blas::LAPACKE_dpotrs_work(LAPACK_COL_MAJOR, 'L', nn, nr, const_cast<double*>(l), nn, b, nn);
}

bool spd_inverse(double* l, std::size_t n) {
  if (n == 0) return true;
  const int nn = lapack_dim(n, "matrix size");
  return blas::LAPACKE_dpotri_work(LAPACK_COL_MAJOR, 'L', nn, l, nn) == 0;
}

void mirror_lower(double* a, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = j + 1; i < n; ++i) a[i * n + j] = a[j * n + i];
}

bool lu_solve(double* a, std::size_t n, double* b) {
  if (n == 0) return true;
  const int nn = lapack_dim(n, "matrix size");
  std::vector<lapack_int> pivots(n);
  if (blas::LAPACKE_dgetrf(LAPACK_COL_MAJOR, nn, nn, a, nn, pivots.data()) != 0) return false;
  return blas::LAPACKE_dgetrs(LAPACK_COL_MAJOR, 'N', nn, 1, a, nn, pivots.data(), b, nn) == 0;
}

}  // namespace veskar::linalg
