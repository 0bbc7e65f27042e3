// REM's score: the profile likelihood of y = X b + g + e with Var(g) spanned by the columns of
// snp_pool, maximised over a grid of delta (residual-to-genetic variance ratio). One SVD of
// snp_pool serves the whole grid: with U1 its kept left singular vectors and d_i their squared
// singular values, V = U1 diag(d) U1' + delta I is handled through U1'X, U1'y and the
// complement X - U1 U1'X, never as an n x n matrix.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/checked_size.hpp"
#include "common/error.hpp"
#include "math/linalg/blas.hpp"
#include "math/linalg/blas_api.hpp"
#include "math/linalg/dense.hpp"
#include "math/moments.hpp"
#include "stats/assoc/farmcpu.hpp"

namespace veskar::assoc {
namespace {

constexpr double kLn2Pi = 1.8378770664093453;

// True when every column of snp_pool has a finite sample variance > 0 (and n >= 2).
bool columns_vary(std::span<const double> pool, std::size_t n, std::size_t k) {
  if (n < 2) return false;
  for (std::size_t j = 0; j < k; ++j) {
    const double var = math::centred_sum_of_squares(pool.data() + j * n, n) / static_cast<double>(n - 1);
    if (!(std::isfinite(var) && var > 0.0)) return false;
  }
  return true;
}

// Solves a b = rhs (q x q symmetric a): Cholesky, then with ridges 1e-10, 1e-8, 1e-6 on the
// diagonal, then LU. False when all of them fail.
bool solve_normal(const std::vector<double>& a, const std::vector<double>& rhs, std::size_t q,
                  std::vector<double>& work, std::vector<double>& beta) {
  for (const double ridge : {0.0, 1e-10, 1e-8, 1e-6}) {
    work = a;
    for (std::size_t d = 0; d < q; ++d) work[d * q + d] += ridge;
    if (linalg::spd_factor(work.data(), q)) {
      beta = rhs;
      linalg::spd_solve(work.data(), q, beta.data(), 1);
      return true;
    }
  }
  work = a;
  beta = rhs;
  return linalg::lu_solve(work.data(), q, beta.data());
}

}  // namespace

double farmcpu_ll_score(std::span<const double> y, std::span<const double> x, std::size_t n, std::size_t q,
                        std::span<const double> snp_pool, std::size_t k, const DeltaGrid& grid,
                        const CallHooks& hooks) {
  if (n == 0 || q == 0) runtime_error("invalid shape in ll score: empty y/X");
  if (y.size() != n) runtime_error("invalid y length in ll score");
  if (x.size() != checked_size(n, q)) runtime_error("invalid X length in ll score");
  if (snp_pool.size() != checked_size(n, k)) runtime_error("invalid snp_pool length in ll score");
  if (!(std::isfinite(grid.step) && grid.step > 0.0)) runtime_error("delta_step must be positive and finite");

  double start = grid.exp_start, end = grid.exp_end;
  if (k > 0 && !columns_vary(snp_pool, n, k)) start = end = 100.0;
  const double end_tol = end + 1e-12;
  // Beyond an exponent of 710 delta overflows and the walk stops, so only the finite part of
  // the range counts; an unbounded or absurdly fine grid would never end.
  if (start <= end_tol && std::isfinite(start) && (std::fmin(end_tol, 710.0) - start) / grid.step > kMaxGridPoints)
    runtime_error("delta grid too long: more than " + std::to_string(static_cast<long long>(kMaxGridPoints)) +
                  " points");

  // Small products on the calling thread: BLAS threads would only add their start-up.
  const linalg::BlasSingleThread one_thread;
  const int nn = linalg::lapack_dim(n, "n in ll score");
  const int qq = linalg::lapack_dim(q, "columns of X");
  // X and y, then their parts outside the span of the kept singular vectors.
  std::vector<double> xp(n * q);  // column-major
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t a = 0; a < q; ++a) xp[a * n + i] = x[i * q + a];
  std::vector<double> yp(y.begin(), y.end());
  std::vector<double> d, a1, c;  // d_i, U1'X (r x q column-major), U1'y
  std::size_t r = 0;
  if (k > 0) {
    for (const double v : snp_pool)
      if (!std::isfinite(v)) runtime_error("SVD failed to produce U in ll score");
    const std::size_t s_count = std::min(n, k);
    const int kk = linalg::lapack_dim(k, "leads in ll score");
    std::vector<double> u(checked_size(n, s_count)), sv(s_count), superb(s_count > 1 ? s_count - 1 : 1), vt(1);
    std::vector<double> pool(snp_pool.begin(), snp_pool.end());  // the decomposition overwrites it
    if (linalg::blas::LAPACKE_dgesvd(LAPACK_COL_MAJOR, 'S', 'N', nn, kk, pool.data(), nn, sv.data(), u.data(), nn,
                                     vt.data(), 1, superb.data()) != 0)
      runtime_error("SVD failed to produce U in ll score");
    // The kept components, in the decomposition's order, moved to the front of u.
    for (std::size_t i = 0; i < s_count; ++i) {
      if (!(sv[i] > grid.svd_eps)) continue;
      d.push_back(sv[i] * sv[i]);
      if (r != i)
        std::copy(u.begin() + static_cast<std::ptrdiff_t>(i * n), u.begin() + static_cast<std::ptrdiff_t>((i + 1) * n),
                  u.begin() + static_cast<std::ptrdiff_t>(r * n));
      ++r;
    }
    if (r > 0) {
      const int rr = static_cast<int>(r);
      a1.resize(r * q);
      c.resize(r);
      linalg::blas::cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, rr, qq, nn, 1.0, u.data(), nn, xp.data(), nn,
                                0.0, a1.data(), rr);
      linalg::blas::cblas_dgemv(CblasColMajor, CblasTrans, nn, rr, 1.0, u.data(), nn, y.data(), 1, 0.0, c.data(), 1);
      linalg::blas::cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, nn, qq, rr, -1.0, u.data(), nn, a1.data(),
                                rr, 1.0, xp.data(), nn);
      linalg::blas::cblas_dgemv(CblasColMajor, CblasNoTrans, nn, rr, -1.0, u.data(), nn, c.data(), 1, 1.0, yp.data(),
                                1);
    }
  }
  std::vector<double> mtx(q * q), v(q);
  linalg::blas::cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, qq, qq, nn, 1.0, xp.data(), nn, xp.data(), nn, 0.0,
                            mtx.data(), qq);
  linalg::blas::cblas_dgemv(CblasColMajor, CblasTrans, nn, qq, 1.0, xp.data(), nn, yp.data(), 1, 0.0, v.data(), 1);
  double yy = 0.0;
  for (std::size_t i = 0; i < n; ++i) yy += yp[i] * yp[i];

  const double nf = static_cast<double>(n), rf = static_cast<double>(r);
  std::vector<double> amat(q * q), b(q), work, beta, resid(n);
  double best = -std::numeric_limits<double>::infinity();
  if (start <= end_tol) {
    double xe = start;
    while (true) {
      hooks.check_interrupt();
      const double delta = std::exp(xe);
      const double next = xe + grid.step;
      if (delta == std::numeric_limits<double>::infinity()) break;  // so is every later point
      if (std::isfinite(delta) && delta > 0.0) {
        std::fill(amat.begin(), amat.end(), 0.0);
        std::fill(b.begin(), b.end(), 0.0);
        double ln_t = 0.0;
        for (std::size_t i = 0; i < r; ++i) {
          const double t = d[i] + delta;
          if (!(std::isfinite(t) && t > 0.0)) continue;
          for (std::size_t p1 = 0; p1 < q; ++p1) {
            for (std::size_t p2 = 0; p2 < q; ++p2) amat[p2 * q + p1] += a1[p1 * r + i] * a1[p2 * r + i] / t;
            b[p1] += a1[p1 * r + i] * c[i] / t;
          }
          ln_t += std::log(t);
        }
        for (std::size_t e = 0; e < q * q; ++e) amat[e] += mtx[e] / delta;
        for (std::size_t p1 = 0; p1 < q; ++p1) b[p1] += v[p1] / delta;
        if (solve_normal(amat, b, q, work, beta)) {
          double rss = 0.0;
          for (std::size_t i = 0; i < r; ++i) {
            double fit = 0.0;
            for (std::size_t p1 = 0; p1 < q; ++p1) fit += a1[p1 * r + i] * beta[p1];
            rss += (c[i] - fit) * (c[i] - fit) / (d[i] + delta);
          }
          // |y' - X' beta|^2 from the cross-products in O(q^2); when that cancels heavily (a
          // residual far below |y'|^2), from the residual itself.
          double bv = 0.0, bmb = 0.0;
          for (std::size_t p1 = 0; p1 < q; ++p1) {
            double mb = 0.0;
            for (std::size_t p2 = 0; p2 < q; ++p2) mb += mtx[p2 * q + p1] * beta[p2];
            bv += beta[p1] * v[p1];
            bmb += beta[p1] * mb;
          }
          double ss = yy - 2.0 * bv + bmb;
          if (!(ss > 1e-4 * yy)) {
            resid = yp;
            linalg::blas::cblas_dgemv(CblasColMajor, CblasNoTrans, nn, qq, -1.0, xp.data(), nn, beta.data(), 1, 1.0,
                                      resid.data(), 1);
            ss = 0.0;
            for (std::size_t i = 0; i < n; ++i) ss += resid[i] * resid[i];
          }
          rss += ss / delta;
          if (std::isfinite(rss) && rss > 0.0) {
            const double ll =
                -0.5 * ((nf - rf) * std::log(delta) + nf * kLn2Pi + ln_t) - 0.5 * (nf * std::log(rss / nf) + nf);
            if (ll > best) best = ll;
          }
        }
      }
      // A step below the exponent's resolution would repeat this point for ever.
      if (!(next > xe) || !(next <= end_tol)) break;
      xe = next;
    }
  }
  if (!std::isfinite(best)) runtime_error("failed to evaluate valid LL in farmcpu ll scorer");
  return -2.0 * best;
}

}  // namespace veskar::assoc
