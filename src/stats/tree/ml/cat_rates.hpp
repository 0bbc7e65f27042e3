// Per-site rate categories of the compatibility search: every site sits in one of K categories
// (a geometric ladder of rates rescaled to mean 1) and its rate multiplies every branch length
// when the likelihood evaluates that site. Sites start from their column's JC69 mismatch rate
// and are re-assigned from their per-category likelihoods, with the category frequencies as a
// prior.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/call_context.hpp"
#include "stats/tree/ml/ml_tree.hpp"

namespace veskar::tree::ml {

struct CatConfig {
  bool enabled = true;
  std::size_t ncat = 20;           // 2..255
  std::uint64_t update_every = 1;  // 0: never re-assign
  std::size_t update_sites = 0;    // at least 32; the re-assigned list has min(n_sites, this) sites
  bool closing_round = true;       // with fewer than every site per round: a last round re-assigns all
  double tau = 1.0;                // [0.1, 10]
  double keep_pmin = 0.55;         // [0, 1]
  bool soft_rate = false;
  double prior_weight = 0.5;        // [0, 8]
  double prior_alpha = 0.5;         // >= 0
  double min_rate = 0.05;           // [1e-6, 10]
  double max_rate = 20.0;           // [min_rate + 1e-6, 1e6]
  std::size_t par_min_sites = 256;  // re-assignments of this many sites or more run on the pool
  bool reassigns() const { return enabled && update_every != 0; }
};
// The VESKAR_ML_COMPAT_CAT* settings of a call (a NaN reading counts as the default).
CatConfig read_cat_config(const EnvSnapshot& env, std::size_t n_sites);

struct CatState {
  std::vector<double> rates;           // per category, fixed after set-up
  std::vector<std::uint8_t> site_cat;  // per alignment site
  std::vector<double> site_rate;       // per alignment site
  std::vector<double> weights;         // per category, sum 1
};

// Needs at least one site.
CatState cat_setup(const AlignmentView& aln, const CatConfig& cfg);

// alpha (negative counts as 0) plus the count of sites in each category, normalised to sum 1
// (every weight 1/K when that sum is not positive and finite).
std::vector<double> cat_category_weights(const std::vector<std::uint8_t>& site_cat, std::size_t K, double alpha);

struct CatSiteUpdate {
  std::size_t site;
  double rate;
  double score;  // posterior of the best category (1 or 0 in the degenerate cases)
  std::uint8_t category;
  bool changed;
};

struct CatReassignArgs {
  const std::vector<double>* rates;  // category rates
  std::size_t K;
  double tau, keep_pmin, prior_weight;
  const std::vector<double>* weights;  // may be null
  bool soft_rate;
  std::size_t par_min_sites;  // CatConfig::par_min_sites
};

// Re-assigns the listed sites (on `pool` from par_min_sites sites);
// applies every update in list order only when all succeeded. Returns (changed, mean score).
// ValueError "CAT reassignment received mismatched site buffers" when a site vector does not
// have one entry per alignment site; "CAT reassignment site index out of range".
std::pair<std::size_t, double> cat_reassign(const MlTree& tree, const AlignmentView& aln, const CatReassignArgs& args,
                                            std::vector<std::uint8_t>& site_cat, std::vector<double>& site_rate,
                                            const std::vector<std::size_t>& sites, const Pool& pool);

}  // namespace veskar::tree::ml
