/*
 * Checks run_marker_blocks, which hands a body half-open row ranges [b, e) out of m rows, grouped
 * into blocks of step rows, along with state made by a factory, on a Pool built from a PoolPolicy.
 * Across thread counts, sizes and steps, each row must be given out exactly once and written in
 * its own place. Every row of one block must finish before any row of the next block starts. With
 * a unit argument, runs must start on unit boundaries inside their block. Pools with the same
 * thread count share one cached thread set, and a count of 0 selects the global pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "stats/assoc/marker_blocks.hpp"

using veskar::Pool;
using veskar::PoolPolicy;
using veskar::assoc::run_marker_blocks;

// Step 0 and step 10000, which is larger than every m, are tested together with m = 0. Each row
// stores its own flat indices, so out[i] == i shows every row landed in its own slot.
TEST(MarkerBlocks, EveryRowWrittenOnceForAnyStepAndPool) {
  for (std::uint64_t threads : {0u, 1u, 3u}) {
    for (std::size_t m : {0u, 1u, 23u, 1000u}) {
      for (std::size_t step : {0u, 1u, 7u, 10000u}) {
        const std::size_t width = 3;
        std::vector<double> out(m * width, 0.0);
        // The counters are atomic because the body may run on several pool workers at once.
        std::vector<std::atomic<int>> hits(m);
        const Pool pool(PoolPolicy::from_threads(threads));
        run_marker_blocks(
            m, step, pool, [] { return 0; },
            [&](std::size_t b, std::size_t e, int&) {
              for (std::size_t r = b; r < e; ++r) {
                hits[r].fetch_add(1);
                double* row = out.data() + r * width;
                for (std::size_t c = 0; c < width; ++c) row[c] = static_cast<double>(r * width + c);
              }
            });
        for (std::size_t r = 0; r < m; ++r) ASSERT_EQ(hits[r].load(), 1) << "row " << r << " step " << step;
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<double>(i));
      }
    }
  }
}

TEST(MarkerBlocks, BlocksNeverOverlapInTime) {
  // Rows of block k+1 start only after every row of block k finished.
  const std::size_t m = 64, step = 8;
  std::atomic<std::size_t> done{0};
  std::atomic<bool> overlap{false};
  const Pool pool(PoolPolicy::from_threads(4));
  run_marker_blocks(
      m, step, pool, [] { return 0; },
      [&](std::size_t b, std::size_t e, int&) {
        for (std::size_t r = b; r < e; ++r) {
          // Row r belongs to block r / step, so every row of the earlier blocks, (r / step)·step
          // of them, must already be counted. For example, r = 17 with step 8 needs done ≥ 16.
          if (done.load() < (r / step) * step) overlap = true;
          done.fetch_add(1);
        }
      });
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(done.load(), m);
}

TEST(MarkerBlocks, CachedPoolIsReusedPerThread) {
  const Pool a(PoolPolicy::from_threads(3));
  const Pool b(PoolPolicy::from_threads(3));
  // Two pools of 3 threads return the same threads() object, so the thread set is cached, and
  // workers() matches pool_size(3).
  EXPECT_EQ(&a.threads(), &b.threads());
  EXPECT_EQ(a.workers(), veskar::pool_size(3));
  EXPECT_EQ(Pool(PoolPolicy::from_threads(0)).kind(), PoolPolicy::Kind::Global);
}

TEST(MarkerBlocks, RunsAreWholeUnitsWithinABlock) {
  for (std::size_t step : {0u, 7u, 20u, 64u}) {
    const std::size_t m = 203, unit = 8;
    std::vector<std::atomic<int>> hits(m);
    std::atomic<bool> ragged{false};
    const Pool pool(PoolPolicy::from_threads(3));
    run_marker_blocks(
        m, step, pool, [] { return 0; },
        [&](std::size_t b, std::size_t e, int&) {
          // Step 0 makes one block of all m rows; otherwise a run's block starts at b rounded down
          // to a multiple of step. With step 20 and b = 48 the block is 40–60, so runs may start
          // at 40, 48 or 56 and end at 48, 56 or 60.
          const std::size_t block_start = step == 0 ? 0 : b / step * step;
          const std::size_t block_end = step == 0 ? m : std::min(m, block_start + step);
          // a run starts on a unit boundary of its block and ends on one or at the block's end
          if ((b - block_start) % unit != 0 || ((e - block_start) % unit != 0 && e != block_end)) ragged = true;
          for (std::size_t r = b; r < e; ++r) hits[r].fetch_add(1);
        },
        unit);
    EXPECT_FALSE(ragged.load()) << step;
    for (std::size_t r = 0; r < m; ++r) ASSERT_EQ(hits[r].load(), 1) << r;
  }
}
