// The maximum-likelihood tree: a rooted binary tree over the samples, as a flat node vector.
//
// As built by build_ml_tree: ids 0..n-1 are the leaves in sample order, n..2n-2 the NJ joins
// in join order, the root is 2n-2. Searches change only links and lengths, never the node set.
// Every non-root length is at least 1e-8; the root's is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::tree::ml {

struct MlNode {
  std::optional<std::size_t> parent;
  std::optional<std::size_t> left;
  std::optional<std::size_t> right;
  std::optional<std::size_t> sample;  // leaves: the alignment row
  std::optional<std::string> name;    // leaves
  double length = 0.0;                // branch up to the parent
  bool internal() const { return left.has_value() && right.has_value(); }
};

struct MlTree {
  std::vector<MlNode> nodes;
  std::size_t root = 0;
};

// Every node reachable from the root, children before parents, right subtree first.
// ValueError "ML tree root out of range" for a root id past the node vector.
std::vector<std::size_t> ml_postorder(const MlTree& tree);

// The internal ancestors of a node, from its parent up to the root.
std::vector<std::size_t> ancestor_path(const std::vector<MlNode>& nodes, std::size_t v);

// The pool of one ML call, built from its policy. `loops` runs every parallel loop of the call:
// the search's own (candidates, branch fits, support edges, distances and joins) and the
// likelihood's site loops that reach their size thresholds (caches, up passes, totals, CAT
// re-assignment). One worker is serial throughout: the call starts no thread of its own and
// borrows none from the process pool. `hooks` are the caller's: the NJ start, the
// searches and the supports call its interrupt hook on the calling thread between units of work
// (joins, rounds, passes, replicates), and its exception ends the call.
struct MlPools {
  Pool loops;
  CallHooks hooks{};
};
// ValueError "failed to create thread pool: {}" when a private pool cannot be built.
MlPools ml_pools(const PoolPolicy& policy, CallHooks hooks = {});

struct MlSettings;  // ml_settings.hpp

// The NJ starting tree refined by the search of `mode` ("exact", "approx", "compat"); ValueError on
// failure. Without fit_lengths the compat search skips its closing fit of every branch (a
// bootstrap replicate uses only the topology, which that fit never changes).
MlTree build_ml_tree(const AlignmentView& aln, const std::vector<std::string>& names, std::size_t n_taxa,
                     std::uint64_t min_overlap, const MlPools& pools, const MlSettings& settings,
                     const std::string& mode, bool fit_lengths = true, std::vector<double>* site_rates = nullptr);

// Only the NJ initialiser and its conversion (no search). update_sums: row sums updated join by
// join instead of recomputed (same joins up to ties within rounding, O(n^2) less per join);
// hooks.interrupt is called between joins.
MlTree ml_nj_start_tree(const AlignmentView& aln, const std::vector<std::string>& names, std::size_t n_taxa,
                        std::uint64_t min_overlap, const Pool& loops, bool jc_distances, bool update_sums = false,
                        const CallHooks& hooks = {});

}  // namespace veskar::tree::ml
