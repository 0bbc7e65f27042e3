#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/call_context.hpp"
#include "common/error.hpp"

using namespace veskar;
using Kind = PoolPolicy::Kind;
using Lifetime = PoolPolicy::Lifetime;

namespace {

std::string describe(const PoolPolicy& p) {
  const char* kinds[] = {"serial", "global", "private"};
  std::string s = kinds[static_cast<int>(p.kind)];
  if (p.kind == Kind::Private)
    s += "(" + std::to_string(p.workers) + (p.lifetime == Lifetime::Cached ? ", cached" : ", call") +
         (p.caller_takes_part ? "" : ", enqueue") + ")";
  return s;
}

PoolPolicy private_of(std::size_t n, Lifetime lifetime, bool caller_takes_part = true) {
  PoolPolicy p;
  p.kind = Kind::Private;
  p.workers = n;
  p.lifetime = lifetime;
  p.caller_takes_part = caller_takes_part;
  return p;
}

PoolPolicy of_kind(Kind k) {
  PoolPolicy p;
  p.kind = k;
  return p;
}

// The tree builders' clamp, restated: at most the processors, 0 meaning all of them.
std::size_t tree_bound() { return available_parallelism(); }

// A tree call of `threads`, restated: one worker runs serially, more on the cached pool.
PoolPolicy tree_of(std::size_t threads) {
  const std::size_t t = std::min(threads, tree_bound());
  return t < 2 ? of_kind(Kind::Serial) : private_of(t, Lifetime::Cached);
}

}  // namespace

