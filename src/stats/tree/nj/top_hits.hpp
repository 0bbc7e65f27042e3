// Top-hits neighbour joining: exact NJ whose pair search looks only at each active row's
// k nearest nodes. The lists follow every join and are rebuilt every 64 joins; when they
// offer no pair with a finite Q, the full search decides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::tree::nj {

// The Newick text (ending in ";"); k >= 1 (the entry refuses 0), min_overlap >= 1.
// hooks.interrupt is called between joins and groups of distance rows.
std::string top_hits_nj(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap,
                        const Pool& pool, std::uint64_t k, const CallHooks& hooks);

}  // namespace veskar::tree::nj
