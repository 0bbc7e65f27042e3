#include "math/linalg/dense.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "common/checked_size.hpp"
#include "common/error.hpp"
#include "math/linalg/blas.hpp"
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

bool sym_eigen_rows(double* a, std::size_t n, double* w) {
  if (n == 0) return true;
  const int nn = lapack_dim(n, "matrix size");
  const BlasSingleThread one_blas_thread;
  // Read column-major, the row-major buffer is a'; its upper triangle is a's lower one, and
  // its eigenvector columns are the rows of U'.
  return blas::LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'U', nn, a, nn, w) == 0;
}

void gemm_rows(const double* a, std::size_t m, std::size_t k, const double* b, std::size_t n, double* c) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    std::fill(c, c + m * n, 0.0);
    return;
  }
  const int mm = lapack_dim(m, "rows of a"), kk = lapack_dim(k, "columns of a"), nn = lapack_dim(n, "columns of b");
  const BlasSingleThread one_blas_thread;
  blas::cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, mm, nn, kk, 1.0, a, kk, b, nn, 0.0, c, nn);
}

void qr_upper_rows(const double* a, std::size_t rows, std::size_t cols, double* r) {
  const std::size_t k = std::min(rows, cols);
  std::fill(r, r + k * cols, 0.0);
  if (k == 0) return;
  const int mm = lapack_dim(rows, "rows"), nn = lapack_dim(cols, "columns");
  std::vector<double> col(checked_size(rows, cols)), tau(k);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) col[j * rows + i] = a[i * cols + j];
  const BlasSingleThread one_blas_thread;
  blas::LAPACKE_dgeqrf(LAPACK_COL_MAJOR, mm, nn, col.data(), mm, tau.data());
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i; j < cols; ++j) r[i * cols + j] = col[j * rows + i];
}

}  // namespace veskar::linalg
