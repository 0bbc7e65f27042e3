// The context of one call: where its parallel loops run, what its caller lends it (interrupt,
// progress, lock release), and the settings it reads.
//
//  - Who builds it: the entry point in src/module, once per call, from its arguments
//    (module/call_args.hpp holds the hooks that need the interpreter). Core code never builds
//    one. A core function takes the part it uses: `const CallHooks&`, a `const Pool&`, or a
//    settings struct filled from `env`; `const CallContext&` when it uses several.
//  - Lifetime: the context and every Pool built from its policy live for the call and no
//    longer; nothing keeps a reference to them past the call.
//  - Threads: a hook runs on the thread that started the call, between units of work, never
//    inside a pool task.
//  - Pool policy: Serial runs every loop on the calling thread; Global uses the process pool
//    (global_thread_pool), looked up when a loop first needs it, unless the calling thread has
//    a scope (set_thread_scope, common/threads.hpp) when the Pool is built: then the scope's
//    pool, serial for a scope of 1; Private uses a pool of
//    `workers` threads (at most the processors, see pool_size), the calling thread's cached
//    one (Cached) or one built for this call alone (Call). No null pointer stands for any of
//    them. A Pool is built from the policy where the entry chose its pool before, after its
//    argument checks, so a pool that cannot be built fails at the same point as before.
//  - Errors cross the boundary by kind: core code throws BoundaryError (PoolError for a pool
//    that cannot be built), and a hook's own exception passes through the core unchanged
//    (PythonErrorSet, or a BoundaryError of kind KeyboardInterrupt). Nothing chooses a kind by
//    reading a message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/env.hpp"
#include "common/threads.hpp"

namespace veskar {

// Where a call's parallel loops run.
struct PoolPolicy {
  enum class Kind { Serial, Global, Private };
  enum class Lifetime { Cached, Call };

  Kind kind = Kind::Global;
  std::size_t workers = 0;               // Private: in [1, kMaxPoolWorkers]; otherwise 0
  Lifetime lifetime = Lifetime::Cached;  // Private only
  bool caller_takes_part = true;         // Private + Call only: false for a pool fed by enqueue

  static PoolPolicy serial();
  static PoolPolicy global();
  // Private pools of n workers, n clamped to [1, kMaxPoolWorkers].
  static PoolPolicy cached(std::size_t n);
  static PoolPolicy per_call(std::size_t n, bool caller_takes_part = true);
  // The scans' `threads` argument: 0 → global, n → cached(n).
  static PoolPolicy from_threads(std::uint64_t threads);
  // The REML chunk scans' `threads`: 0 → global, n → per_call(n).
  static PoolPolicy per_call_from_threads(std::uint64_t threads);
  // The tree builders' `threads`: 0 means the machine's parallelism (the calling thread's
  // scope when it has one: global), and a request is clamped to it (resolve_threads), since
  // results never depend on the worker count. One worker → serial; more → cached.
  static PoolPolicy bounded_from_threads(std::uint64_t threads);

  bool operator==(const PoolPolicy&) const = default;
};

// The live pool of one call, built from its policy. Passed down as `const Pool&`; holds a
// private pool alive for as long as it lives.
class Pool {
 public:
  // Private: takes the cached pool or builds the call's own (throws PoolError). Serial builds
  // nothing; Global nothing either, unless the calling thread has a scope: its pool then (built
  // on first use, PoolError), as Serial for a scope of 1 (whose threads() is a pool of one
  // slot, the calling thread's) and as Private for more.
  explicit Pool(const PoolPolicy& policy);

  PoolPolicy::Kind kind() const noexcept { return kind_; }
  bool serial() const noexcept { return kind_ == PoolPolicy::Kind::Serial; }
  // Serial 1; Global the global pool's size (building that pool if it is not built yet);
  // Private its size.
  std::size_t workers() const;
  // body(b, e) over sub-ranges covering [begin, end) once, among the workers; serial:
  // body(begin, end) on the calling thread, once (nothing for an empty range). grain 1 means
  // no minimum run length. Exceptions propagate.
  void parallel_for(std::size_t begin, std::size_t end, const std::function<void(std::size_t, std::size_t)>& body,
                    std::size_t grain = 1) const;
  // Private: f runs inside the pool (the calling thread waits and takes part), so the loops
  // it starts stay there. Serial and Global: f runs on the calling thread.
  void run(const std::function<void()>& f) const;
  // Private only (an InternalAbort otherwise): hands the task to the workers and returns at
  // once; see ThreadPool::enqueue for what the task and the caller must keep to.
  void enqueue(std::function<void()> task) const;
  // The thread pool behind Global or Private, for kernels that take a ThreadPool&; serial has
  // none (an InternalAbort), but for a scope of 1 the scope's pool of one slot.
  ThreadPool& threads() const;

 private:
  PoolPolicy::Kind kind_;
  PoolHandle private_;  // Private, and a Global resolved to the calling thread's scope
};

// What the caller lends a call. An empty hook does nothing. A hook may throw to end the call;
// the core lets its exception pass unchanged.
struct CallHooks {
  // Throws when the user asked to stop; called between units of work.
  std::function<void()> interrupt{};
  // Work done of total (the family says what it counts); no hook: no reports.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress{};
  // Runs work with the caller's lock released; no hook: runs it as it is.
  std::function<void(const std::function<void()>&)> without_lock{};

  void check_interrupt() const {
    if (interrupt) interrupt();
  }
  bool reports_progress() const noexcept { return static_cast<bool>(progress); }
  void report(std::uint64_t done, std::uint64_t total) const {
    if (progress) progress(done, total);
  }
  void unlocked(const std::function<void()>& work) const {
    if (without_lock) without_lock(work);
    else work();
  }
};

// A hook that runs `check` at most once per `gap` of steady time (the first call always runs
// it), for loops that call the interrupt hook after every short unit of work: a check that takes
// the interpreter lock back costs more than a join of a small tree.
std::function<void()> rate_limited(std::function<void()> check, std::chrono::milliseconds gap);

// pool.parallel_for over [begin, end) in runs of at most `batch` indices, with the interrupt
// hook called on the calling thread before each run. The work done is that of one
// parallel_for when each index's work stands alone.
void parallel_for_checked(const Pool& pool, const CallHooks& hooks, std::size_t begin, std::size_t end,
                          std::size_t batch, const std::function<void(std::size_t, std::size_t)>& body,
                          std::size_t grain = 1);

// pool.parallel_for over [begin, end) in rounds, with the interrupt hook called on the calling
// thread before each one. Each round is sized from the time the last one took, to last about
// `round` (the first has `grain` indices per worker). Without an interrupt hook: one
// parallel_for. The work done is that of one parallel_for when each index's work stands alone.
void parallel_for_rounds(const Pool& pool, const CallHooks& hooks, std::size_t begin, std::size_t end,
                         const std::function<void(std::size_t, std::size_t)>& body, std::size_t grain = 1,
                         std::chrono::milliseconds round = std::chrono::milliseconds(100));

// Built once by each entry point and passed down by const reference.
struct CallContext {
  PoolPolicy pool = PoolPolicy::global();
  CallHooks hooks{};
  EnvSnapshot env{};  // never captured unless the call reads settings
};

}  // namespace veskar
