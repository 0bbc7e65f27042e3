// The maximum-likelihood tree entry: checks, NJ start, NNI search, bootstrap supports, Newick.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "stats/tree/ml/ml_tree.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::tree::ml {

struct MlOptions {
  TreeOptions tree;
  std::string mode = "compat";
  std::uint64_t bootstrap_niter = 0;
  std::string support_mode = "bootstrap";
};

// The Newick text (ending in ";"); ValueError on bad input. The call's pools come from
// ctx.pool (tree policy: serial for one worker), built after the checks; its settings from
// ctx.env, read once after the checks; ctx.hooks.interrupt is called on the calling thread
// between support replicates and batches of edges, and its exception ends the call.
std::string ml_newick_from_alignment(const AlignmentView& aln, const std::vector<std::string>& names,
                                     const MlOptions& opt, const CallContext& ctx);

// Split key of a node: the canonical side of its bipartition, as W = ceil(n / 64) words.
using SplitKey = std::vector<std::uint64_t>;
// One optional key per node id (internal non-root nodes with a proper split).
std::vector<std::optional<SplitKey>> extract_splits(const MlTree& tree, std::size_t n_taxa);
std::vector<std::optional<double>> bootstrap_supports(const MlTree& tree, const AlignmentView& aln,
                                                      const std::vector<std::string>& names, std::size_t n_taxa,
                                                      std::uint64_t min_overlap, const MlPools& pools,
                                                      const MlSettings& settings, const std::string& mode,
                                                      std::uint64_t niter, const CallHooks& hooks);

// Newick of the subtree at v (no ";"); supports after internal non-root nodes, 3 decimals.
std::string ml_newick(const MlTree& tree, std::size_t v, const std::vector<std::optional<double>>* supports);

}  // namespace veskar::tree::ml
