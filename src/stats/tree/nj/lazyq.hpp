// Lazy-Q neighbour joining on the packed lower-triangular matrix: every row caches a best
// partner whose Q alone is refreshed between joins; the row with the best cached pair starts
// a short climb towards a mutually best pair. A joined node takes the row of its first member,
// so the matrix stays at n(n-1)/2 values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "common/env.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::tree::nj {

// VESKAR_LT_LAZYQ_REFINE_EVERY (default 0: joins 0, k, 2k, ... take the exhaustive pair) and
// VESKAR_LT_LAZYQ_HILL_STEPS (default 64, 0 acts as 1), read with the unsigned rule once per call.
struct LazyQSettings {
  std::uint64_t refine_every = 0;
  std::uint64_t hill_steps = 64;
};
LazyQSettings read_lazyq_settings(const EnvSnapshot& env);

// The Newick text (ending in ";"); min_overlap >= 1. hooks.interrupt is called between joins and
// groups of distance rows.
std::string lt_lazyq_nj(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap,
                        const Pool& pool, const LazyQSettings& settings, const CallHooks& hooks);

}  // namespace veskar::tree::nj
