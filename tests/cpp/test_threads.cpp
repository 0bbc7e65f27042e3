/*
 * Checks the thread pool helpers: per-thread caching by thread_pool_cache, clamping of worker
 * counts to the processor count, and whether parallel_for and enqueue really run work on that many
 * concurrent threads. It also checks that parallel_for covers a range once, how requested counts
 * and VESKAR_NUM_THREADS resolve, and that a task's exception reaches the caller. The concurrency
 * tests use a barrier: each task bumps an atomic counter and spins until it reaches n or a
 * deadline passes. A pool with too few threads then fails the id-count check instead of hanging.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/threads.hpp"

using namespace veskar;
using namespace std::chrono_literals;

TEST(ThreadPools, CacheReturnsSamePoolPerThread) {
  auto a = thread_pool_cache(3);
  auto b = thread_pool_cache(3);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->workers(), pool_size(3));
  ThreadPool* other = nullptr;
  // A pool fetched on another thread differs from this thread's, so the cache is kept per thread.
  std::thread t([&] { other = thread_pool_cache(3).get(); });
  t.join();
  EXPECT_NE(other, a.get());
}

TEST(ThreadPools, PoolBeyondCoreCountIsClampedAndRunsThatManyTasksAtOnce) {
  // More workers than processors would only cost address space: the pool has one per processor.
  auto pool = call_thread_pool(available_parallelism() + 3);
  const std::size_t n = available_parallelism();
  ASSERT_EQ(pool->workers(), n);
  // Every task waits until all n have started: only possible with n concurrent threads.
  std::atomic<std::size_t> started{0};
  std::mutex m;
  std::set<std::thread::id> ids;
  // The n indices are spread over the pool; if fewer than n threads take part, waits end at the
  // five-second deadline, started still reaches n, but ids holds fewer than n entries.
  pool->parallel_for(0, n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      {
        std::lock_guard<std::mutex> l(m);
        ids.insert(std::this_thread::get_id());
      }
      started.fetch_add(1);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (started.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
  });
  EXPECT_EQ(started.load(), n);
  EXPECT_EQ(ids.size(), n);
}

TEST(ThreadPools, EnqueuedTasksRunOnAllWorkersWithoutTheCaller) {
  for (const std::size_t n : {std::size_t{2}, available_parallelism()}) {
    // Built with false as the second argument; the tasks below are then expected never to run on
    // the calling thread.
    auto pool = call_thread_pool(n, false);
    // Every task waits until all n have started: n threads of the pool run at once, none of
    // them the caller, which waits here without entering the pool.
    std::atomic<std::size_t> started{0}, finished{0};
    std::mutex m;
    std::set<std::thread::id> ids;
    for (std::size_t i = 0; i < n; ++i)
      pool->enqueue([&] {
        {
          std::lock_guard<std::mutex> l(m);
          ids.insert(std::this_thread::get_id());
        }
        started.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (started.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        finished.fetch_add(1);
      });
    // The caller only polls finished, sleeping between checks with a 30-second cap, and never
    // enters the pool itself.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finished.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(finished.load(), n);
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(ids.size(), n);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
  }
}

TEST(ThreadPools, ParallelForCoversRangeOnce) {
  // 10007 is prime, so the range does not split evenly among 2 or 8 threads.
  std::vector<std::atomic<int>> hits(10007);
  for (std::size_t threads : {1u, 2u, 8u}) {
    for (auto& h : hits) h = 0;
    auto pool = thread_pool_cache(threads);
    pool->parallel_for(0, hits.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
    });
    // Each index hit exactly once means the chunks neither overlap nor leave gaps.
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  }
}

TEST(ThreadPools, ResolveThreads) {
  // Zero and any count above the processor count both resolve to all processors, whereas
  // pool_size(0) is 1.
  EXPECT_EQ(resolve_threads(0), available_parallelism());
  EXPECT_EQ(resolve_threads(5), std::min<std::size_t>(5, available_parallelism()));
  EXPECT_EQ(resolve_threads(1000000), available_parallelism());
  EXPECT_EQ(pool_size(0), 1u);
}

TEST(ThreadPools, ExceptionsPropagateOutOfPool) {
  auto pool = thread_pool_cache(2);
  // The task's runtime_error comes back out of run on the calling thread.
  EXPECT_THROW(pool->run([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(ThreadPools, GlobalSizeSetting) {
  const std::size_t cpus = available_parallelism();
  const struct {
    const char* value;
    std::size_t expected;
  } cases[] = {
      {"3", 3},
      {" 7\t", 7},
      {"+5", 5},
      {"0", cpus},
      {"", cpus},
      {"-2", cpus},
      {"4x", cpus},
      {"++4", cpus},
      {"+", cpus},
      {"100000", kMaxPoolWorkers},
      {"99999999999999", kMaxPoolWorkers},
  };
  // Surrounding white space and one leading plus are accepted. Zero, empty, negative, trailing
  // junk and bare or doubled signs fall back to all processors. Large values, however long, are
  // capped at kMaxPoolWorkers, and every result is then capped at the processor count.
  for (const auto& c : cases) {
    ::setenv("VESKAR_NUM_THREADS", c.value, 1);
    EXPECT_EQ(default_global_threads(), std::min(c.expected, cpus)) << "'" << c.value << "'";
  }
  ::unsetenv("VESKAR_NUM_THREADS");
  // With the variable unset the default is all processors.
  EXPECT_EQ(default_global_threads(), cpus);
}
