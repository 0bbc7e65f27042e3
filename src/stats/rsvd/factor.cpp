/*
 * Builds bases for the column space of a row-major r x c float matrix, and a thin SVD through its
 * Gram matrix. The basis routines try a pivoted LU first (lu_basis) and fall back to modified
 * Gram-Schmidt (mgs); orthonormal_basis runs mgs only when the columns' Gram matrix is more than
 * 1e-4 from the identity. GramAccumulator gathers M'M row by row in float64, and finish
 * eigendecomposes it into singular values and right vectors. thin_svd_left then forms U = M V
 * S^-1, so every add_row must precede finish. descending orders indices from largest value down
 * under total_order_key.
 */
#include "stats/rsvd/factor.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>

#include "common/error.hpp"
#include "common/float_order.hpp"
#include "math/linalg/blas.hpp"
#include "math/linalg/blas_api.hpp"

namespace veskar::rsvd {

namespace {

// stable_sort keeps equal keys in increasing index order, so {2, 5, 2} gives {1, 0, 2}.
template <class T>
std::vector<std::size_t> descending(std::span<const T> values) {
  std::vector<std::size_t> idx(values.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(values[a]) > total_order_key(values[b]);
  });
  return idx;
}

// Dividing before multiplying rejects an r whose product with c would exceed the buffer or wrap.
// With c = 0, only an empty buffer passes.
void check_size(std::span<const float> m, std::size_t r, std::size_t c, const char* message) {
  if (c != 0 && r > m.size() / c) runtime_error(message);
  if (m.size() != r * c) runtime_error(message);
}

// Modified Gram-Schmidt on a column-major float64 copy; q (column-major float32) receives
// the columns as they are finished. complete: a column left without length is replaced by the
// first unit vector e_t that still has length after the earlier columns are taken out of it,
// instead of failing. Otherwise `dependent` says what becomes of a column that would fail.
std::vector<float> mgs(std::span<const float> m, std::size_t r, std::size_t c, bool complete,
                       DependentColumn dependent = DependentColumn::Fail) {
  std::vector<float> qc(r * c);  // column-major
  std::vector<double> v(r);
  const auto sum_sq = [&] {
    double ss = 0.0;
    for (std::size_t a = 0; a < r; ++a) ss += v[a] * v[a];
    return ss;
  };
  const auto project_out = [&](std::size_t i) {
    for (std::size_t k = 0; k < i; ++k) {
      const float* q = qc.data() + k * r;
      double d = 0.0;
      for (std::size_t a = 0; a < r; ++a) d += static_cast<double>(q[a]) * v[a];
      for (std::size_t a = 0; a < r; ++a) v[a] -= d * static_cast<double>(q[a]);
    }
  };
  // A column that lost most of its length is left with the rounding of the earlier (float32)
  // columns, which is not orthogonal to them: one more pass removes it.
  const auto orthogonalise = [&](std::size_t i) {
    const double before = sum_sq();
    project_out(i);
    double ss = sum_sq();
    // Losing more than half the squared length takes the second pass: before 1.0 and ss 0.3
    // projects again.
    if (ss < 0.5 * before) {
      project_out(i);
      ss = sum_sq();
    }
    return std::pair{before, ss};
  };
  std::size_t next_unit = 0;
  for (std::size_t i = 0; i < c; ++i) {
    // m is row-major, so column i is read with stride c. v holds it in float64, while the earlier
    // columns come from the rounded float32 qc.
    for (std::size_t a = 0; a < r; ++a) v[a] = static_cast<double>(m[a * c + i]);
    auto [before, ss] = orthogonalise(i);
    // A column is kept when more than 1e-10 of its squared length survives and more than 1e-24
    // absolutely. Otherwise unit vectors are tried from next_unit on, and the first that keeps
    // more than 0.25 is taken.
    if (complete && !(ss > 1e-10 * before && ss > 1e-24)) {
      for (; next_unit < r; ++next_unit) {
        std::fill(v.begin(), v.end(), 0.0);
        v[next_unit] = 1.0;
        ss = orthogonalise(i).second;
        if (ss > 0.25) break;
      }
      // Steps past the unit vector just tried, or past r when none was found, so a later column
      // never retries it.
      ++next_unit;
    }
    // Reached only by a column still without length. With i >= r there is no direction left, so
    // such a column goes on to the failure below.
    if (dependent == DependentColumn::Replace && i < r && std::isfinite(ss) && !(std::sqrt(ss) > 1e-12)) {
      // The earlier columns are orthonormal, so e_t keeps 1 - sum_k q_k[t]^2 of its length,
      // (r - i) / r or more for the best t: a sound direction however many were replaced.
      std::size_t best = 0;
      double most = -1.0;
      for (std::size_t t = 0; t < r; ++t) {
        double in_span = 0.0;
        for (std::size_t k = 0; k < i; ++k) in_span += static_cast<double>(qc[k * r + t]) * qc[k * r + t];
        if (1.0 - in_span > most) {
          most = 1.0 - in_span;
          best = t;
        }
      }
      std::fill(v.begin(), v.end(), 0.0);
      v[best] = 1.0;
      ss = orthogonalise(i).second;
    }
    const double norm = std::sqrt(ss);
    if (!(norm > 1e-12) || !std::isfinite(norm))
      runtime_error("QR normalization failed: near-dependent column at j=" + std::to_string(i));
    const double inv = 1.0 / norm;
    // Stored column-major so that project_out reads each earlier column contiguously.
    float* q = qc.data() + i * r;
    for (std::size_t a = 0; a < r; ++a) q[a] = static_cast<float>(v[a] * inv);
  }
  // Transposed back to the caller's row-major r x c layout.
  std::vector<float> out(r * c);
  for (std::size_t i = 0; i < c; ++i)
    for (std::size_t a = 0; a < r; ++a) out[a * c + i] = qc[i * r + a];
  return out;
}

// The LU route; false when it must fall back to Gram-Schmidt.
bool lu_basis(std::span<const float> m, std::size_t r, std::size_t c, std::vector<float>& h) {
  // Returns the row-permuted unit lower-trapezoidal L of m = P'LU, with columns scaled to unit
  // length. It spans m's columns because U is invertible, but its columns are not orthogonal.
  if (r < c) return false;
  std::vector<double> w(m.begin(), m.end());
  std::vector<std::size_t> perm(r);
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  double largest = 0.0, smallest = INFINITY;
  for (std::size_t k = 0; k < c; ++k) {
    // Partial pivoting picks the largest magnitude at or below row k in column k.
    std::size_t piv = k;
    double best = std::fabs(w[k * c + k]);
    for (std::size_t row = k + 1; row < r; ++row) {
      const double a = std::fabs(w[row * c + k]);
      if (a > best) {
        best = a;
        piv = row;
      }
    }
    if (!(best > 1e-10) || !std::isfinite(best)) return false;
    if (piv != k) {
      std::swap_ranges(w.begin() + static_cast<std::ptrdiff_t>(k * c),
                       w.begin() + static_cast<std::ptrdiff_t>((k + 1) * c),
                       w.begin() + static_cast<std::ptrdiff_t>(piv * c));
      std::swap(perm[k], perm[piv]);
    }
    const double p = w[k * c + k];
    const double ap = std::fabs(p);
    if (!std::isfinite(ap) || !(ap > 1e-10)) return false;
    largest = std::max(largest, ap);
    smallest = std::min(smallest, ap);
    const double inv = 1.0 / p;
    const double* pivot_row = w.data() + k * c;
    for (std::size_t row = k + 1; row < r; ++row) {
      double* wr = w.data() + row * c;
      // wr[k] becomes the multiplier and is kept in place as L's below-diagonal entry.
      wr[k] *= inv;
      const double f = wr[k];
      for (std::size_t j = k + 1; j < c; ++j) wr[j] -= f * pivot_row[j];
    }
  }
  if (!(largest > 1e-10) || !std::isfinite(smallest) || !(smallest > 1e-10)) return false;
  // A pivot spread beyond 1e8 falls back to Gram-Schmidt: pivots 1 and 1e-9 give a ratio of 1e-9,
  // below 1e-8.
  const double ratio = smallest / largest;
  if (!std::isfinite(ratio) || !(ratio >= 1e-8)) return false;

  h.assign(r * c, 0.0f);
  for (std::size_t row = 0; row < r; ++row) {
    // perm[row] undoes the row swaps, so h's rows line up with m's rows.
    float* hr = h.data() + perm[row] * c;
    const double* wr = w.data() + row * c;
    const std::size_t below = std::min(row, c);
    for (std::size_t j = 0; j < below; ++j) hr[j] = static_cast<float>(wr[j]);
    // Unit diagonal; rows at or past c keep only their multipliers.
    if (row < c) hr[row] = 1.0f;
  }
  for (std::size_t j = 0; j < c; ++j) {
    double ss = 0.0;
    for (std::size_t row = 0; row < r; ++row) {
      const double x = h[row * c + j];
      ss += x * x;
    }
    const double n = std::sqrt(ss);
    if (!(n > 1e-10) || !std::isfinite(n)) return false;
    const double inv = 1.0 / n;
    for (std::size_t row = 0; row < r; ++row) h[row * c + j] = static_cast<float>(h[row * c + j] * inv);
  }
  return true;
}

}  // namespace

