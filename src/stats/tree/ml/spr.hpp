// Subtree prune-and-regraft moves judged by likelihood.
//
// A subtree s is cut with its parent p (p's other child b takes p's place, its branch the sum of
// both) and tried on every branch within a radius of its place in the tree without s. The
// vectors on both sides of each such branch are carried outward from the cut, from a site cache
// and its up pass, so no place costs a pass over the tree. A place's score is the
// log-likelihood the insertion adds to the tree without s (s's vector and both sides of the
// branch, each carried along its part), so every place, the current one included, is scored
// against the same tree and places compare exactly. Every place is first scored with s's branch
// at its length and the branch split in halves; the best few and the current place then have
// their three branches fitted by Newton steps, and the move's gain is the fitted best minus the
// fitted current place. Every other branch keeps its length.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "stats/tree/ml/jc_engine.hpp"
#include "stats/tree/ml/ml_tree.hpp"

namespace veskar::tree::ml {

struct SprMove {
  std::size_t s = 0;  // the subtree moved with its parent node
  std::size_t x = 0;  // its new place: x's branch in the tree without s, p inserted above x
  double below = 0.0, above = 0.0, pendant = 0.0;  // the new lengths of x, p and s
  double gain = 0.0;  // fitted score of the new place minus the fitted score of the current one
};

struct SprSearch {
  std::size_t radius = 3;   // branches from the cut, in every direction
  std::size_t fitted = 2;   // places whose branches are fitted after the first scoring
  double min_gain = 0.1;    // log units a move must gain
  double fit_margin = 3.0;  // places scoring this far below the current one are not fitted
};

// Scratch of spr_best_move, reusable across calls on one thread.
struct SprScratch {
  std::vector<std::vector<double>> vecs;  // 4 per cached site each
  std::vector<double> u, ratio, logs;
  std::vector<double> cand;  // the best places' vectors (O and D side by side)
};

// Whether s can be moved: it has a parent and its parent is not the root.
bool spr_movable(const MlTree& tree, std::size_t s);

// The best place for s, or nothing when no place beats the current one by more than min_gain.
// The cache and up pass must match the tree; s must be movable.
std::optional<SprMove> spr_best_move(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up, std::size_t s,
                                     const SprSearch& search, SprScratch& scratch);

// The score the search gives s on x's branch with these lengths (x = s's sibling: its current
// place), or nothing when x is not within the radius. Two places' scores differ by the
// difference of the two trees' log-likelihoods over the cached sites.
std::optional<double> spr_place_score(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up, std::size_t s,
                                      std::size_t x, double below, double above, double pendant, std::size_t radius);

// The nodes a move reads or relinks (s, b, both ends of the new branch and the path between the
// two places), for keeping the moves of one batch apart.
std::vector<std::size_t> spr_move_nodes(const MlTree& tree, const SprMove& mv);

// Applies the move with its lengths.
void spr_apply(MlTree& tree, const SprMove& mv);

}  // namespace veskar::tree::ml
