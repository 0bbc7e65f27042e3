// Small dense factorisations of the randomised SVDs: re-orthonormalising a thin basis between
// products and the SVD of a tall, thin matrix. Matrices are row-major float32, r rows x c
// columns (element (i, j) at i*c + j); every sum is accumulated in float64. Each function
// first checks that the buffer holds r*c values. Failures throw RuntimeError with the
// message given at the declaration.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/call_context.hpp"

namespace veskar::rsvd {

// What Gram-Schmidt does with a column whose remaining norm, once the earlier columns are
// taken out of it, is finite but not above 1e-12.
enum class DependentColumn {
  Fail,     // "QR normalization failed: near-dependent column at j={j}"
  Replace,  // the unit vector e_t with the most length outside the earlier columns takes its
            // place (while there is room: j < r); every other column is as with Fail
};

// Modified Gram-Schmidt, column by column: Q with orthonormal columns.
// "buffer size mismatch in qr_normalize_mgs";
// "QR normalization failed: near-dependent column at j={j}" when a column's remaining norm
// is not finite, or not above 1e-12 and not replaced.
std::vector<float> qr_normalize_mgs(std::span<const float> m, std::size_t r, std::size_t c,
                                    DependentColumn dependent = DependentColumn::Fail);

// m itself when its columns are orthonormal to 1e-4, else the Gram-Schmidt basis of m with
// every column that has no length of its own (m of lower rank than c, r >= c) replaced by a
// unit vector orthogonal to the earlier ones: always c orthonormal columns. Throws only for
// non-finite values.
std::vector<float> orthonormal_basis(std::span<const float> m, std::size_t r, std::size_t c);

struct LuBasis {
  std::vector<float> basis;  // r x c, unit-length columns
  bool orthonormal = false;  // true when the Gram-Schmidt fallback made it
};
// The unit lower-trapezoidal factor of an LU with partial pivoting, rows put back in their
// original order and columns scaled to unit length; falls back to qr_normalize_mgs when a
// pivot is tiny or not finite, the pivots are badly conditioned, or r < c; `dependent` is the
// fallback's. "buffer size mismatch in lu_normalize_with_qr_fallback"; the fallback's failure.
LuBasis lu_normalize_with_qr_fallback(std::span<const float> m, std::size_t r, std::size_t c,
                                      DependentColumn dependent = DependentColumn::Fail);

// The Gram matrix M'M (c x c, float64) built one row at a time, rows in order, and its
// eigen-decomposition: the thin SVD's singular values and right vectors.
class GramAccumulator {
 public:
  explicit GramAccumulator(std::size_t c);
  void add_row(const float* row);  // c values
  std::size_t rows() const { return rows_; }
  // The largest |G - I| entry: how far the rows added so far are from orthonormal columns.
  double max_off_identity() const;
  // s (c values, largest first, each at least the float32 root of 1e-12) and V (c x c,
  // column j belongs to s[j]). Equal eigenvalues keep the eigensolver's order.
  void finish(std::vector<float>& s, std::vector<float>& v) const;

 private:
  std::size_t c_, rows_ = 0;
  std::vector<double> g_;  // lower triangle used while adding
};

struct ThinSvd {
  std::vector<float> u;  // r x c
  std::vector<float> s;  // c, descending
  std::vector<float> v;  // c x c
};
// M = U diag(s) V' through the Gram matrix; U[i,j] = (M V)[i,j] / s[j].
// interruptible: "invalid matrix shape for thin SVD" for r = 0, and the interrupt hook runs
// before rows 0, 1024, 2048, ... of the Gram matrix (its exception passes through). Always:
// "matrix buffer size mismatch in thin SVD: len={len}, expected={r*c}".
ThinSvd thin_svd_gram(std::span<const float> m, std::size_t r, std::size_t c, bool interruptible,
                      const CallHooks& hooks = {});

// U of the thin SVD from M, s and V (the last step of thin_svd_gram), into u (r x c).
void thin_svd_left(std::span<const float> m, std::size_t r, std::size_t c, const std::vector<float>& s,
                   const std::vector<float>& v, float* u);

// Indices of values sorted from largest to smallest by IEEE total order, ties in index order.
std::vector<std::size_t> descending_total_order(std::span<const float> values);
std::vector<std::size_t> descending_total_order(std::span<const double> values);

}  // namespace veskar::rsvd
