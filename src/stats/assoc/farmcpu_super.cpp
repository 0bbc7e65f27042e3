// SUPER's linkage pruning. The pair scan is sequential (a drop changes which pairs are visited
// later), but the correlations it reads do not depend on the drops: they come from products of
// the centred candidate rows, a block of rows against all later ones at a time, so that the
// cost is a matrix product rather than k^2/2 separate dot products, in O(n k) memory.
#include <algorithm>
#include <cmath>

#include "common/checked_size.hpp"
#include "math/linalg/blas.hpp"
#include "math/linalg/blas_api.hpp"
#include "math/linalg/dense.hpp"
#include "stats/assoc/farmcpu.hpp"

namespace veskar::assoc {

std::vector<std::uint8_t> ld_prune_candidates(std::span<const double> snp_pool, std::size_t n, std::size_t k,
                                              std::span<const double> pvalue, double thr, const CallHooks& hooks) {
  std::vector<std::uint8_t> keep(k, 1);
  if (n == 0 || k < 2) return keep;

  // Centred rows, candidate by candidate, and their standard deviations (0 with one sample).
  UninitVector<double> z(checked_size(n, k));
  std::vector<double> sd(k);
  for (std::size_t c = 0; c < k; ++c) {
    if (c % 64 == 0) hooks.check_interrupt();  // seconds for many candidates on a slow machine
    const double* col = snp_pool.data() + c * n;
    double* zc = z.data() + c * n;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += col[i];
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      zc[i] = n == 1 ? 0.0 : col[i] - mean;
      ss += zc[i] * zc[i];
    }
    sd[c] = n == 1 ? 0.0 : std::sqrt(ss / static_cast<double>(n - 1));
  }

  const linalg::BlasSingleThread one_thread;  // the pruning runs on the calling thread
  const double nm1 = static_cast<double>(n - 1);
  const int nn = linalg::lapack_dim(n, "samples in ld pruning");
  constexpr std::size_t kBlock = 128;
  std::vector<double> prod;
  for (std::size_t j0 = 0; j0 + 1 < k; j0 += kBlock) {
    const std::size_t rows = std::min(kBlock, k - j0), width = k - j0;
    const auto first = keep.begin() + static_cast<std::ptrdiff_t>(j0);
    if (std::none_of(first, first + static_cast<std::ptrdiff_t>(rows), [](std::uint8_t v) { return v != 0; })) continue;
    hooks.check_interrupt();
    // prod (rows x width) = z[j0 .. j0 + rows) times z[j0 .. k)'.
    prod.resize(rows * width);
    linalg::blas::cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
                              linalg::lapack_dim(width, "candidates in ld pruning"), nn, 1.0, z.data() + j0 * n, nn,
                              z.data() + j0 * n, nn, 0.0, prod.data(), static_cast<int>(width));
    for (std::size_t j = j0; j < j0 + rows; ++j) {
      if (!keep[j]) continue;
      const double* row = prod.data() + (j - j0) * width;  // column i at i - j0
      for (std::size_t i = j + 1; i < k; ++i) {
        if (!keep[i]) continue;
        const double den = sd[j] * nm1 * sd[i];
        if (!(std::isfinite(den) && den > 0.0)) continue;
        const double r = row[i - j0] / den;
        if (!(r >= thr || r <= -thr)) continue;
        if (pvalue[j] >= pvalue[i]) {
          keep[j] = 0;  // j still drops later candidates
        } else {
          keep[i] = 0;
          break;
        }
      }
    }
  }
  return keep;
}

}  // namespace veskar::assoc
