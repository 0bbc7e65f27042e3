// Rapid-core neighbour joining: each join pops rows from a heap of per-row lower bounds on Q
// (rows keep their nearest partners from their first use plus a heap of newer nodes), then
// checks the proposed pair with the rechecks its mode enables (exhaustive searches, strict
// breadth-first recheck, batch, chains of best partners, replays).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "stats/tree/nj/rapid_core_settings.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::tree::nj {

// `compact` reuses the matrix rows of joined-away nodes (n rows, or n plus the new-node window
// with an extra cap) and stops row scans once they cannot change the join's pair; `plain` gives
// every node its own row (2n - 1 rows) and scans rows to their own end. Same text, different
// memory and time: plain is there to check compact.
enum class RapidCoreRows { compact, plain };

// The Newick text (ending in ";"); min_overlap >= 1; `settings` read for names.size() taxa.
// VESKAR_RAPID_CORE_PROFILE writes the profile line to standard error after a successful build.
// hooks.interrupt is called between joins and groups of distance rows.
std::string rapid_core_nj(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap,
                          const Pool& pool, const RapidCoreSettings& settings,
                          RapidCoreRows rows = RapidCoreRows::compact, const CallHooks& hooks = {});

}  // namespace veskar::tree::nj
