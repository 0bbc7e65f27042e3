/*
 * Turns caller arguments into PoolPolicy values, builds the live Pool of a call from one, and runs
 * parallel loops in pieces so the interrupt hook can run between them. The Pool constructor
 * settles the kind once: a Global becomes Serial or Private when the calling thread has a scope.
 * Each later method then dispatches on that kind, and Serial runs bodies on the calling thread.
 * parallel_for_checked cuts a range into runs of a fixed length, while parallel_for_rounds sizes
 * each run from the time the one before it took.
 */
#include "common/call_context.hpp"

#include <algorithm>
#include <utility>

#include "common/error.hpp"

namespace veskar {

namespace {

// A request of 0 becomes 1 worker, and one above kMaxPoolWorkers becomes kMaxPoolWorkers.
std::size_t clamp_workers(std::size_t n) { return std::clamp<std::size_t>(n, 1, kMaxPoolWorkers); }

std::size_t requested(std::uint64_t threads) {
  // The cap is taken in 64 bits before narrowing to size_t, so a huge count cannot wrap. A count
  // of 0 stays 0 for the callers that read it as global.
  return static_cast<std::size_t>(std::min<std::uint64_t>(threads, kMaxPoolWorkers));
}

}  // namespace

PoolPolicy PoolPolicy::serial() { return PoolPolicy{.kind = Kind::Serial}; }

PoolPolicy PoolPolicy::global() { return PoolPolicy{.kind = Kind::Global}; }

PoolPolicy PoolPolicy::cached(std::size_t n) {
  return PoolPolicy{.kind = Kind::Private, .workers = clamp_workers(n), .lifetime = Lifetime::Cached};
}

PoolPolicy PoolPolicy::per_call(std::size_t n, bool caller_takes_part) {
  return PoolPolicy{.kind = Kind::Private,
                    .workers = clamp_workers(n),
                    .lifetime = Lifetime::Call,
                    .caller_takes_part = caller_takes_part};
}

PoolPolicy PoolPolicy::from_threads(std::uint64_t threads) {
  return threads == 0 ? global() : cached(requested(threads));
}

PoolPolicy PoolPolicy::per_call_from_threads(std::uint64_t threads) {
  return threads == 0 ? global() : per_call(requested(threads));
}

PoolPolicy PoolPolicy::bounded_from_threads(std::uint64_t threads) {
  // With a scope on the calling thread, global() lets the Pool constructor pick the scope's pool.
  if (threads == 0 && thread_scope() != 0) return global();
  const std::size_t t = resolve_threads(requested(threads));
  // A resolved count of 0 or 1 gives serial(), and 4 gives cached(4).
  return t < 2 ? serial() : cached(t);
}

Pool::Pool(const PoolPolicy& policy) : kind_(policy.kind) {
  if (kind_ == PoolPolicy::Kind::Global) {
    // The calling thread's scope takes the process-wide pool's place.
    if (const std::size_t scope = thread_scope(); scope != 0) {
      private_ = thread_scope_pool();
      // A scope of 1 stays Serial, so parallel_for calls the body directly, but threads() still
      // finds private_.
      kind_ = scope == 1 ? PoolPolicy::Kind::Serial : PoolPolicy::Kind::Private;
    }
    return;
  }
  // Serial stops here with private_ left empty.
  if (kind_ != PoolPolicy::Kind::Private) return;
  private_ = policy.lifetime == PoolPolicy::Lifetime::Cached
                 ? thread_pool_cache(policy.workers)
                 : call_thread_pool(policy.workers, policy.caller_takes_part);
}

std::size_t Pool::workers() const {
  switch (kind_) {
    case PoolPolicy::Kind::Serial: return 1;
    case PoolPolicy::Kind::Global: return global_thread_pool().workers();
    case PoolPolicy::Kind::Private: return private_->workers();
  }
  // Reached only for a kind_ outside the three enumerators.
  throw InternalAbort("unknown pool kind");
}

void Pool::parallel_for(std::size_t begin, std::size_t end, const std::function<void(std::size_t, std::size_t)>& body,
                        std::size_t grain) const {
  if (kind_ == PoolPolicy::Kind::Serial) {
    // A Serial never uses threads(), even one backed by a scope pool of one slot.
    if (begin < end) body(begin, end);
    return;
  }
  threads().parallel_for(begin, end, body, grain);
}

void Pool::run(const std::function<void()>& f) const {
  // Global runs f on the calling thread too, so only a private pool keeps the loops started inside
  // f.
  if (kind_ == PoolPolicy::Kind::Private) private_->run(f);
  else f();
}

void Pool::enqueue(std::function<void()> task) const {
  if (kind_ != PoolPolicy::Kind::Private) throw InternalAbort("enqueue on a pool that is not private to the call");
  private_->enqueue(std::move(task));
}

ThreadPool& Pool::threads() const {
  switch (kind_) {
    case PoolPolicy::Kind::Serial:
      // Only a Global turned Serial by a scope of 1 carries private_.
      if (private_) return *private_;  // a scope of 1
      throw InternalAbort("a serial pool has no threads");
    case PoolPolicy::Kind::Global: return global_thread_pool();
    case PoolPolicy::Kind::Private: return *private_;
  }
  throw InternalAbort("unknown pool kind");
}

std::function<void()> rate_limited(std::function<void()> check, std::chrono::milliseconds gap) {
  if (!check) return {};
  using Clock = std::chrono::steady_clock;
  // next starts at the earliest time point, so the first call always runs check. next moves before
  // check runs, so a check that throws still waits gap before it runs again.
  return [check = std::move(check), gap, next = Clock::time_point::min()]() mutable {
    const Clock::time_point now = Clock::now();
    if (now < next) return;
    next = now + gap;
    check();
  };
}

void parallel_for_checked(const Pool& pool, const CallHooks& hooks, std::size_t begin, std::size_t end,
                          std::size_t batch, const std::function<void(std::size_t, std::size_t)>& body,
                          std::size_t grain) {
  // A batch of 0 counts as 1, so the loop still advances.
  const std::size_t step = std::max<std::size_t>(batch, 1);
  for (std::size_t b = begin; b < end;) {
    hooks.check_interrupt();
    // Comparing the distance left instead of computing b + step keeps the sum from overflowing
    // near the top of size_t.
    const std::size_t e = end - b > step ? b + step : end;
    pool.parallel_for(b, e, body, grain);
    b = e;
  }
}

void parallel_for_rounds(const Pool& pool, const CallHooks& hooks, std::size_t begin, std::size_t end,
                         const std::function<void(std::size_t, std::size_t)>& body, std::size_t grain,
                         std::chrono::milliseconds round) {
  grain = std::max<std::size_t>(grain, 1);
  if (!hooks.interrupt) {
    pool.parallel_for(begin, end, body, grain);
    return;
  }
  using Clock = std::chrono::steady_clock;
  const double target = std::chrono::duration<double>(round).count();
  // The first round gives each worker grain indices: a grain of 4 with 8 workers gives 32.
  const std::size_t least = grain * std::max<std::size_t>(pool.workers(), 1);
  std::size_t size = least;
  for (std::size_t b = begin; b < end;) {
    hooks.check_interrupt();
    const std::size_t e = end - b > size ? b + size : end;
    const Clock::time_point start = Clock::now();
    pool.parallel_for(b, e, body, grain);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // Grow at most eightfold a round, so one slow index cannot make the next round far too long.
    const double scale = took > 0 ? std::min(target / took, 8.0) : 8.0;
    const double next = static_cast<double>(size) * scale;
    // A shrinking size is raised back to least, and growth stops at 1e15 indices.
    size = next < static_cast<double>(least) ? least
           : next > 1e15                     ? static_cast<std::size_t>(1e15)
                                             : static_cast<std::size_t>(next);
    b = e;
  }
}

}  // namespace veskar