std::vector<std::size_t> descending_total_order(std::span<const float> values) { return descending(values); }
std::vector<std::size_t> descending_total_order(std::span<const double> values) { return descending(values); }

std::vector<float> qr_normalize_mgs(std::span<const float> m, std::size_t r, std::size_t c, DependentColumn dependent) {
  check_size(m, r, c, "buffer size mismatch in qr_normalize_mgs");
  return mgs(m, r, c, false, dependent);
}

LuBasis lu_normalize_with_qr_fallback(std::span<const float> m, std::size_t r, std::size_t c,
                                      DependentColumn dependent) {
  check_size(m, r, c, "buffer size mismatch in lu_normalize_with_qr_fallback");
  LuBasis out;
  // A false return may leave a partly written basis, which mgs then replaces whole.
  if (lu_basis(m, r, c, out.basis)) return out;
  out.basis = mgs(m, r, c, false, dependent);
  // Only the Gram-Schmidt result is orthonormal; the LU columns are unit length only.
  out.orthonormal = true;
  return out;
}

std::vector<float> orthonormal_basis(std::span<const float> m, std::size_t r, std::size_t c) {
  GramAccumulator gram(c);
  for (std::size_t i = 0; i < r; ++i) gram.add_row(m.data() + i * c);
  // Columns already within 1e-4 of orthonormal in every Gram entry come back unchanged. Otherwise
  // mgs runs in complete mode, which replaces dependent columns instead of failing.
  if (gram.max_off_identity() <= 1e-4) return {m.begin(), m.end()};
  return mgs(m, r, c, true);
}

