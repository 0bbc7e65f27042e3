// The relationship matrix with float32 products (see grm.hpp). A block's work is cut by output
// tile: each tile decodes its own strips of samples from the packed rows (never a whole panel
// of the block, so memory is the block's packed rows and a few strips per worker), multiplies
// them in float32 and adds the tile's product to the float64 sums.
#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/bed_code_counts.hpp"
#include "common/bed_codes.hpp"
#include "common/error.hpp"
#include "math/linalg/blas.hpp"
#include "math/linalg/blas_api.hpp"
#include "stats/kinship/grm.hpp"
#include "stats/kinship/grm_parts.hpp"
#include "stats/kinship/grm_strip.hpp"

namespace veskar::kinship {
namespace {

using linalg::blas::cblas_sgemm;
using linalg::blas::cblas_ssyrk;

std::size_t round_up(std::size_t v, std::size_t to) { return (v + to - 1) / to * to; }

// Calls f(s) for each sample s < n without a call (code 01) of a packed row, in increasing order.
template <class F>
void for_each_missing(const std::uint8_t* row, std::size_t n, F&& f) {
  const std::size_t bytes = bed_bytes_per_snp(n);
  for (std::size_t b = 0; b < bytes; b += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, row + b, std::min<std::size_t>(8, bytes - b));
    std::uint64_t m = w & ~(w >> 1) & 0x5555555555555555ULL;
    while (m) {
      const std::size_t s = 4 * b + static_cast<std::size_t>(std::countr_zero(m)) / 2;
      if (s >= n) return;
      f(s);
      m &= m - 1;
    }
  }
}

// The selected samples' codes of a row, packed in selection order (padding 00).
void compact_row(const std::uint8_t* row, const std::uint64_t* samples, std::size_t n, std::uint8_t* dst) {
  std::memset(dst, 0, bed_bytes_per_snp(n));
  for (std::size_t s = 0; s < n; ++s)
    dst[s >> 2] = static_cast<std::uint8_t>(dst[s >> 2] | (bed_code(row, samples[s]) << (2 * (s & 3))));
}

// One block's rows as the tiles read them.
struct Block {
  const std::uint8_t* codes = nullptr;  // row r at codes + r * stride, over the selection
  std::size_t stride = 0;
  std::vector<std::uint32_t> z_rows;         // rows that vary, in marker order
  std::vector<float> z_table;                // 4 values per such row: z by code
  std::vector<std::uint32_t> m_rows;         // counted rows with many missing calls
  std::vector<float> m_table;                // 4 values per such row: the missing indicator by code
  std::vector<std::size_t> sparse_start{0};  // counted rows with a few missing calls: their
  std::vector<std::uint32_t> sparse_pos;     // positions, row after row, increasing
};

struct Scratch {
  std::vector<float> a, b, c;
};

// Strips and tile products of the workers, taken and given back around each tile: at most as
// many exist as tiles run at once, and all are gone when the call ends.
class ScratchPool {
 public:
  std::unique_ptr<Scratch> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return std::make_unique<Scratch>();
    auto s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void give(std::unique_ptr<Scratch> s) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(s));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Scratch>> free_;
};

// For each chunk of kGrmF32Chunk rows in turn, c (ti x tj, leading dimension tj) = the chunk's
// strips(rows, [i0, i1))ᵀ strips(rows, [j0, j1)) as a float32 product (on a diagonal tile only
// its lower triangle), then add(c). Each chunk's product joins float64 sums at once: a float32
// sum over a whole block would lose about sqrt(block) times more.
template <class Add>
void tile_products(const Block& blk, const std::vector<std::uint32_t>& rows, const std::vector<float>& table,
                   std::size_t row_bytes, const Tile& tl, Scratch& w, Add&& add) {
  const StripDecoder decode = strip_decoder();
  const std::size_t ti = tl.i1 - tl.i0, tj = tl.j1 - tl.j0;
  const bool diag = tl.i0 == tl.j0;
  const std::size_t ldi = round_up(ti, kStripGroup), ldj = round_up(tj, kStripGroup);
  const std::size_t chunk = std::min(kGrmF32Chunk, rows.size());
  w.a.resize(chunk * ldi);
  if (!diag) w.b.resize(chunk * ldj);
  w.c.resize(ti * tj);
  const int m = static_cast<int>(ti), nn = static_cast<int>(tj);
  for (std::size_t c0 = 0; c0 < rows.size(); c0 += kGrmF32Chunk) {
    const std::size_t kc = std::min(kGrmF32Chunk, rows.size() - c0);
    decode(blk.codes, blk.stride, row_bytes, rows.data() + c0, table.data() + 4 * c0, kc, tl.i0, ti, w.a.data(), ldi);
    if (diag) {
      cblas_ssyrk(CblasRowMajor, CblasLower, CblasTrans, m, static_cast<int>(kc), 1.0f, w.a.data(),
                  static_cast<int>(ldi), 0.0f, w.c.data(), nn);
    } else {
      decode(blk.codes, blk.stride, row_bytes, rows.data() + c0, table.data() + 4 * c0, kc, tl.j0, tj, w.b.data(), ldj);
      cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, m, nn, static_cast<int>(kc), 1.0f, w.a.data(),
                  static_cast<int>(ldi), w.b.data(), static_cast<int>(ldj), 0.0f, w.c.data(), nn);
    }
    add(w.c.data());
  }
}

