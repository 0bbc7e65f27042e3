// Minimum-evolution screening of NNI candidates: per-site profiles of the four subtrees around
// an edge (from a site cache and its up pass), JC69 distances of their mismatches, and the
// minimum-evolution sums of the current pairing and its two alternatives.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "stats/tree/ml/jc_engine.hpp"
#include "stats/tree/ml/nni.hpp"

namespace veskar::tree::ml {

struct MeResult {
  std::size_t s;  // c_left (A exchanged with b) or c_right (B exchanged with b)
  double gain;    // drop of the minimum-evolution sum, positive
  double gap;     // second-best sum minus the best, at least 0
};

// The choice among the three minimum-evolution sums (strict comparisons: an equal sum keeps the
// tree; between equal alternatives the exchange of c's right child wins).
std::optional<MeResult> me_choice(double current, double swap_a, double swap_b, const NniCandidate& cand);
std::optional<MeResult> me_quartet_test(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up,
                                        const NniCandidate& cand);

struct MeBatchEntry {
  NniCandidate cand;
  std::optional<MeResult> result;
  bool accept;  // a move with gain >= the minimum gain
};
// The test of every candidate, in list order (serial).
std::vector<MeBatchEntry> me_quartet_batch(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up,
                                           const std::vector<NniCandidate>& candidates, double min_gain);

// Applies the candidate's move of s, then lifts s one edge further toward the root while the
// test on a fresh cache keeps choosing it with at least min_gain, up to max_steps moves in all.
// Returns the number of moves applied (0 when the first one fails); they stay applied. The chain
// never crosses the root: a move under the root would only move the root.
std::size_t me_spr_chain(MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& sites,
                         const std::vector<double>* rates, const NniCandidate& cand, std::size_t s, double min_gain,
                         std::size_t max_steps, const JcSiteLoops& site_loops);

}  // namespace veskar::tree::ml
