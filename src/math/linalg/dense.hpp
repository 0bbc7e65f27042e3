// Dense factorisations through LAPACK for the fits that work on whole n x n matrices.
//
// Matrices are float64 in one flat buffer, column-major with leading dimension equal to their
// row count. Symmetric matrices are read and written in their lower triangle only (element
// (i, j), i >= j, at j*n + i); for a symmetric matrix that is the same memory as the upper
// triangle of its row-major form, so row-major callers pass their buffers unchanged.
//
// Nothing here throws except for dimensions beyond LAPACK's 32-bit index range
// (BoundaryError, RuntimeError) and allocation failure; numeric failure is the result.
#pragma once

#include <cstddef>

namespace veskar::linalg {

// The dimension as LAPACK's int, or RuntimeError "{what} exceeds the LAPACK index range".
int lapack_dim(std::size_t n, const char* what);

// Replaces the lower triangle of the symmetric a (n x n) by its Cholesky factor L (a = L*L').
// False when a is not positive definite or holds a NaN; the triangle is then unusable.
bool spd_factor(double* a, std::size_t n);
// 2 * sum of ln L[j][j] of a factor from spd_factor.
double spd_log_det(const double* l, std::size_t n);
// Solves a * x = b in place for the nrhs columns of b (n x nrhs), with l from spd_factor.
void spd_solve(const double* l, std::size_t n, double* b, std::size_t nrhs);
// Replaces the factor in the lower triangle by the lower triangle of a^-1. False on failure.
bool spd_inverse(double* l, std::size_t n);
// Copies the lower triangle into the upper one, making the buffer a full symmetric matrix.
void mirror_lower(double* a, std::size_t n);

// Solves a * x = b (a n x n, general) by LU with partial pivoting; a is overwritten by its
// factors and b by the solution. False when a is singular (or holds a NaN).
bool lu_solve(double* a, std::size_t n, double* b);

// The row-major forms below serve callers holding NumPy's C-ordered arrays. Each runs on one
// OpenBLAS thread (it takes its own BlasSingleThread), so its bits do not depend on the thread
// counts of the process.

// Eigenvalues of the symmetric a (n x n, row-major, its lower triangle read), ascending into
// w, by LAPACK's divide and conquer (dsyevd); a is overwritten by U' row-major: row i the unit
// eigenvector of w[i], so that a = U diag(w) U'. False when LAPACK fails (it does not converge).
bool sym_eigen_rows(double* a, std::size_t n, double* w);

// c (m x n) = a (m x k) * b (k x n), all row-major; c's previous content is ignored.
void gemm_rows(const double* a, std::size_t m, std::size_t k, const double* b, std::size_t n, double* c);

// The triangle R of the QR factorisation of a (rows x cols, row-major), by Householder
// reflections (dgeqrf): r is min(rows, cols) x cols row-major, zero below its diagonal.
void qr_upper_rows(const double* a, std::size_t rows, std::size_t cols, double* r);

}  // namespace veskar::linalg