GramAccumulator::GramAccumulator(std::size_t c) : c_(c), g_(c * c, 0.0) {}

// Adds row'row to the lower triangle only (k <= j), in float64; finish mirrors it to the upper
// triangle.
void GramAccumulator::add_row(const float* row) {
  for (std::size_t j = 0; j < c_; ++j) {
    const double a = row[j];
    double* gj = g_.data() + j * c_;
    for (std::size_t k = 0; k <= j; ++k) gj[k] += a * static_cast<double>(row[k]);
  }
  ++rows_;
}

double GramAccumulator::max_off_identity() const {
  double worst = 0.0;
  for (std::size_t j = 0; j < c_; ++j)
    for (std::size_t k = 0; k <= j; ++k) {
      const double d = std::fabs(g_[j * c_ + k] - (j == k ? 1.0 : 0.0));
      if (!(d <= worst)) worst = d;  // NaN wins
    }
  return worst;
}

void GramAccumulator::finish(std::vector<float>& s, std::vector<float>& v) const {
  const std::size_t c = c_;
  s.assign(c, 0.0f);
  v.assign(c * c, 0.0f);
  if (c == 0) return;
  if (c > INT_MAX) runtime_error("thin SVD width exceeds the eigensolver's range");
  // A working copy, so finish stays const and can be called again; its upper triangle is filled
  // from the lower.
  std::vector<double> g(g_);
  for (std::size_t j = 0; j < c; ++j)
    for (std::size_t k = 0; k < j; ++k) g[k * c + j] = g[j * c + k];
  std::vector<double> w(c);
  int info;
  {
    // BlasSingleThread is held only for the dsyevd call.
    const linalg::BlasSingleThread one;
    // Row-major, lower triangle. On success, column e of g holds the eigenvector for w[e].
    info = linalg::blas::LAPACKE_dsyevd(LAPACK_ROW_MAJOR, 'V', 'L', static_cast<int>(c), g.data(), static_cast<int>(c),
                                        w.data());
  }
  if (info != 0) runtime_error("symmetric eigendecomposition failed in thin SVD (info=" + std::to_string(info) + ")");
  const std::vector<std::size_t> order = descending(std::span<const double>(w));
  for (std::size_t j = 0; j < c; ++j) {
    const std::size_t e = order[j];
    // Eigenvalues below 1e-12 are clamped, including negative ones from rounding. So every s[j] is
    // at least 1e-6 and 1/s stays finite in thin_svd_left: -3e-9 gives s = 1e-6.
    s[j] = std::sqrt(static_cast<float>(std::max(w[e], 1e-12)));
    for (std::size_t k = 0; k < c; ++k) v[k * c + j] = static_cast<float>(g[k * c + e]);
  }
}

