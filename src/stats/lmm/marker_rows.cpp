/*
 * Walks a chunk's markers for the mixed-model scans, rotating raw rows by U' where needed. Already
 * rotated rows go straight to the callback in strided runs. Raw rows are rotated block by block
 * into one reused scratch, and each block is fully handed out before the next is rotated. Tiles
 * are sized by worker count so one block's product is shared across the pool.
 */
#include "stats/lmm/marker_rows.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "math/linalg/blas.hpp"

namespace veskar::lmm {

RotationTiles rotation_tiles(std::size_t r, std::size_t n, std::size_t workers) {
  // Below about 4 Mflop a product is not worth sharing.
  constexpr double kMinShared = 2e6;
  // A panel narrower than this repacks the block too often; a chunk lower than this repacks U'.
  constexpr std::size_t kMinPanel = 128, kMinChunk = 64;
  // Too small to share: r = 10 and n = 400 give r·n·n = 1.6e6, so one tile.
  if (workers < 2 || r == 0 || n == 0 ||
      static_cast<double>(r) * static_cast<double>(n) * static_cast<double>(n) < kMinShared)
    return {};
  const std::size_t target = 2 * std::min<std::size_t>(workers, 4096);
  RotationTiles t;
  // With n = 1000 and 8 workers, target is 16 and col_panels is 7. Then row_chunks =
  // clamp(ceil(16/7) = 3, 1, r/64); for r = 256 that is 3, giving 21 tiles.
  t.col_panels = std::clamp<std::size_t>(n / kMinPanel, 1, target);
  if (t.col_panels < target)
    t.row_chunks =
        std::clamp<std::size_t>((target + t.col_panels - 1) / t.col_panels, 1, std::max<std::size_t>(1, r / kMinChunk));
  return t;
}

void rotate_marker_block(const float* block, std::size_t r, const float* u_t, std::size_t n, float* scratch,
                         const Pool& pool) {
  if (r == 0) return;
  const RotationTiles t = rotation_tiles(r, n, pool.workers());
  const std::size_t tiles = t.row_chunks * t.col_panels;
  if (tiles == 1) {
    linalg::sgemm_a_bt(block, r, n, u_t, n, scratch);
    return;
  }
  pool.parallel_for(0, tiles, [&](std::size_t tb, std::size_t te) {
    for (std::size_t k = tb; k < te; ++k) {
      // Tiles are numbered row-chunk-major; the integer bounds spread any remainder over the
      // chunks and panels.
      const std::size_t c = k / t.col_panels, p = k % t.col_panels;
      const std::size_t r0 = c * r / t.row_chunks, r1 = (c + 1) * r / t.row_chunks;
      const std::size_t j0 = p * n / t.col_panels, j1 = (p + 1) * n / t.col_panels;
      // Leading dimension n lets each tile write its own sub-block of the r x n scratch in place.
      linalg::sgemm_a_bt(block + r0 * n, r1 - r0, n, u_t + j0 * n, j1 - j0, scratch + r0 * n + j0, n);
    }
  });
}

void for_each_marker_range(const MarkerSource& src, const Pool& pool, std::size_t rotate_block_rows,
                           const CallHooks& hooks, const RangeFn& range, std::size_t grain) {
  const StridedView<float>& g = src.rows;
  const std::size_t m = g.rows, n = g.cols;
  auto body = [&] {
    if (!src.u_t) {
      parallel_for_rounds(
          pool, hooks, 0, m,
          [&](std::size_t b, std::size_t e) {
            range(b, e, g.data + static_cast<std::ptrdiff_t>(b) * g.row_stride, g.row_stride, g.col_stride);
          },
          grain);
      return;
    }
    // The scratch never needs more rows than the chunk has: a huge block size costs nothing.
    const std::size_t block_rows = std::min(std::max<std::size_t>(rotate_block_rows, 1), std::max<std::size_t>(m, 1));
    std::vector<float> scratch(m == 0 ? 0 : block_rows * n, 0.0f);
    for (std::size_t start = 0; start < m; start += block_rows) {
      const std::size_t r = std::min(block_rows, m - start);
      // The interrupt hook runs before each block's product, on the calling thread.
      hooks.check_interrupt();
      rotate_marker_block(g.data + start * n, r, src.u_t, n, scratch.data(), pool);
      parallel_for_rounds(
          pool, hooks, 0, r,
          [&](std::size_t b, std::size_t e) {
            // Rotated rows lie contiguous in the scratch: row stride n, column stride 1.
            range(start + b, start + e, scratch.data() + b * n, static_cast<std::ptrdiff_t>(n), 1);
          },
          grain);
    }
  };
  // Pinned before any pool task starts and released after the last one has ended.
  std::optional<linalg::BlasSingleThread> one_blas_thread;
  // The tiles already spread over the pool, so BLAS is held to one thread as rotate_marker_block
  // needs. The optional keeps it pinned until pool.run has returned.
  if (src.u_t) one_blas_thread.emplace();
  pool.run(body);
}

}  // namespace veskar::lmm
