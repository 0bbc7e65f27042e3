// The distance-tree entry: checks, builder selection, exact neighbour joining.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::tree::nj {

struct NjOptions {
  TreeOptions tree;
  std::string approx = "exact";
  std::uint64_t top_hits_k = 64;
};

// The Newick text (ending in ";") of the tree chosen by options.approx; ValueError on bad input.
// ctx.pool is built after the input checks (ValueError "failed to create thread pool: {}");
// ctx.env holds the builders' settings; ctx.hooks.interrupt is called on the calling thread between
// joins and groups of distance rows, and its exception ends the call.
std::string nj_newick_from_alignment(const AlignmentView& aln, std::vector<std::string> names, const NjOptions& opt,
                                     const CallContext& ctx);

// Exact neighbour joining on JC69 distances; min_overlap already at least 1.
std::string exact_nj(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap,
                     const Pool& pool, const CallHooks& hooks);

}  // namespace veskar::tree::nj
