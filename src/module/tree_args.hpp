// The options and hooks the tree entries share, read the same way by each.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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

// One name per row of aln, checked where the builders would (after the counts of samples and
// sites), so that the refusal names both shapes.
inline void check_sample_ids(const Array<const std::uint8_t, 2>& aln, const std::vector<std::string>& names) {
  const std::size_t n = aln.shape(0);
  if (n < 2 || aln.shape(1) == 0 || names.size() == n) return;
  shared_extent({axis_of(aln, 0), Axis{"sample_ids", {names.size()}, 0}},
                "sample_ids length mismatch: got " + std::to_string(names.size()) + ", expected " + std::to_string(n));
}

// The tree builds run without the interpreter lock and check for Ctrl+C after every join, round
// or replicate; a check takes the lock back, so it runs at most every 50 ms.
inline CallHooks tree_call_hooks() {
  return {.interrupt = rate_limited(interrupt_hook(), std::chrono::milliseconds(50))};
}

}  // namespace veskar::py