TEST(PoolPolicies, MappingFromThreadsArguments) {
  const std::size_t cpus = available_parallelism();
  const std::size_t bound = tree_bound();
  const std::size_t tree_default = std::min(cpus, bound);
  const PoolPolicy tree_machine = tree_default < 2 ? of_kind(Kind::Serial) : private_of(tree_default, Lifetime::Cached);
  struct Case {
    const char* what;
    PoolPolicy got, expected;
  };
  const Case cases[] = {
      {"serial", PoolPolicy::serial(), of_kind(Kind::Serial)},
      {"global", PoolPolicy::global(), of_kind(Kind::Global)},
      {"cached 0 is one worker", PoolPolicy::cached(0), private_of(1, Lifetime::Cached)},
      {"cached 6", PoolPolicy::cached(6), private_of(6, Lifetime::Cached)},
      {"cached beyond the limit", PoolPolicy::cached(5000), private_of(1024, Lifetime::Cached)},
      {"per call 3", PoolPolicy::per_call(3), private_of(3, Lifetime::Call)},
      {"per call for enqueue", PoolPolicy::per_call(4, false), private_of(4, Lifetime::Call, false)},
      {"per call beyond the limit", PoolPolicy::per_call(99999, false), private_of(1024, Lifetime::Call, false)},
      // Scans: 0 is the global pool, n the calling thread's cached pool of n.
      {"scan 0", PoolPolicy::from_threads(0), of_kind(Kind::Global)},
      {"scan 1", PoolPolicy::from_threads(1), private_of(1, Lifetime::Cached)},
      {"scan 3", PoolPolicy::from_threads(3), private_of(3, Lifetime::Cached)},
      {"scan 2^40", PoolPolicy::from_threads(std::uint64_t{1} << 40), private_of(1024, Lifetime::Cached)},
      {"scan 2^64-1", PoolPolicy::from_threads(UINT64_MAX), private_of(1024, Lifetime::Cached)},
      // REML chunk scans: 0 is the global pool, n a pool of this call only.
      {"reml 0", PoolPolicy::per_call_from_threads(0), of_kind(Kind::Global)},
      {"reml 1", PoolPolicy::per_call_from_threads(1), private_of(1, Lifetime::Call)},
      {"reml 5", PoolPolicy::per_call_from_threads(5), private_of(5, Lifetime::Call)},
      {"reml 2^64-1", PoolPolicy::per_call_from_threads(UINT64_MAX), private_of(1024, Lifetime::Call)},
      // Trees: one worker runs serially, a request is clamped to the machine's bound.
      {"tree 0", PoolPolicy::bounded_from_threads(0), tree_machine},
      {"tree 1", PoolPolicy::bounded_from_threads(1), of_kind(Kind::Serial)},
      {"tree 2", PoolPolicy::bounded_from_threads(2), tree_of(2)},
      {"tree 8", PoolPolicy::bounded_from_threads(8), tree_of(8)},
      {"tree at the bound", PoolPolicy::bounded_from_threads(bound), tree_of(bound)},
      {"tree past the bound", PoolPolicy::bounded_from_threads(bound + 1), tree_of(bound)},
      {"tree 2^64-1", PoolPolicy::bounded_from_threads(UINT64_MAX), tree_of(bound)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what << ": got " << describe(c.got);
}

TEST(Pools, WorkersEqualTheCountsTheEntriesUsed) {
  // The rotated mixed model sized its tiles by threads > 0 ? resolve_threads(threads) : the
  // global pool's size, and ran on a pool of that many workers: every policy built from
  // `threads` must report the same count.
  const std::size_t global = global_thread_pool().workers();
  for (const std::uint64_t threads : {0u, 1u, 2u, 3u, 7u}) {
    const std::size_t used = threads > 0 ? resolve_threads(static_cast<std::size_t>(threads)) : global;
    EXPECT_EQ(Pool(PoolPolicy::from_threads(threads)).workers(), used) << threads;
    EXPECT_EQ(Pool(PoolPolicy::per_call_from_threads(threads)).workers(), used) << threads;
  }
  EXPECT_EQ(Pool(PoolPolicy::serial()).workers(), 1u);
  EXPECT_EQ(Pool(PoolPolicy::global()).workers(), global);
  EXPECT_EQ(Pool(PoolPolicy::per_call(2, false)).workers(), pool_size(2));
  // A tree call: one worker or the bound's clamp of the request.
  for (const std::uint64_t threads : {1u, 2u, 5u}) {
    const std::size_t t = pool_size(std::min<std::size_t>(threads, tree_bound()));
    EXPECT_EQ(Pool(PoolPolicy::bounded_from_threads(threads)).workers(), t) << threads;
  }
}

TEST(Pools, CachedPoliciesShareTheThreadsCachedPoolAndPerCallOnesDoNot) {
  const Pool a(PoolPolicy::cached(3)), b(PoolPolicy::from_threads(3));
  EXPECT_EQ(&a.threads(), thread_pool_cache(3).get());
  EXPECT_EQ(&b.threads(), &a.threads());
  const Pool c(PoolPolicy::per_call(3)), d(PoolPolicy::per_call(3));
  EXPECT_NE(&c.threads(), &a.threads());
  EXPECT_NE(&c.threads(), &d.threads());
  EXPECT_EQ(&Pool(PoolPolicy::global()).threads(), &global_thread_pool());
  // Another OS thread has its own cached pools.
  const ThreadPool* other = nullptr;
  std::thread t([&] { other = &Pool(PoolPolicy::cached(3)).threads(); });
  t.join();
  EXPECT_NE(other, &a.threads());
}

TEST(Pools, SerialRunsEverythingOnTheCallingThread) {
  const Pool pool(PoolPolicy::serial());
  EXPECT_TRUE(pool.serial());
  const auto me = std::this_thread::get_id();
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  std::set<std::thread::id> ids;
  pool.parallel_for(
      5, 10007,
      [&](std::size_t b, std::size_t e) {
        calls.emplace_back(b, e);
        ids.insert(std::this_thread::get_id());
      },
      64);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(std::size_t{5}, std::size_t{10007}));
  EXPECT_EQ(ids, std::set<std::thread::id>{me});
  calls.clear();
  pool.parallel_for(7, 7, [&](std::size_t b, std::size_t e) { calls.emplace_back(b, e); });
  pool.parallel_for(9, 3, [&](std::size_t b, std::size_t e) { calls.emplace_back(b, e); });
  EXPECT_TRUE(calls.empty());
  std::thread::id ran;
  pool.run([&] { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, me);
  EXPECT_THROW(pool.threads(), InternalAbort);
  EXPECT_THROW(pool.enqueue([] {}), InternalAbort);
}

TEST(Pools, EveryKindCoversTheRangeOnce) {
  std::vector<std::atomic<int>> hits(10007);
  for (const PoolPolicy& policy : {PoolPolicy::serial(), PoolPolicy::global(), PoolPolicy::cached(2),
                                   PoolPolicy::cached(5), PoolPolicy::per_call(3)}) {
    for (auto& h : hits) h = 0;
    const Pool pool(policy);
    std::atomic<int> tasks{0};
    pool.parallel_for(
        3, hits.size(),
        [&](std::size_t b, std::size_t e) {
          tasks.fetch_add(1);
          for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
        },
        16);
    for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), i < 3 ? 0 : 1) << describe(policy) << i;
    if (policy.kind == Kind::Serial) {
      EXPECT_EQ(tasks.load(), 1);
    }
  }
}

