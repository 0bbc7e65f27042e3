// Local branch-length fits after a topology move: a multiplicative grid plus one refinement
// step, each candidate scored through the cache on the branch's ancestor path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/call_context.hpp"
#include "stats/tree/ml/jc_engine.hpp"
#include "stats/tree/ml/ml_tree.hpp"

namespace veskar::tree::ml {

// `rates` (indexed by alignment column, or null for rate 1) are the site rates of the
// likelihood that judges the tree, so the fits optimise that same likelihood. The caches' site
// loops run on `site_loops`; the fits of one pass run on `loops`.
//
// One cache per fitted branch; a new length is seen by the branches after it.
void local_blen_pass(MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& sites,
                     const std::vector<std::size_t>& nodes, std::size_t max_passes, const JcSiteLoops& site_loops,
                     const std::vector<double>* rates = nullptr);
// One cache per pass; all new lengths are written together at the end of the pass.
void local_blen_pass_reuse(MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& sites,
                           const std::vector<std::size_t>& nodes, std::size_t max_passes, const Pool& loops,
                           const JcSiteLoops& site_loops, const std::vector<double>* rates = nullptr);
// The same on the caller's cache, which must match the tree; it is refreshed after every pass
// (the same as a new cache each pass), so it still matches the tree on return.
void local_blen_pass_reuse(MlTree& tree, JcSiteCache& cache, const std::vector<std::size_t>& nodes,
                           std::size_t max_passes, const Pool& loops, const JcSiteLoops& site_loops);

// A branch's likelihood at each site as a + b e^(c t), t its length (c = -4/3 times the rate).
// Sites share an exponential per distinct rate (cls: the site's class, cc: the class's c; e is
// scratch of one entry per class).
struct BranchSites {
  std::vector<double> a, b, c, cc, e;
  std::vector<std::uint32_t> cls;
};
// The length in [1e-8, 10] that maximises sum ln(a + b e^(c t)), by Newton steps from t with
// backtracking (no step lowers the sum).
double newton_fit(BranchSites& bs, double t);

// The likelihood-maximising length of each listed branch with every other branch held at its
// length: Newton steps on the branch's site likelihoods a + b exp(-4/3 r t), taken from the
// cache (the vectors below the branch) and the up pass (the vectors above it), with backtracking
// so that no step lowers that branch's likelihood. All fits start from the same tree; the
// result (one length per listed node, in list order) does not depend on the pool.
std::vector<double> newton_branch_lengths(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up,
                                          const std::vector<std::size_t>& nodes, const Pool& loops);

}  // namespace veskar::tree::ml