void tile_work(const Block& blk, std::size_t n, std::size_t row_bytes, const Tile& tl, Scratch& w, double* out,
               bool counts) {
  const std::size_t ti = tl.i1 - tl.i0, tj = tl.j1 - tl.j0;
  const bool diag = tl.i0 == tl.j0;
  if (!blk.z_rows.empty()) {
    tile_products(blk, blk.z_rows, blk.z_table, row_bytes, tl, w, [&](const float* c) {
      for (std::size_t a = 0; a < ti; ++a) {
        double* row = out + (tl.i0 + a) * n + tl.j0;
        const float* ca = c + a * tj;
        const std::size_t lim = diag ? a + 1 : tj;
        for (std::size_t b = 0; b < lim; ++b) row[b] += static_cast<double>(ca[b]);
      }
    });
  }
  if (!counts) return;
  // Missing in both, for the pairs i > j of the tile, at (j, i) of the upper triangle.
  if (!blk.m_rows.empty()) {
    tile_products(blk, blk.m_rows, blk.m_table, row_bytes, tl, w, [&](const float* c) {
      for (std::size_t b = 0; b < tj; ++b) {
        double* row = out + (tl.j0 + b) * n + tl.i0;
        for (std::size_t a = diag ? b + 1 : 0; a < ti; ++a) row[a] += static_cast<double>(c[a * tj + b]);
      }
    });
  }
  const std::size_t rows = blk.sparse_start.size() - 1;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint32_t* first = blk.sparse_pos.data() + blk.sparse_start[r];
    const std::uint32_t* last = blk.sparse_pos.data() + blk.sparse_start[r + 1];
    const std::uint32_t* i_from = std::lower_bound(first, last, static_cast<std::uint32_t>(tl.i0));
    const std::uint32_t* i_to = std::lower_bound(i_from, last, static_cast<std::uint32_t>(tl.i1));
    if (i_from == i_to) continue;
    const std::uint32_t* j_from = std::lower_bound(first, last, static_cast<std::uint32_t>(tl.j0));
    for (const std::uint32_t* p = i_from; p != i_to; ++p)
      for (const std::uint32_t* q = j_from; q != last && *q < *p && *q < tl.j1; ++q)
        out[static_cast<std::size_t>(*q) * n + *p] += 1.0;
  }
}

}  // namespace