TEST(Pools, RunEntersOnlyAPrivatePool) {
  // Inside a private pool, f and the loops it starts run in that pool's arena, of its size
  // (clamped to the processors); elsewhere f runs as it is, on the calling thread.
  const auto me = std::this_thread::get_id();
  const int outside = tbb::this_task_arena::max_concurrency();
  const std::size_t n = available_parallelism() + 2;
  for (const PoolPolicy& policy : {PoolPolicy::per_call(n), PoolPolicy::cached(n)}) {
    const Pool pool(policy);
    int inside = 0;
    pool.run([&] { inside = tbb::this_task_arena::max_concurrency(); });
    EXPECT_EQ(inside, static_cast<int>(pool_size(n))) << describe(policy);
  }
  for (const PoolPolicy& policy : {PoolPolicy::serial(), PoolPolicy::global()}) {
    int inside = 0;
    std::thread::id ran;
    Pool(policy).run([&] {
      inside = tbb::this_task_arena::max_concurrency();
      ran = std::this_thread::get_id();
    });
    EXPECT_EQ(inside, outside) << describe(policy);
    EXPECT_EQ(ran, me) << describe(policy);
  }
  for (const PoolPolicy& policy : {PoolPolicy::serial(), PoolPolicy::global(), PoolPolicy::cached(2)}) {
    EXPECT_THROW(Pool(policy).run([] { throw std::runtime_error("boom"); }), std::runtime_error) << describe(policy);
  }
}

TEST(Pools, EnqueueFeedsAPerCallPoolWithoutTheCaller) {
  const Pool pool(PoolPolicy::per_call(2, false));
  std::atomic<int> done{0};
  std::atomic<bool> on_caller{false};
  const auto me = std::this_thread::get_id();
  for (int i = 0; i < 8; ++i)
    pool.enqueue([&] {
      if (std::this_thread::get_id() == me) on_caller = true;
      done.fetch_add(1);
    });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done.load() < 8 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(done.load(), 8);
  EXPECT_FALSE(on_caller.load());
  EXPECT_THROW(Pool(PoolPolicy::global()).enqueue([] {}), InternalAbort);
}

TEST(Pools, AGlobalPolicyBuildsNothingUntilALoopNeedsIt) {
  // Whether the global pool exists shows through admx_set_threads, so a call that never runs a
  // parallel loop must not build it. CTest runs each test in a process of its own.
  if (global_thread_pool_built()) GTEST_SKIP() << "the global pool was built by an earlier test in this process";
  const Pool pool(PoolPolicy::global());
  EXPECT_EQ(pool.kind(), Kind::Global);
  EXPECT_FALSE(pool.serial());
  pool.run([] {});
  EXPECT_FALSE(global_thread_pool_built());
  std::atomic<int> sum{0};
  pool.parallel_for(0, 4, [&](std::size_t b, std::size_t e) { sum.fetch_add(static_cast<int>(e - b)); });
  EXPECT_EQ(sum.load(), 4);
  EXPECT_TRUE(global_thread_pool_built());
}

TEST(PoolErrors, CarryTheKindTheMessageAndTheBareReason) {
  try {
    throw PoolError("out of threads");
  } catch (const BoundaryError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::RuntimeError);
    EXPECT_EQ(e.message(), "thread pool: out of threads");
    const auto* pool_error = dynamic_cast<const PoolError*>(&e);
    ASSERT_NE(pool_error, nullptr);
    EXPECT_EQ(pool_error->reason(), "out of threads");
  }
}

