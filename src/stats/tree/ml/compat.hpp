// The compatibility search ("compat" mode): per-site rate categories fitted after a first NNI
// round at one rate, minimum-evolution rounds, quartet-likelihood NNI rounds applied in batches
// of non-conflicting moves, SPR rounds that carry a subtree over several edges, likelihood SPR
// rounds (spr.hpp) each followed by NNI rounds, then a fit of every branch length, given in
// substitutions per site. Every random choice is a site sample seeded from the bootstrap seed, so
// a call is determined by its inputs and environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "common/env.hpp"
#include "stats/tree/ml/edge_select.hpp"
#include "stats/tree/ml/ml_tree.hpp"

namespace veskar::tree::ml {

// The VESKAR_ML_COMPAT_* settings other than the CAT ones, read once per call. Counts of
// rounds, passes and chains (whose loops have no guaranteed progress) are capped at
// loop_cap(n_taxa); a NaN reading of a real counts as its default.
struct CompatConfig {
  std::size_t nni_rounds, me_rounds;
  std::size_t uniform_rounds;  // the first NNI rounds, at rate 1 on every site (CAT on)
  double min_improve;
  std::size_t local_blen_passes;
  std::size_t final_newton_passes;  // 0: the closing fit is LOCAL_BLEN_PASSES grid passes
  double final_newton_tol;
  double final_newton_rel_tol;  // the passes also end below this fraction of |log-likelihood|
  bool local_blen_reuse, opt_t;
  double eps, quartet_delta_min;
  std::size_t quartet_sites;
  bool strict_recheck;
  std::uint64_t audit_every;
  double audit_tol, round_drop_tol;
  std::size_t batch, passes_per_round, edge_budget, fullscan_rounds;
  double me_delta_min;
  std::size_t me_batch, me_passes_per_round, me_local_blen_passes, me_edge_budget, me_fullscan_rounds, me_sites;
  std::size_t spr_rounds, spr_len, spr_chains_per_round;
  double spr_delta_min;
  std::size_t spr_edge_budget, spr_fullscan_rounds, spr_sites;
  double spr_round_drop_tol;
  bool spr_lowconf_only;
  double spr_lowconf_gap_q, spr_lowconf_gap_cap, spr_lowconf_delta_min;
  bool spr_lowconf_fallback;
  double spr_lowconf_edge_frac;
  std::size_t spr_lowconf_edge_min;
  EdgeSelect edge_select;
  // Likelihood SPR rounds after the NNI rounds, each followed by NNI rounds again (0: none).
  std::size_t ml_spr_rounds, ml_spr_radius, ml_spr_fitted, ml_spr_nni_rounds;
  double ml_spr_min_gain, ml_spr_fit_margin;
};
std::size_t compat_loop_cap(std::size_t n_taxa);
CompatConfig read_compat_config(const EnvSnapshot& env, std::size_t n_taxa, std::size_t n_sites);

struct CompatResult {
  std::uint64_t moves;             // accepted NNI and subtree moves
  double loglik;                   // full log-likelihood of the final tree under the final site rates
  std::vector<double> site_rates;  // those rates (empty without rate categories)
};

// The state after a round of the search: the tree, the log-likelihood the search holds for it
// and the site rates in force (nullptr: every site at rate 1).
struct CompatRound {
  const char* kind;  // "nni", "spr", "ml_spr" or "final"
  std::size_t index;
  const MlTree& tree;
  double loglik;
  const std::vector<double>* site_rates;
};
using CompatObserver = std::function<void(const CompatRound&)>;

// Improves the tree in place; ValueError from the kernels it calls. fit_lengths: end with the fit
// of every branch length (the topology is the same without it). Candidates, CAT re-assignment,
// the likelihoods' site loops and the branch fits run on pools.loops. The settings
// are those of a call on an alignment of this size. observer, when given, sees every round's end.
CompatResult compat_search(MlTree& tree, const AlignmentView& aln, const MlPools& pools, const MlSettings& settings,
                           bool fit_lengths = true, const CompatObserver& observer = {});

// A row-major copy where every byte whose upper-case form is not A, C, G, T or U becomes 'N'.
std::vector<std::uint8_t> strict_ambiguity_copy(const AlignmentView& aln);

}  // namespace veskar::tree::ml
