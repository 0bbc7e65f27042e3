#include "common/threads.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/env.hpp"
#include "common/error.hpp"

namespace veskar {

namespace {

// Address space for `threads` new thread stacks, or a PoolError saying why there is none. A
// oneTBB worker that cannot start ends the process, so under an address-space limit (ulimit -v,
// a batch scheduler's memory cap) the pool is refused here, while the call can still fail cleanly.
void check_stack_room(std::size_t threads) {
  rlimit lim{};
  if (threads == 0 || getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return;
  const auto stack = std::max<std::size_t>(tbb::global_control::active_value(tbb::global_control::thread_stack_size),
                                           std::size_t{1} << 20);
  const std::size_t bytes = threads * (stack + (std::size_t{64} << 10));
  void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    const int err = errno;
    throw PoolError("no address space for " + std::to_string(threads) + " thread stacks: " + std::strerror(err));
  }
  munmap(p, bytes);
}

std::mutex g_global_mutex;
std::atomic<ThreadPool*> g_global{nullptr};

}  // namespace

struct ThreadPool::Impl {
  Impl(std::size_t n, bool caller_takes_part) {
    // oneTBB keeps one thread fewer than the machine's concurrency and counts the caller among
    // them; a pool fed by enqueue alone may need one more. That allowance belongs to this pool
    // and ends with it: a process-wide raise would outlive the call and let a later, unrelated
    // pool start threads the process cannot have.
    const auto tbb_threads = static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
    if (!caller_takes_part && n + 1 > tbb_threads) control.emplace(tbb::global_control::max_allowed_parallelism, n + 1);
    arena.initialize(static_cast<int>(n), caller_takes_part ? 1 : 0);
  }
  std::optional<tbb::global_control> control;
  tbb::task_arena arena;
};

std::size_t pool_size(std::size_t requested) { return std::clamp<std::size_t>(requested, 1, available_parallelism()); }

ThreadPool::ThreadPool(std::size_t workers, bool caller_takes_part) : workers_(pool_size(workers)) {
  // The most threads oneTBB may start for this pool besides the caller.
  check_stack_room(caller_takes_part ? workers_ - 1 : workers_);
  impl_ = std::make_unique<Impl>(workers_, caller_takes_part);
}

ThreadPool::~ThreadPool() = default;

void ThreadPool::run(const std::function<void()>& f) { impl_->arena.execute(f); }

void ThreadPool::parallel_for(std::size_t begin, std::size_t end,
                              const std::function<void(std::size_t, std::size_t)>& body, std::size_t grain) {
  if (begin >= end) return;
  impl_->arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, std::max<std::size_t>(grain, 1)),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  });
}

void ThreadPool::enqueue(std::function<void()> task) { impl_->arena.enqueue(std::move(task)); }

std::size_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

std::size_t default_global_threads() {
  // The same unsigned rule as every other setting; 0 or an unusable value means the CPU count.
  if (const auto n = env_opt_uint("VESKAR_NUM_THREADS"); n && *n > 0)
    return pool_size(static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxPoolWorkers)));
  return available_parallelism();
}

bool init_global_thread_pool(std::size_t threads) {
  if (g_global.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(g_global_mutex);
  if (g_global.load(std::memory_order_relaxed)) return false;
  try {
    // Never torn down: the pool lives as long as the process.
    auto* pool = new ThreadPool(threads == 0 ? default_global_threads() : threads);
    g_global.store(pool, std::memory_order_release);
  } catch (const PoolError&) {
    throw;
  } catch (const std::exception& e) {
    throw PoolError(e.what());
  }
  return true;
}

bool global_thread_pool_built() { return g_global.load(std::memory_order_acquire) != nullptr; }

ThreadPool& global_thread_pool() {
  if (auto* p = g_global.load(std::memory_order_acquire)) return *p;
  init_global_thread_pool(0);
  return *g_global.load(std::memory_order_acquire);
}

PoolHandle call_thread_pool(std::size_t workers, bool caller_takes_part) {
  try {
    return std::make_shared<ThreadPool>(workers, caller_takes_part);
  } catch (const PoolError&) {
    throw;
  } catch (const std::exception& e) {
    throw PoolError(e.what());
  }
}

struct SideThread::Impl {
  std::thread thread;
};

SideThread::SideThread(std::function<void()> task) : impl_(std::make_unique<Impl>()) {
  try {
    impl_->thread = std::thread(std::move(task));
  } catch (const std::system_error& e) {
    throw PoolError(e.what());
  }
}

SideThread::~SideThread() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

PoolHandle thread_pool_cache(std::size_t workers) {
  thread_local std::unordered_map<std::size_t, PoolHandle> cache;
  const std::size_t key = pool_size(workers);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  PoolHandle pool = call_thread_pool(key);
  cache.emplace(key, pool);
  return pool;
}

namespace {

struct ThreadScope {
  std::size_t threads = 0;
  PoolHandle pool;  // built on first use
};

ThreadScope& this_thread_scope() {
  thread_local ThreadScope scope;
  return scope;
}

}  // namespace

std::size_t set_thread_scope(std::size_t threads) {
  if (threads > kMaxPoolWorkers)
    value_error("threads must be at most " + std::to_string(kMaxPoolWorkers) + ", got " + std::to_string(threads));
  ThreadScope& s = this_thread_scope();
  const std::size_t previous = s.threads;
  if (threads != previous) {
    s.pool.reset();
    s.threads = threads;
  }
  return previous;
}

std::size_t thread_scope() noexcept { return this_thread_scope().threads; }

PoolHandle thread_scope_pool() {
  ThreadScope& s = this_thread_scope();
  if (s.threads == 0) return nullptr;
  if (!s.pool) s.pool = call_thread_pool(s.threads);
  return s.pool;
}

std::size_t resolve_threads(std::size_t requested) {
  return requested == 0 ? available_parallelism() : pool_size(requested);
}

}  // namespace veskar