TEST(CallHooks, EmptyHooksDoNothing) {
  const CallHooks hooks;
  EXPECT_NO_THROW(hooks.check_interrupt());
  EXPECT_FALSE(hooks.reports_progress());
  EXPECT_NO_THROW(hooks.report(1, 2));
  int ran = 0;
  hooks.unlocked([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  // A context built without settings refuses to read them rather than give fallbacks.
  const CallContext ctx;
  EXPECT_EQ(ctx.pool, PoolPolicy::global());
  EXPECT_FALSE(ctx.env.captured());
  EXPECT_THROW(ctx.env.uint("VESKAR_ANY", 1), InternalAbort);
}

TEST(CallHooks, EachHookIsCalledAsTheCoreAsks) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  int interrupts = 0;
  std::vector<std::string> events;
  CallHooks hooks;
  hooks.interrupt = [&] { ++interrupts; };
  hooks.progress = [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); };
  hooks.without_lock = [&](const std::function<void()>& work) {
    events.push_back("release");
    work();
    events.push_back("take back");
  };
  hooks.check_interrupt();
  hooks.check_interrupt();
  EXPECT_EQ(interrupts, 2);
  EXPECT_TRUE(hooks.reports_progress());
  hooks.report(10, 40);
  hooks.report(40, 40);
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 40}, {40, 40}}));
  hooks.unlocked([&] { events.push_back("work"); });
  EXPECT_EQ(events, (std::vector<std::string>{"release", "work", "take back"}));
}

TEST(CallHooks, AHooksExceptionPassesThroughUnchanged) {
  // The kind travels with the error: a stop raised as KeyboardInterrupt stays one.
  struct Other {};
  CallHooks hooks;
  hooks.interrupt = [] { fail(ErrorKind::KeyboardInterrupt, "stopped"); };
  try {
    hooks.check_interrupt();
    FAIL() << "no exception";
  } catch (const BoundaryError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::KeyboardInterrupt);
    EXPECT_EQ(e.message(), "stopped");
  }
  hooks.progress = [](std::uint64_t, std::uint64_t) { throw Other{}; };
  EXPECT_THROW(hooks.report(1, 1), Other);
  hooks.without_lock = [](const std::function<void()>& work) { work(); };
  EXPECT_THROW(hooks.unlocked([] { throw Other{}; }), Other);
}

TEST(CallHooks, ARateLimitedCheckRunsAtMostOncePerGap) {
  EXPECT_FALSE(rate_limited({}, std::chrono::milliseconds(50)));  // no check, no hook
  int checks = 0;
  // A gap no descheduling on a loaded machine reaches: the calls after the first never check.
  auto rare = rate_limited([&] { ++checks; }, std::chrono::hours(1));
  rare();  // the first call always checks
  for (int i = 0; i < 1000; ++i) rare();
  EXPECT_EQ(checks, 1);
  // Once the gap has passed, the next call checks again.
  auto hook = rate_limited([&] { ++checks; }, std::chrono::milliseconds(20));
  hook();
  EXPECT_EQ(checks, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  hook();
  EXPECT_EQ(checks, 3);
  auto every = rate_limited([&] { ++checks; }, std::chrono::milliseconds(0));
  for (int i = 0; i < 5; ++i) every();
  EXPECT_EQ(checks, 8);
}

TEST(CallHooks, CheckedLoopsCoverTheRangeOnceAndStopAtTheHooksException) {
  struct Stop {};
  for (const PoolPolicy& policy : {PoolPolicy::serial(), PoolPolicy::cached(3)}) {
    const Pool pool(policy);
    std::vector<std::atomic<int>> seen(1000);
    int checks = 0;
    CallHooks hooks;
    hooks.interrupt = [&] { ++checks; };
    parallel_for_checked(pool, hooks, 10, 1000, 64, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) seen[i]++;
    });
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), i < 10 ? 0 : 1) << describe(policy);
    EXPECT_EQ(checks, 16) << describe(policy);  // before each run of 64 of the 990 indices
    std::atomic<std::size_t> covered{0};
    hooks.interrupt = [&] {
      if (++checks > 18) throw Stop{};
    };
    EXPECT_THROW(
        parallel_for_checked(pool, hooks, 0, 1000, 100, [&](std::size_t b, std::size_t e) { covered += e - b; }), Stop);
    EXPECT_EQ(covered.load(), 200u) << describe(policy);  // two runs, then the third check stops the loop
  }
}

namespace {

// Sets the calling thread's scope for the test's length, and ends it after.
struct ScopeOf {
  explicit ScopeOf(std::size_t n) { set_thread_scope(n); }
  ~ScopeOf() { set_thread_scope(0); }
};

}  // namespace

