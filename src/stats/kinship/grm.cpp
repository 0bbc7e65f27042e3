#include "stats/kinship/grm.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "common/bed_codes.hpp"
#include "common/error.hpp"
#include "math/linalg/blas.hpp"
#include "math/linalg/blas_api.hpp"
#include "stats/kinship/grm_parts.hpp"

namespace veskar::kinship {
namespace {

using linalg::blas::cblas_dgemm;
using linalg::blas::cblas_dsyrk;

std::size_t sample_at(const GrmInput& in, std::size_t s) { return in.samples ? in.samples[s] : s; }

// One marker's row of Z over the selected samples (written only when it varies).
RowStats standardised_row(const std::uint8_t* row, const GrmInput& in, const GrmOptions& o, double* z) {
  BedCodeCounts c;
  for (std::size_t s = 0; s < in.n_sel; ++s) {
    const unsigned code = bed_code(row, sample_at(in, s));  // codes: 0, missing, 1, 2
    c.missing += code == 1u;
    c.het += code == 2u;
    c.hom_alt += code == 3u;
  }
  const RowStats r = row_stats(in.n_sel, c, o.standardize, o.min_maf);
  if (r.kind == Row::Varies)
    for (std::size_t s = 0; s < in.n_sel; ++s) z[s] = r.z[bed_code(row, sample_at(in, s))];
  return r;
}

// The missing calls of a row: their positions in the selection (increasing) when there are at
// most `limit`, else the row's missing indicator.
void missing_row(const std::uint8_t* row, const GrmInput& in, std::size_t limit, std::uint32_t* positions,
                 double* indicator) {
  std::size_t k = 0;
  for (std::size_t s = 0; s < in.n_sel; ++s) {
    const bool miss = bed_code(row, sample_at(in, s)) == 1u;
    if (k < limit && miss) positions[k] = static_cast<std::uint32_t>(s);
    k += miss;
    if (k > limit) break;
  }
  if (k <= limit) return;
  for (std::size_t s = 0; s < in.n_sel; ++s) indicator[s] = bed_code(row, sample_at(in, s)) == 1u ? 1.0 : 0.0;
}

// The lower triangle of out gains panelᵀ panel (panel: k rows of n), tile by tile.
void add_products(const Pool& pool, const std::vector<Tile>& tiles, const double* panel, std::size_t k, std::size_t n,
                  double* out) {
  const int kk = static_cast<int>(k), ld = static_cast<int>(n);
  pool.parallel_for(0, tiles.size(), [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      const Tile& tl = tiles[t];
      const int rows_i = static_cast<int>(tl.i1 - tl.i0), cols_j = static_cast<int>(tl.j1 - tl.j0);
      double* c = out + tl.i0 * n + tl.j0;
      if (tl.i0 == tl.j0)
        cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, rows_i, kk, 1.0, panel + tl.i0, ld, 1.0, c, ld);
      else
        cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, rows_i, cols_j, kk, 1.0, panel + tl.i0, ld, panel + tl.j0,
                    ld, 1.0, c, ld);
    }
  });
}

// The upper triangle becomes the mirror of the lower one.
void finish(const Pool& pool, const std::vector<Tile>& tiles, std::size_t n, double* out) {
  pool.parallel_for(0, tiles.size(), [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      const Tile& tl = tiles[t];
      for (std::size_t i = tl.i0; i < tl.i1; ++i)
        for (std::size_t j = tl.j0; j < std::min(tl.j1, i); ++j) out[j * n + i] = out[i * n + j];
    }
  });
}

}  // namespace

std::uint64_t grm_accumulate(const Pool& pool, const GrmInput& in, const GrmOptions& o, double* out,
                             double* pair_counts, const CallHooks& hooks) {
  const std::size_t n = in.n_sel;
  if (n == 0 || in.n_snps == 0) return 0;
  if (n > INT_MAX) throw InternalAbort("kinship size exceeds the BLAS index range");
  const std::size_t block = std::max<std::size_t>(1, std::min(o.block, in.n_snps));

  const std::vector<Tile> tiles = lower_tiles(n, kGrmTile);

  // Pair counts: a pair has both calls in (markers counted) - (missing in i) - (missing in j)
  // + (missing in both). The last term is counted pair by pair for a row with few missing
  // calls, by a product of missing indicators otherwise; all of it is exact in float64.
  const std::size_t sparse_limit = n / 32 + 1;
  std::vector<double> z(block * n), miss_panel;
  std::vector<std::uint32_t> positions;
  std::vector<std::uint64_t> missing_of;
  if (pair_counts) {
    miss_panel.resize(block * n);
    positions.resize(block * sparse_limit);
    missing_of.assign(n, 0);
  }
  std::vector<RowStats> kinds(block);
  const linalg::BlasSingleThread one_blas_thread;
  std::uint64_t used = 0, counted = 0;
  for (std::size_t b0 = 0; b0 < in.n_snps; b0 += block) {
    hooks.check_interrupt();
    const std::size_t rows = std::min(block, in.n_snps - b0);
    pool.parallel_for(0, rows, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) {
        const std::uint8_t* row = in.packed + (b0 + r) * in.bytes_per_snp;
        kinds[r] = standardised_row(row, in, o, z.data() + r * n);
        if (pair_counts && kinds[r].kind != Row::Skipped && kinds[r].missing)
          missing_row(row, in, sparse_limit, positions.data() + r * sparse_limit, miss_panel.data() + r * n);
      }
    });
    // The panels keep only the rows that add to their product, in marker order.
    std::size_t kz = 0, km = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      const RowStats& k = kinds[r];
      if (k.kind == Row::Skipped) continue;
      if (k.kind == Row::Varies) {
        if (kz != r) std::copy_n(z.data() + r * n, n, z.data() + kz * n);
        ++kz;
      }
      if (!pair_counts) continue;
      ++counted;
      if (k.missing == 0) continue;
      if (k.missing <= sparse_limit) {
        const std::uint32_t* pos = positions.data() + r * sparse_limit;
        for (std::size_t a = 0; a < k.missing; ++a) {
          ++missing_of[pos[a]];
          double* lower_row = pair_counts + static_cast<std::size_t>(pos[a]) * n;
          for (std::size_t b = 0; b <= a; ++b) lower_row[pos[b]] += 1.0;
        }
      } else {
        const double* m = miss_panel.data() + r * n;
        for (std::size_t s2 = 0; s2 < n; ++s2) missing_of[s2] += m[s2] != 0.0;
        if (km != r) std::copy_n(m, n, miss_panel.data() + km * n);
        ++km;
      }
    }
    used += kz;
    if (kz) add_products(pool, tiles, z.data(), kz, n, out);
    if (km) add_products(pool, tiles, miss_panel.data(), km, n, pair_counts);
  }
  hooks.check_interrupt();
  finish(pool, tiles, n, out);
  if (pair_counts) {
    pool.parallel_for(0, tiles.size(), [&](std::size_t t0, std::size_t t1) {
      for (std::size_t t = t0; t < t1; ++t) {
        const Tile& tl = tiles[t];
        for (std::size_t i = tl.i0; i < tl.i1; ++i)
          for (std::size_t j = tl.j0; j < std::min(tl.j1, i + 1); ++j)
            pair_counts[i * n + j] +=
                static_cast<double>(counted) - static_cast<double>(missing_of[i]) - static_cast<double>(missing_of[j]);
      }
    });
    finish(pool, tiles, n, pair_counts);
  }
  return used;
}

}  // namespace veskar::kinship