std::uint64_t grm_accumulate_f32(const Pool& pool, const GrmInput& in, const GrmOptions& o, double* out,
                                 std::uint64_t* missing, const CallHooks& hooks) {
  const std::size_t n = in.n_sel;
  if (n == 0 || in.n_snps == 0) return 0;
  if (n > INT_MAX || n > UINT32_MAX) throw InternalAbort("kinship size exceeds the BLAS index range");
  const std::size_t block = std::max<std::size_t>(1, std::min(o.block, in.n_snps));
  const std::vector<Tile> tiles = lower_tiles(n, kGrmF32Tile);
  const std::size_t row_bytes = bed_bytes_per_snp(n);
  // A row with more missing calls than this adds its pairs by a product, not one by one.
  const std::size_t sparse_limit = n / 32 + 1;

  std::vector<std::uint8_t> compacted(in.samples ? block * row_bytes : 0);
  std::vector<RowStats> stats(block);
  Block blk;
  ScratchPool scratch;
  const linalg::BlasSingleThread one_blas_thread;
  std::uint64_t used = 0;
  for (std::size_t b0 = 0; b0 < in.n_snps; b0 += block) {
    hooks.check_interrupt();
    const std::size_t rows = std::min(block, in.n_snps - b0);
    const std::uint8_t* packed = in.packed + b0 * in.bytes_per_snp;
    blk.codes = in.samples ? compacted.data() : packed;
    blk.stride = in.samples ? row_bytes : in.bytes_per_snp;
    pool.parallel_for(0, rows, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) {
        const std::uint8_t* row = blk.codes + r * blk.stride;
        if (in.samples) compact_row(packed + r * in.bytes_per_snp, in.samples, n, compacted.data() + r * row_bytes);
        BedCodeCounts c;
        count_bed_code_rows(row, 1, 0, n, &c);
        stats[r] = row_stats(n, c, o.standardize, o.min_maf);
      }
    });
    blk.z_rows.clear();
    blk.z_table.clear();
    blk.m_rows.clear();
    blk.m_table.clear();
    blk.sparse_start.assign(1, 0);
    blk.sparse_pos.clear();
    for (std::size_t r = 0; r < rows; ++r) {
      const RowStats& s = stats[r];
      if (s.kind == Row::Skipped) continue;
      if (s.kind == Row::Varies) {
        blk.z_rows.push_back(static_cast<std::uint32_t>(r));
        for (int k = 0; k < 4; ++k) blk.z_table.push_back(static_cast<float>(s.z[k]));
      }
      if (!missing) continue;
      ++missing[n];
      if (s.missing == 0) continue;
      const std::uint8_t* row = blk.codes + r * blk.stride;
      if (s.missing <= sparse_limit) {
        for_each_missing(row, n, [&](std::size_t p) {
          ++missing[p];
          blk.sparse_pos.push_back(static_cast<std::uint32_t>(p));
        });
        blk.sparse_start.push_back(blk.sparse_pos.size());
      } else {
        for_each_missing(row, n, [&](std::size_t p) { ++missing[p]; });
        blk.m_rows.push_back(static_cast<std::uint32_t>(r));
        for (const float v : {0.0f, 1.0f, 0.0f, 0.0f}) blk.m_table.push_back(v);
      }
    }
    used += blk.z_rows.size();
    const bool counts = missing != nullptr;
    if (blk.z_rows.empty() && (!counts || (blk.m_rows.empty() && blk.sparse_pos.empty()))) continue;
    pool.parallel_for(0, tiles.size(), [&](std::size_t t0, std::size_t t1) {
      auto w = scratch.take();
      for (std::size_t t = t0; t < t1; ++t) tile_work(blk, n, row_bytes, tiles[t], *w, out, counts);
      scratch.give(std::move(w));
    });
  }
  return used;
}

void grm_finish(const Pool& pool, std::size_t n, double* out, const std::uint64_t* missing, std::uint64_t divisor) {
  if (n == 0) return;
  if (!missing && divisor == 0) throw BoundaryError(ErrorKind::ValueError, "n_markers must be > 0");
  const std::vector<Tile> tiles = lower_tiles(n, kGrmF32Tile);
  const double counted = missing ? static_cast<double>(missing[n]) : 0.0;
  // Markers called in both of i >= j; exact in float64.
  const auto pairs = [&](std::size_t i, std::size_t j) {
    const double both = counted - static_cast<double>(missing[i]);
    return i == j ? both : both - static_cast<double>(missing[j]) + out[j * n + i];
  };
  if (missing) {
    // The first pair in row order (a <= b) without a called marker: each tile's first, then
    // the least of them, so that the answer does not depend on the workers.
    std::vector<std::pair<std::size_t, std::size_t>> first(tiles.size(), {n, n});
    pool.parallel_for(0, tiles.size(), [&](std::size_t t0, std::size_t t1) {
      for (std::size_t t = t0; t < t1; ++t) {
        const Tile& tl = tiles[t];
        for (std::size_t i = tl.i0; i < tl.i1; ++i)
          for (std::size_t j = tl.j0; j < std::min(tl.j1, i + 1); ++j)
            if (pairs(i, j) == 0.0) first[t] = std::min(first[t], std::pair{j, i});
      }
    });
    const auto worst = *std::min_element(first.begin(), first.end());
    if (worst.first < n)
      throw BoundaryError(ErrorKind::ValueError, "samples " + std::to_string(worst.first) + " and " +
                                                     std::to_string(worst.second) + " share no called marker");
  }
  const double d = static_cast<double>(divisor);
  pool.parallel_for(0, tiles.size(), [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      const Tile& tl = tiles[t];
      for (std::size_t i = tl.i0; i < tl.i1; ++i)
        for (std::size_t j = tl.j0; j < std::min(tl.j1, i + 1); ++j) {
          const double v = out[i * n + j] / (missing ? pairs(i, j) : d);
          out[i * n + j] = v;
          out[j * n + i] = v;
        }
    }
  });
}

}  // namespace veskar::kinship
