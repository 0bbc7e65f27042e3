// Marker blocks of the association scans.
//
//  - Pool: the entry builds it from `threads` (PoolPolicy::from_threads: 0 the global pool,
//    n > 0 the calling thread's cached pool of exactly n workers), with the interpreter lock
//    held, after the checks and after the output exists.
//  - Marker blocks: markers are walked in blocks of `step` rows (0: one block); the rows of
//    a block are filled in parallel, each parallel task with one scratch of its own that it
//    reuses for every row of its run. Blocks never overlap in time. Each output row is
//    written by exactly one task, so results never depend on the worker count.
//
// Conventions: markers x samples orientation, n_markers rows of `row_width` float64 values
// in a row-major output. Nothing here touches Python; the loops run with the lock released.
#pragma once

#include <algorithm>
#include <cstddef>

#include "common/call_context.hpp"

namespace veskar::assoc {

// Walks [0, m) in blocks of `step` (0: one block of everything). Within a block the rows are
// split among the pool's workers adaptively, in runs of whole `unit`s of rows (a kernel that
// fits several markers at once keeps its lanes full; the last run of a block may be short);
// each task calls make_scratch() once and then fit_range(begin, end, scratch) for its run of
// global marker indices. A block's runs are handed over in rounds of bounded duration, with
// the interrupt hook called between them on the calling thread.
template <class MakeScratch, class FitRange>
void run_marker_blocks(std::size_t m, std::size_t step, const Pool& pool, MakeScratch make_scratch, FitRange fit_range,
                       std::size_t unit = 1, const CallHooks& hooks = {}) {
  unit = std::max<std::size_t>(unit, 1);
  auto blocks = [&] {
    std::size_t start = 0;
    while (start < m) {
      const std::size_t rows = step == 0 ? m - start : std::min(step, m - start);
      const std::size_t end = start + rows;
      parallel_for_rounds(pool, hooks, 0, (rows + unit - 1) / unit, [&](std::size_t b, std::size_t e) {
        auto scratch = make_scratch();
        fit_range(start + b * unit, std::min(end, start + e * unit), scratch);
      });
      start = end;
    }
  };
  // With a private pool the whole loop runs inside it; with the global pool the loop stays on
  // the calling thread and only each block's rows are handed over.
  if (m > 0) pool.run(blocks);
}

}  // namespace veskar::assoc
