// The options and hooks the tree entries share, read the same way by each.
#pragma once

#include <chrono>

#include "common/call_context.hpp"
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::py {

// min_overlap, max_taxa, threads: read in the order both signatures list them, so the first
// bad one is the one reported.
inline tree::TreeOptions read_tree_options(const Args& args) {
  tree::TreeOptions opt;
  opt.min_overlap = args.u64("min_overlap", opt.min_overlap);
  opt.max_taxa = args.u64("max_taxa", opt.max_taxa);
  opt.threads = args.u64("threads", opt.threads);
  return opt;
}

// The tree builds run without the interpreter lock and check for Ctrl+C after every join, round
// or replicate; a check takes the lock back, so it runs at most every 50 ms.
inline CallHooks tree_call_hooks() {
  return {.interrupt = rate_limited(interrupt_hook(), std::chrono::milliseconds(50))};
}

}  // namespace veskar::py
