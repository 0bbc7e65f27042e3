// Small symmetric positive-definite systems of the mixed-model loops (p x p, p = covariates
// plus one). Plain row loops: no BLAS, no allocation, nothing thrown.
//
// Matrices are float64, row-major in one flat buffer, element (i, j) at i*n + j; only the
// first n*n entries (vectors: n entries) are touched.
#pragma once

#include <cstddef>

namespace veskar::linalg {

// Replaces A by its lower Cholesky factor L (L*L' = A), upper part zeroed. Reads only the
// diagonal and the strictly lower part of A. Returns false when a pivot is <= 1e-18 (the
// buffer is then partly overwritten and must not be used). A NaN pivot is not caught here:
// it propagates into the factor and the callers' finiteness tests.
bool cholesky_in_place(double* a, std::size_t n);

// Solves L*L'*x = b with the factor from cholesky_in_place; x receives n entries. b and x
// may not alias. Reads only the diagonal and the strictly lower part of L.
void cholesky_solve_into(const double* l, std::size_t n, const double* b, double* x);

}  // namespace veskar::linalg
