// Nearest-neighbour interchanges and the NNI hill-climb of the "exact" and "approx" modes.
//
// The tree is rooted at a node of degree 2, so its two children meet in one edge of the
// unrooted tree. An exchange between a root child and its sibling only moves the root: the
// unrooted topology stays and only branch lengths shift between edges. Such null moves are
// never candidates. The root's edge, when both root children are internal, is one candidate
// whose four subtrees are the grandchildren: c = the root's left child with its children, b =
// the left child of the root's right child (the `holder`), `d` = the holder's right child.
#pragma once

#include <cstddef>
#include <vector>

#include "common/call_context.hpp"
#include "common/env.hpp"
#include "stats/tree/ml/jc_engine.hpp"
#include "stats/tree/ml/ml_tree.hpp"

namespace veskar::tree::ml {

struct NniCandidate {
  std::size_t p, c, b, c_left, c_right;  // edge p-c; b = c's sibling; c's two children
  std::size_t holder;                    // b's parent: p, or the root's other child on the root edge
  std::size_t d;                         // root edge: the holder's other child; p otherwise
  bool root_edge() const { return holder != p; }
};

// Every candidate in increasing id of c: internal c under an internal non-root p, and the root
// edge (listed at its c) when both root children are internal.
std::vector<NniCandidate> nni_candidates(const std::vector<MlNode>& nodes);
// The candidate's edge length: c's branch, or both root children's branches on the root edge.
double nni_edge_length(const std::vector<MlNode>& nodes, const NniCandidate& cand);
// All candidates by edge length (ascending, IEEE total order, stable).
std::vector<NniCandidate> sort_by_edge_length(const MlTree& tree, std::vector<NniCandidate> candidates);
// The first `budget` candidates by edge length (ascending, IEEE total order, stable).
std::vector<NniCandidate> shortest_edge_candidates(const MlTree& tree, std::vector<NniCandidate> candidates,
                                                   std::size_t budget);
// Exchanges s (a child of c) with c's sibling b under p; lengths travel with their nodes.
void nni_swap(std::vector<MlNode>& nodes, std::size_t p, std::size_t c, std::size_t s);
void replace_child(MlNode& node, std::size_t old_child, std::size_t new_child);
// The move of a candidate: s (a child of c) exchanged with b. Applying it a second time with
// the same s restores the tree.
void nni_apply(std::vector<MlNode>& nodes, const NniCandidate& cand, std::size_t s);
void nni_undo(std::vector<MlNode>& nodes, const NniCandidate& cand, std::size_t s);
// c, b, s, c's children, the holder on the root edge, p: the distinct ones that have a parent.
std::vector<std::size_t> nni_affected_edges(const std::vector<MlNode>& nodes, const NniCandidate& cand, std::size_t s);
// The nodes whose vectors a move changes, each after its changed children: c, then b's parent
// side up to the root.
std::vector<std::size_t> nni_move_path(const std::vector<MlNode>& nodes, const NniCandidate& cand);
// The candidate's node ids (p, c, b, c's children, holder, d) for conflict marking.
std::vector<std::size_t> nni_candidate_nodes(const NniCandidate& cand);

enum class NniMode { Exact, Approx };

// The settings of the hill-climb of one mode (VESKAR_ML_EXACT_* or VESKAR_ML_APPROX_*, the
// quick-site and branch-pass counts of the mode, VESKAR_ML_LOCAL_BLEN_REUSE).
struct NniSettings {
  NniMode mode;
  std::size_t quick_sites, max_iter, edge_budget, verify_topk, stall_limit, recheck_every, blen_passes;
  double min_improve;
  bool full_recheck, blen_reuse;
  bool jc_start;  // NJ on JC69 distances (else on mismatch fractions) starts the climb
};
NniSettings read_nni_settings(const EnvSnapshot& env, NniMode mode);

// Refines the tree in place (n_taxa >= 4, at least one site). Candidates and checks run on
// `loops`; hooks.interrupt is called before every round.
void nni_hill_climb(MlTree& tree, const AlignmentView& aln, const Pool& loops, const JcSiteLoops& sites,
                    const NniSettings& settings, const CallHooks& hooks = {});

}  // namespace veskar::tree::ml
