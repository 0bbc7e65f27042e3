// Thread pools. Only this module owns threads; kernels work on a range with caller scratch.
//
//  - global_thread_pool(): the process-wide pool, built on first use (never at import),
//    sized by VESKAR_NUM_THREADS or else the CPU count; the first build wins, so a caller
//    that sizes it first (init_global_thread_pool) fixes it for the life of the process.
//  - thread_pool_cache(n): a pool of n workers, cached per count for the calling OS thread;
//    entries live until that thread ends.
//  - call_thread_pool(n): a pool built for one call and dropped after it.
//  - resolve_threads(requested): 0 means the machine's available parallelism.
//  - set_thread_scope(n): for the calling OS thread, the pool that takes the place of the
//    process-wide one (see below and PoolPolicy::Global in common/call_context.hpp).
//
// Every pool has pool_size(n) workers: n clamped to the processors this process may run on.
// Results never depend on the count, and threads beyond the processors only cost address
// space, which a memory-limited job may not have. A pool that cannot be built throws
// PoolError; nothing a pool needs outlives it.
//
//  - SideThread: one thread of its own for one task beside the caller (a reader that runs
//    ahead of its parser), gone with the object: nothing of it outlives the call.
//
// A pool of n workers runs at most n tasks at once: the thread that enters it counts as one.
// An entry point chooses among them through a PoolPolicy (common/call_context.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace veskar {

class ThreadPool {
 public:
  // caller_takes_part false: a pool for enqueue() alone, whose `workers` threads all run
  // tasks while the thread that hands them out does other work.
  explicit ThreadPool(std::size_t workers, bool caller_takes_part = true);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t workers() const noexcept { return workers_; }
  // Runs f inside the pool; the calling thread waits and takes part. Exceptions propagate.
  void run(const std::function<void()>& f);
  // Parallel loop over [begin, end) split adaptively; body gets a sub-range [b, e).
  // grain 1 means no minimum run length.
  void parallel_for(std::size_t begin, std::size_t end, const std::function<void(std::size_t, std::size_t)>& body,
                    std::size_t grain = 1);
  // Hands task to the pool's workers and returns at once; the calling thread takes no part.
  // The task must not throw, and the caller must see it finished (by its own means) before
  // the pool is destroyed.
  void enqueue(std::function<void()> task);

 private:
  struct Impl;
  std::size_t workers_;
  std::unique_ptr<Impl> impl_;
};

using PoolHandle = std::shared_ptr<ThreadPool>;

// Upper bound on a requested pool size, before pool_size clamps it to the processors.
inline constexpr std::size_t kMaxPoolWorkers = 1024;

// The processors this process may run on (its affinity mask), at least 1.
std::size_t available_parallelism();
// The workers a pool asked for `requested` gets: requested clamped to [1, available_parallelism()].
std::size_t pool_size(std::size_t requested);
// VESKAR_NUM_THREADS if set to a positive decimal, else the CPU count.
std::size_t default_global_threads();

ThreadPool& global_thread_pool();
// Builds the global pool with `threads` workers unless it exists; returns whether this call built it.
bool init_global_thread_pool(std::size_t threads);
bool global_thread_pool_built();

// A pool that cannot be built: RuntimeError "thread pool: {reason}". reason() is the cause
// alone, for a caller that names the failure in its own words.
class PoolError : public BoundaryError {
 public:
  explicit PoolError(std::string reason)
      : BoundaryError(ErrorKind::RuntimeError, "thread pool: " + reason), reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// Throw PoolError if the pool cannot be built (init_global_thread_pool and
// global_thread_pool too).
PoolHandle thread_pool_cache(std::size_t workers);
PoolHandle call_thread_pool(std::size_t workers, bool caller_takes_part = true);

// 0 → available parallelism; otherwise pool_size(requested).
std::size_t resolve_threads(std::size_t requested);

// The calling thread's pool scope: 0 (none) or n >= 1. While it is set, the work a call would
// hand to the process-wide pool runs on the scope's instead: the calling thread alone for 1 (no
// thread is started), a pool of pool_size(n) workers for n > 1, built on first use and kept
// until the scope is set to another value. A worker process of a cluster sets 1, so that its
// calls stay on its one thread however large the machine. Returns the previous value; a value
// above kMaxPoolWorkers is a ValueError "threads must be at most 1024, got {n}" and changes
// nothing. Scopes of other threads, and calls given their own thread count, are not affected.
std::size_t set_thread_scope(std::size_t threads);
std::size_t thread_scope() noexcept;
// The scope's pool for the calling thread, built on first use (PoolError when it cannot be);
// for a scope of 1 a pool of one slot, the calling thread's own. Null without a scope.
PoolHandle thread_scope_pool();

// Runs task on a new thread; the destructor waits for it to end. The task must not throw, and
// must end once the owner asks it to (by its own means) before the destructor runs.
// Construction throws PoolError when no thread can be had.
class SideThread {
 public:
  explicit SideThread(std::function<void()> task);
  ~SideThread();
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veskar
