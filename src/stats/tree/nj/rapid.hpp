// Rapid neighbour joining: each join's pair comes from a heap of per-row lower bounds on Q,
// and only rows whose bound could beat the best pair so far are searched exactly. Row sums
// are kept up to date incrementally.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "common/env.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::tree::nj {

// VESKAR_RAPID_POP_MULT (default 8; 0 acts as 1), VESKAR_RAPID_UNREFRESHED (default 0),
// VESKAR_RAPID_VERIFY_EVERY (default 0 = never), read with the unsigned rule once per call.
struct RapidSettings {
  std::uint64_t pop_mult = 8;
  std::uint64_t unrefreshed = 0;
  std::uint64_t verify_every = 0;
};
RapidSettings read_rapid_settings(const EnvSnapshot& env);

// The Newick text (ending in ";"); min_overlap >= 1. hooks.interrupt is called on the calling
// thread between joins and groups of rows of the set-up.
std::string rapid_nj(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap,
                     const Pool& pool, const RapidSettings& settings, const CallHooks& hooks = {});

}  // namespace veskar::tree::nj
