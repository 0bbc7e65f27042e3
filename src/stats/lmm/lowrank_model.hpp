// The low-rank mixed model shared by the FaST-LMM scans: Cov(y) = σ²·(U1·diag(s)·U1' + δ·I),
// U1 the k leading eigenvectors of the kinship (n samples x k). Along the eigenvectors the
// projected data U1'y, U1'X, U1'g have variances σ²·(s[j] + δ); the complement parts in
// sample space (y − U1·U1'y, ...) have variance σ²·δ.
//
// Sizes: k eigenpairs, n samples, p covariate columns. Matrices are float64 row-major.
#pragma once

#include <cmath>
#include <cstddef>
#include <string_view>
#include <vector>

#include "common/genetic_model.hpp"
#include "common/matrix_view.hpp"

namespace veskar::lmm {

// How a marker's values enter the model.
using veskar::GeneticModel;

// The model a word names (common/genetic_model.hpp). Throws BoundaryError (RuntimeError)
// "model must be one of: add, dom, rec, het".
GeneticModel parse_genetic_model(std::string_view text);

// Recoding of one marker value by the genetic model, in the value's own precision (float:
// the differences and the constant 1e-6 in single precision): dom x > 0, rec |x − 2| < 1e-6,
// het |x − 1| < 1e-6 (1, else 0); add leaves x unchanged. A NaN counts as 0 under dom, rec
// and het.
template <class T>
inline T recode_marker(T x, GeneticModel model) {
  switch (model) {
    case GeneticModel::Dom: return x > T(0) ? T(1) : T(0);
    case GeneticModel::Rec: return std::fabs(x - T(2)) < T(1e-6) ? T(1) : T(0);
    case GeneticModel::Het: return std::fabs(x - T(1)) < T(1e-6) ? T(1) : T(0);
    case GeneticModel::Add: break;
  }
  return x;
}

// X2'X2 (p x p, full symmetric) and X2'y2 (p), accumulated over the n = u2tx.rows sample rows
// in order.
void complement_cross_products(RowMajorView<double> u2tx, const double* u2ty, double* x2x2, double* x2y2);

// The null-model quantities, built once per call and read by every task. The arrays are
// borrowed; the cross-products are owned.
struct LowRankNullModel {
  const double* s = nullptr;     // k eigenvalues
  RowMajorView<double> u1tx;     // k x p, row j = eigenvector j
  RowMajorView<double> u2tx;     // n x p, one row per sample
  const double* u1ty = nullptr;  // k
  const double* u2ty = nullptr;  // n
  std::vector<double> x2x2;      // p x p
  std::vector<double> x2y2;      // p
  std::size_t k = 0, n = 0, p = 0;
};

// A marker's complement cross-products from its part g2 in sample space (any g2[t] readable as
// a double): x2g2[i] = Σ_t u2tx[t][i]·g2[t] (p values), g2g2 = Σ_t g2[t]², g2y2 = Σ_t
// u2ty[t]·g2[t], each summed over the n = u2tx.rows samples in order.
template <class Part>
void marker_complement_products(RowMajorView<double> u2tx, const double* u2ty, Part g2, double* x2g2, double& g2g2,
                                double& g2y2) {
  const std::size_t n = u2tx.rows, p = u2tx.cols;
  for (std::size_t i = 0; i < p; ++i) x2g2[i] = 0.0;
  double gg = 0.0, gy = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const double v = g2[t];
    const double* xt = u2tx.row(t);
    for (std::size_t i = 0; i < p; ++i) x2g2[i] += xt[i] * v;
    gg += v * v;
    gy += u2ty[t] * v;
  }
  g2g2 = gg;
  g2y2 = gy;
}

// k = u1tx.rows eigenpairs, n = u2tx.rows samples, p = u1tx.cols columns; u2tx has p columns too.
LowRankNullModel make_lowrank_null_model(const double* s, RowMajorView<double> u1tx, RowMajorView<double> u2tx,
                                         const double* u1ty, const double* u2ty);

// (n − k) as a real: never a wrapped count, even for inputs with more eigenpairs than samples
// (which the entry points refuse).
inline double complement_rank(std::size_t n, std::size_t k) { return static_cast<double>(n) - static_cast<double>(k); }

// A null log-likelihood a caller may test against: finite and not one of the failure values
// that the null fits return (-1e8, -1e100).
bool usable_null_loglike(double ll);

}  // namespace veskar::lmm