void thin_svd_left(std::span<const float> m, std::size_t r, std::size_t c, const std::vector<float>& s,
                   const std::vector<float>& v, float* u) {
  std::vector<double> inv(c);
  for (std::size_t j = 0; j < c; ++j) inv[j] = 1.0 / static_cast<double>(s[j]);
  std::vector<double> acc(c);
  // Each row of u is m's row times v, divided column-wise by s, summed in float64. u must hold r*c
  // floats, row-major.
  for (std::size_t i = 0; i < r; ++i) {
    const float* mi = m.data() + i * c;
    std::fill(acc.begin(), acc.end(), 0.0);
    for (std::size_t k = 0; k < c; ++k) {
      const double a = mi[k];
      const float* vk = v.data() + k * c;
      for (std::size_t j = 0; j < c; ++j) acc[j] += a * static_cast<double>(vk[j]);
    }
    for (std::size_t j = 0; j < c; ++j) u[i * c + j] = static_cast<float>(acc[j] * inv[j]);
  }
}

ThinSvd thin_svd_gram(std::span<const float> m, std::size_t r, std::size_t c, bool interruptible,
                      const CallHooks& hooks) {
  // An empty matrix is rejected only in interruptible mode. Otherwise r = 0 yields an empty u,
  // with every s at 1e-6 from a zero Gram matrix.
  if (interruptible && r == 0) runtime_error("invalid matrix shape for thin SVD");
  if ((c != 0 && r > m.size() / c) || m.size() != r * c)
    runtime_error("matrix buffer size mismatch in thin SVD: len=" + std::to_string(m.size()) +
                  ", expected=" + std::to_string(r * c));
  GramAccumulator gram(c);
  for (std::size_t i = 0; i < r; ++i) {
    // Checks at rows 0, 1024, 2048 and so on. Anything check_interrupt throws leaves before finish
    // runs.
    if (interruptible && i % 1024 == 0) hooks.check_interrupt();
    gram.add_row(m.data() + i * c);
  }
  ThinSvd out;
  gram.finish(out.s, out.v);
  out.u.resize(r * c);
  thin_svd_left(m, r, c, out.s, out.v, out.u.data());
  return out;
}

}  // namespace veskar::rsvd
