#include "stats/lmm/marker_rows.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "math/linalg/blas.hpp"

namespace veskar::stats::lmm {

std::size_t rotation_chunk_rows(std::size_t r, std::size_t workers) {
  if (r < 33 || workers < 2) return r;
  // Past r workers every chunk is the floor of 16 rows; capping here keeps 2 * workers exact.
  workers = std::min(workers, r);
  const std::size_t two_per_worker = (r + 2 * workers - 1) / (2 * workers);
  return std::min({std::size_t{128}, r, std::max<std::size_t>(16, two_per_worker)});
}

namespace {

void parallel_for(const MarkerPool& sp, std::size_t b, std::size_t e,
                  const std::function<void(std::size_t, std::size_t)>& body) {
  pool_parallel_for(sp.pool, b, e, body, 1);
}

}  // namespace

void rotate_marker_block(const float* block, std::size_t r, const float* u_t, std::size_t n, float* scratch,
                         const MarkerPool& sp) {
  if (r == 0) return;
  const std::size_t c = rotation_chunk_rows(r, sp.workers);
  if (c >= r) {
    linalg::sgemm_a_bt(block, r, n, u_t, n, scratch);
    return;
  }
  const std::size_t chunks = (r + c - 1) / c;
  parallel_for(sp, 0, chunks, [&](std::size_t cb, std::size_t ce) {
    for (std::size_t k = cb; k < ce; ++k) {
      const std::size_t first = k * c;
      const std::size_t rows = std::min(c, r - first);
      linalg::sgemm_a_bt(block + first * n, rows, n, u_t, n, scratch + first * n);
    }
  });
}

void for_each_marker_range(const MarkerSource& src, const MarkerPool& sp, std::size_t rotate_block_rows,
                           const RangeFn& range) {
  const StridedView<float>& g = src.rows;
  const std::size_t m = g.rows, n = g.cols;
  auto body = [&] {
    if (!src.u_t) {
      parallel_for(sp, 0, m, [&](std::size_t b, std::size_t e) {
        range(b, e, g.data + static_cast<std::ptrdiff_t>(b) * g.row_stride, g.row_stride, g.col_stride);
      });
      return;
    }
    // The scratch never needs more rows than the chunk has: a huge block size costs nothing.
    const std::size_t block_rows = std::min(std::max<std::size_t>(rotate_block_rows, 1), std::max<std::size_t>(m, 1));
    std::vector<float> scratch(m == 0 ? 0 : block_rows * n, 0.0f);
    for (std::size_t start = 0; start < m; start += block_rows) {
      const std::size_t r = std::min(block_rows, m - start);
      rotate_marker_block(g.data + start * n, r, src.u_t, n, scratch.data(), sp);
      parallel_for(sp, 0, r, [&](std::size_t b, std::size_t e) {
        range(start + b, start + e, scratch.data() + b * n, static_cast<std::ptrdiff_t>(n), 1);
      });
    }
  };
  // Pinned before any pool task starts and released after the last one has ended.
  std::optional<linalg::BlasSingleThread> one_blas_thread;
  if (src.u_t) one_blas_thread.emplace();
  if (sp.pool) sp.pool->run(body);
  else body();
}

}  // namespace veskar::stats::lmm
