#include "common/threads.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/env.hpp"
#include "common/error.hpp"

namespace veskar {

namespace {

// oneTBB caps the worker count at the machine's concurrency unless a global_control
// raises it; the most restrictive live control wins, so we keep exactly one, replaced
// by a larger one when a bigger pool is asked for.
std::mutex g_control_mutex;
std::unique_ptr<tbb::global_control> g_control;
std::size_t g_control_value = 0;

void allow_parallelism(std::size_t workers) {
  const auto hw = static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
  if (workers <= hw) return;
  std::lock_guard<std::mutex> lock(g_control_mutex);
  if (workers <= g_control_value) return;
  auto next = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, workers);
  g_control = std::move(next);
  g_control_value = workers;
}

std::mutex g_global_mutex;
std::atomic<ThreadPool*> g_global{nullptr};

}  // namespace

struct ThreadPool::Impl {
  Impl(std::size_t n, bool caller_takes_part) : arena(static_cast<int>(n), caller_takes_part ? 1 : 0) {
    arena.initialize();
  }
  tbb::task_arena arena;
};

ThreadPool::ThreadPool(std::size_t workers, bool caller_takes_part)
    : workers_(std::clamp<std::size_t>(workers, 1, kMaxPoolWorkers)) {
  // oneTBB counts the caller among its threads: without it, one more is needed.
  allow_parallelism(caller_takes_part ? workers_ : workers_ + 1);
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
  const unsigned hw = std::thread::hardware_concurrency();
  const int tbb_hw = tbb::info::default_concurrency();
  std::size_t n = tbb_hw > 0 ? static_cast<std::size_t>(tbb_hw) : hw;
  return std::max<std::size_t>(n, 1);
}

std::size_t default_global_threads() {
  // The same unsigned rule as every other setting; 0 or an unusable value means the CPU count.
  if (const auto n = env_opt_uint("VESKAR_NUM_THREADS"); n && *n > 0)
    return static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxPoolWorkers));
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
  const std::size_t key = std::clamp<std::size_t>(workers, 1, kMaxPoolWorkers);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  PoolHandle pool = call_thread_pool(key);
  cache.emplace(key, pool);
  return pool;
}

std::size_t resolve_threads(std::size_t requested) {
  if (requested == 0) return available_parallelism();
  return std::min(requested, kMaxPoolWorkers);
}

}  // namespace veskar
