// How the mixed-model chunk scans walk their markers: rows already rotated by U' (any
// layout), or raw rows rotated here block by block with float32 products.
#pragma once

#include <cstddef>
#include <functional>

#include "common/call_context.hpp"
#include "common/matrix_view.hpp"

namespace veskar::lmm {

// A chunk of m markers x n samples. Rotated form: u_t null, rows read through their strides.
// Raw form: rows row-major and u_t the n x n matrix U' row-major, so that a rotated row is u_t
// times the raw row.
struct MarkerSource {
  StridedView<float> rows;
  const float* u_t = nullptr;
};

// How one block's product is cut for the workers: column panels of the rotated rows first
// (each task then packs a panel of U' once and streams the whole block through it), row chunks
// only when there are too few panels, about two tiles per worker. Tile (c, p) covers rows
// [c * r / row_chunks, (c + 1) * r / row_chunks) and columns likewise over n. A small product
// or a single worker gives one tile. Every element's sum keeps its order whatever the tiling.
struct RotationTiles {
  std::size_t row_chunks = 1;
  std::size_t col_panels = 1;
};
RotationTiles rotation_tiles(std::size_t r, std::size_t n, std::size_t workers);

// scratch (r x n) = block (r x n, row-major) times u_t'; the tiles of one block are
// multiplied in parallel on the pool, cut for its worker count. BLAS must already be pinned
// to one thread.
void rotate_marker_block(const float* block, std::size_t r, const float* u_t, std::size_t n, float* scratch,
                         const Pool& pool);

// Calls range(b, e, first, row_stride, col_stride) in parallel for disjoint runs [b, e) of
// markers that cover 0 .. m-1; marker i of a run is the rotated row starting at
// first + (i - b) * row_stride, its elements col_stride apart. The raw form rotates
// consecutive blocks of rotate_block_rows markers (0 taken as 1): a block's rows run only
// after its products, the next block only after its rows, so one scratch serves the call.
// With a private pool everything runs inside it; with the global pool the loop stays on the
// calling thread and hands each parallel pass over. The runs are handed over in rounds of
// bounded duration, with the interrupt hook called between them on the calling thread. A run
// holds at least `grain` markers where there are that many (scans that work on several markers
// side by side keep them busy).
using RangeFn = std::function<void(std::size_t b, std::size_t e, const float* first, std::ptrdiff_t row_stride,
                                   std::ptrdiff_t col_stride)>;
void for_each_marker_range(const MarkerSource& src, const Pool& pool, std::size_t rotate_block_rows,
                           const CallHooks& hooks, const RangeFn& range, std::size_t grain = 1);

}  // namespace veskar::lmm
