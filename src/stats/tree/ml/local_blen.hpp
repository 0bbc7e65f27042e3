// Local branch-length fits after a topology move: a multiplicative grid plus one refinement
// step, each candidate scored through the cache on the branch's ancestor path.
#pragma once

#include <cstddef>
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

}  // namespace veskar::tree::ml