TEST(ThreadScopes, TakeTheGlobalPoolsPlaceForTheCallingThreadOnly) {
  // No scope yet: a global policy stays global.
  EXPECT_EQ(set_thread_scope(0), 0u);
  EXPECT_EQ(Pool(PoolPolicy::global()).kind(), Kind::Global);
  {
    const ScopeOf one(1);
    const Pool pool(PoolPolicy::global());
    EXPECT_TRUE(pool.serial());
    EXPECT_EQ(pool.workers(), 1u);
    // Kernels on a ThreadPool& get a pool of one slot: the calling thread's own.
    EXPECT_EQ(pool.threads().workers(), 1u);
    EXPECT_EQ(&pool.threads(), thread_scope_pool().get());
    const auto me = std::this_thread::get_id();
    std::set<std::thread::id> ran;
    pool.threads().parallel_for(0, 1000, [&](std::size_t, std::size_t) { ran.insert(std::this_thread::get_id()); });
    EXPECT_EQ(ran, std::set<std::thread::id>{me});
    // Other threads keep the process-wide pool, and a call's own count keeps its pool.
    std::size_t other_scope = 99;
    Kind other_kind = Kind::Serial;
    std::thread t([&] {
      other_scope = thread_scope();
      other_kind = Pool(PoolPolicy::global()).kind();
    });
    t.join();
    EXPECT_EQ(other_scope, 0u);
    EXPECT_EQ(other_kind, Kind::Global);
    EXPECT_EQ(&Pool(PoolPolicy::from_threads(3)).threads(), thread_pool_cache(3).get());
    // The scans' and REML scans' 0, and the tree builders' 0, follow the scope.
    EXPECT_TRUE(Pool(PoolPolicy::from_threads(0)).serial());
    EXPECT_TRUE(Pool(PoolPolicy::per_call_from_threads(0)).serial());
    EXPECT_EQ(PoolPolicy::bounded_from_threads(0), of_kind(Kind::Global));
    EXPECT_TRUE(Pool(PoolPolicy::bounded_from_threads(0)).serial());
    EXPECT_EQ(PoolPolicy::bounded_from_threads(2), tree_of(2));
  }
  EXPECT_EQ(Pool(PoolPolicy::global()).kind(), Kind::Global);
  EXPECT_EQ(PoolPolicy::bounded_from_threads(0), PoolPolicy::bounded_from_threads(available_parallelism()));
}

TEST(ThreadScopes, OfMoreThanOneAreAPoolKeptUntilTheScopeChanges) {
  const ScopeOf three(3);
  const Pool a(PoolPolicy::global()), b(PoolPolicy::from_threads(0));
  EXPECT_EQ(a.kind(), Kind::Private);
  EXPECT_EQ(a.workers(), pool_size(3));
  EXPECT_EQ(&a.threads(), &b.threads());
  EXPECT_NE(&a.threads(), thread_pool_cache(3).get());
  int inside = 0;
  a.run([&] { inside = tbb::this_task_arena::max_concurrency(); });
  EXPECT_EQ(inside, static_cast<int>(pool_size(3)));
  // Setting the same value keeps the pool; another value drops it, and a Pool built before
  // keeps the one it holds.
  const ThreadPool* before = thread_scope_pool().get();
  EXPECT_EQ(set_thread_scope(3), 3u);
  EXPECT_EQ(thread_scope_pool().get(), before);
  EXPECT_EQ(set_thread_scope(2), 3u);
  EXPECT_NE(thread_scope_pool().get(), before);
  EXPECT_EQ(Pool(PoolPolicy::global()).workers(), pool_size(2));
  std::atomic<std::size_t> covered{0};
  a.parallel_for(0, 100, [&](std::size_t lo, std::size_t hi) { covered.fetch_add(hi - lo); });
  EXPECT_EQ(covered.load(), 100u);
}

TEST(ThreadScopes, ACountAboveTheLimitIsRefusedAndChangesNothing) {
  const ScopeOf two(2);
  try {
    set_thread_scope(kMaxPoolWorkers + 1);
    FAIL() << "no refusal";
  } catch (const BoundaryError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValueError);
    EXPECT_EQ(e.message(), "threads must be at most 1024, got 1025");
  }
  EXPECT_EQ(thread_scope(), 2u);
  EXPECT_EQ(set_thread_scope(kMaxPoolWorkers), 2u);
  EXPECT_EQ(thread_scope(), kMaxPoolWorkers);
}
