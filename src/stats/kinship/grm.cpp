#include "stats/kinship/grm.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "common/bed_codes.hpp"
#include "common/error.hpp"
#include "math/linalg/blas.hpp"
#include "math/linalg/blas_api.hpp"

namespace veskar::kinship {
namespace {

using linalg::blas::cblas_dgemm;
using linalg::blas::cblas_dsyrk;

// One marker's row of Z over the selected samples; false when the marker adds nothing.
bool standardised_row(const std::uint8_t* row, const GrmInput& in, const GrmOptions& o, double* z) {
  // Dosages by code (bed_codes.hpp): 0, missing, 1, 2.
  static constexpr double kDosage[4] = {0.0, 0.0, 1.0, 2.0};
  std::uint64_t called = 0, sum = 0;
  for (std::size_t s = 0; s < in.n_sel; ++s) {
    const unsigned c = bed_code(row, in.samples ? in.samples[s] : s);
    const bool ok = c != 1u;
    called += ok;
    sum += c == 3u ? 2u : (c == 2u ? 1u : 0u);
  }
  if (called == 0) return false;
  const double p = static_cast<double>(sum) / (2.0 * static_cast<double>(called));
  const double maf = std::min(p, 1.0 - p);
  const double var = 2.0 * p * (1.0 - p);
  if (!(var > 0.0) || maf < o.min_maf) return false;
  const double mean = 2.0 * p;
  const double scale = o.standardize ? 1.0 / std::sqrt(var) : 1.0;
  double table[4];
  for (unsigned c = 0; c < 4; ++c) table[c] = c == 1u ? 0.0 : (kDosage[c] - mean) * scale;
  for (std::size_t s = 0; s < in.n_sel; ++s) z[s] = table[bed_code(row, in.samples ? in.samples[s] : s)];
  return true;
}

struct Tile {
  std::size_t i0, i1, j0, j1;
};

}  // namespace

std::uint64_t grm_accumulate(const Pool& pool, const GrmInput& in, const GrmOptions& o, double* out,
                             const CallHooks& hooks) {
  const std::size_t n = in.n_sel;
  if (n == 0 || in.n_snps == 0) return 0;
  if (n > INT_MAX) throw InternalAbort("kinship size exceeds the BLAS index range");
  const std::size_t block = std::max<std::size_t>(1, std::min(o.block, in.n_snps));

  // The lower triangle's tiles, in a fixed order.
  std::vector<Tile> tiles;
  for (std::size_t i0 = 0; i0 < n; i0 += kGrmTile)
    for (std::size_t j0 = 0; j0 <= i0; j0 += kGrmTile)
      tiles.push_back({i0, std::min(n, i0 + kGrmTile), j0, std::min(n, j0 + kGrmTile)});

  std::vector<double> z(block * n);
  std::vector<std::uint8_t> kept(block);
  const linalg::BlasSingleThread one_blas_thread;
  const int ld = static_cast<int>(n);
  std::uint64_t used = 0;
  for (std::size_t b0 = 0; b0 < in.n_snps; b0 += block) {
    hooks.check_interrupt();
    const std::size_t rows = std::min(block, in.n_snps - b0);
    pool.parallel_for(0, rows, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r)
        kept[r] = standardised_row(in.packed + (b0 + r) * in.bytes_per_snp, in, o, z.data() + r * n) ? 1 : 0;
    });
    // Markers that add nothing leave the panel, so its product sees only the kept rows.
    std::size_t k = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      if (!kept[r]) continue;
      if (k != r) std::copy_n(z.data() + r * n, n, z.data() + k * n);
      ++k;
    }
    used += k;
    if (k == 0) continue;
    const int kk = static_cast<int>(k);
    pool.parallel_for(0, tiles.size(), [&](std::size_t t0, std::size_t t1) {
      for (std::size_t t = t0; t < t1; ++t) {
        const Tile& tl = tiles[t];
        const int rows_i = static_cast<int>(tl.i1 - tl.i0), cols_j = static_cast<int>(tl.j1 - tl.j0);
        double* c = out + tl.i0 * n + tl.j0;
        if (tl.i0 == tl.j0)
          cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, rows_i, kk, 1.0, z.data() + tl.i0, ld, 1.0, c, ld);
        else
          cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, rows_i, cols_j, kk, 1.0, z.data() + tl.i0, ld,
                      z.data() + tl.j0, ld, 1.0, c, ld);
      }
    });
  }
  hooks.check_interrupt();
  // The upper triangle mirrors the lower one, tile by tile.
  pool.parallel_for(0, tiles.size(), [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      const Tile& tl = tiles[t];
      for (std::size_t i = tl.i0; i < tl.i1; ++i)
        for (std::size_t j = tl.j0; j < std::min(tl.j1, i); ++j) out[j * n + i] = out[i * n + j];
    }
  });
  return used;
}

}  // namespace veskar::kinship
