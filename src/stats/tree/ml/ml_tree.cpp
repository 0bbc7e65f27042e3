/*
 * Holds the tree primitives shared by the ML searches: an iterative postorder, the internal
 * ancestors of a node, and the call's pool. It builds the start tree from an NJ run on mismatch or
 * JC69 distances, converting the join list into the node vector. build_ml_tree picks the distance
 * kind and search by mode and refines that start with either the compat search or the NNI hill
 * climb.
 */
#include "stats/tree/ml/ml_tree.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "common/error.hpp"
#include "stats/tree/ml/compat.hpp"
#include "stats/tree/ml/ml_settings.hpp"
#include "stats/tree/ml/nni.hpp"
#include "stats/tree/nj/distance.hpp"
#include "stats/tree/nj/nj.hpp"

namespace veskar::tree::ml {

// Left then right is pushed, so the right subtree is popped and emitted first. Nodes not reachable
// from the root are left out.
std::vector<std::size_t> ml_postorder(const MlTree& tree) {
  if (tree.root >= tree.nodes.size()) value_error("ML tree root out of range");
  std::vector<std::size_t> out;
  out.reserve(tree.nodes.size());
  std::vector<std::pair<std::size_t, bool>> stack{{tree.root, false}};
  while (!stack.empty()) {
    auto& [v, visited] = stack.back();
    if (visited) {
      out.push_back(v);
      stack.pop_back();
      continue;
    }
    visited = true;
    const MlNode& nd = tree.nodes[v];
    if (nd.internal()) {
      const std::size_t l = *nd.left, r = *nd.right;
      stack.emplace_back(l, false);
      stack.emplace_back(r, false);
    }
  }
  return out;
}

// Only internal ancestors are listed; the walk ends at the node with no parent.
std::vector<std::size_t> ancestor_path(const std::vector<MlNode>& nodes, std::size_t v) {
  std::vector<std::size_t> out;
  std::optional<std::size_t> p = nodes[v].parent;
  while (p) {
    if (nodes[*p].internal()) out.push_back(*p);
    p = nodes[*p].parent;
  }
  return out;
}

MlPools ml_pools(const PoolPolicy& policy, CallHooks hooks) { return {tree_call_pool(policy), std::move(hooks)}; }

// The last join becomes the root. A depth-first pass sets parents and lengths, raising finite NJ
// lengths to 1e-8 and mapping non-finite ones to 1e-8. The `seen` check turns a node reached twice
// into a ValueError instead of a corrupted tree.
MlTree ml_nj_start_tree(const AlignmentView& aln, const std::vector<std::string>& names, std::size_t n,
                        std::uint64_t min_overlap, const Pool& loops, bool jc_distances, bool update_sums,
                        const CallHooks& hooks) {
  if (n < 2) value_error("need at least 2 samples for NJ initializer");
  nj::NjMatrix D(n);
  nj::fill_distance_matrix(aln, n, min_overlap, loops,
                           jc_distances ? nj::DistanceKind::Jc69 : nj::DistanceKind::Mismatch, D.data(), D.stride(),
                           hooks);
  std::vector<nj::NjNode> joins = nj::nj_leaves_from_names(std::vector<std::string>(names.begin(), names.begin() + n));
  // The pool changes no value, only the wall time.
  nj::nj_join_all(D, joins, loops, nj::NjStyle::MlInit, hooks,
                  update_sums ? nj::NjSums::Update : nj::NjSums::Recompute);

  // Depth-first from the root; the NJ lengths become branch lengths of at least 1e-8.
  MlTree tree;
  tree.nodes.resize(joins.size());
  tree.root = joins.size() - 1;
  std::vector<bool> seen(joins.size(), false);
  struct Item {
    std::optional<std::size_t> parent;
    std::size_t node;
    double length;
  };
  std::vector<Item> stack{{std::nullopt, tree.root, 0.0}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    if (it.node >= joins.size()) value_error("tree conversion encountered invalid node id");
    if (seen[it.node]) value_error("tree conversion detected repeated node visit");
    seen[it.node] = true;
    MlNode& nd = tree.nodes[it.node];
    nd.parent = it.parent;
    if (it.parent) nd.length = std::isfinite(it.length) ? std::max(it.length, 1e-8) : 1e-8;
    else nd.length = 0.0;
    const nj::NjNode& j = joins[it.node];
    if (j.leaf) {
      nd.name = j.name;
      // The leaf's sample is its node id, so leaf ids index alignment rows directly.
      nd.sample = it.node;
    } else {
      nd.left = j.left;
      nd.right = j.right;
      stack.push_back({it.node, j.left, j.left_len});
      stack.push_back({it.node, j.right, j.right_len});
    }
  }
  return tree;
}

// Mode picks both the distance kind of the start and the search. Only compat uses updated row
// sums.
MlTree build_ml_tree(const AlignmentView& aln, const std::vector<std::string>& names, std::size_t n,
                     std::uint64_t min_overlap, const MlPools& pools, const MlSettings& settings,
                     const std::string& mode, bool fit_lengths, std::vector<double>* site_rates) {
  const bool jc = mode == "compat"  ? settings.compat_jc_start
                  : mode == "exact" ? settings.nni_exact.jc_start
                                    : settings.nni_approx.jc_start;
  const bool update_sums = mode == "compat" && settings.compat_nj_update_sums;
  MlTree tree = ml_nj_start_tree(aln, names, n, min_overlap, pools.loops, jc, update_sums, pools.hooks);
  // With fewer than four taxa no internal edge has four subtrees to exchange, so the NJ tree is
  // returned as built.
  if (n < 4) return tree;
  if (mode == "compat") {
    CompatResult r = compat_search(tree, aln, pools, settings, fit_lengths);
    if (site_rates) *site_rates = std::move(r.site_rates);
  } else if (aln.cols > 0)
    nni_hill_climb(tree, aln, pools.loops, {pools.loops, settings.jc},
                   mode == "exact" ? settings.nni_exact : settings.nni_approx, pools.hooks);
  return tree;
}

}  // namespace veskar::tree::ml
