#include "stats/tree/ml/local_blen.hpp"

#include <cmath>

#include "stats/tree/ml/jc_engine.hpp"

namespace veskar::tree::ml {

namespace {

double floor_len(double x) { return std::isfinite(x) ? std::max(x, 1e-8) : 1e-8; }

bool fittable(const MlTree& tree, std::size_t v) {
  return v < tree.nodes.size() && tree.nodes[v].parent && !ancestor_path(tree.nodes, v).empty();
}

struct Fit {
  double length;
  bool improved;
};

// Best length of v's branch against `cache` (which matches the tree with v at its length).
Fit fit_branch(MlTree& tree, const JcSiteCache& cache, std::size_t v, CacheEvalScratch& scratch) {
  const auto path = ancestor_path(tree.nodes, v);
  const double L0 = tree.nodes[v].length, T = cache.total;
  double best_len = L0, best = T;
  auto consider = [&](double len) {
    tree.nodes[v].length = len;
    const double s = cache_eval_loglik(tree, cache, path, scratch);
    if (std::isfinite(s) && s > best) best = s, best_len = len;
  };
  for (double f : {0.55, 0.72, 0.9, 1.0, 1.12, 1.3, 1.55}) consider(floor_len(L0 * f));
  const double step = std::max(0.18 * best_len, 1e-4);
  const double centre = best_len;
  consider(floor_len(centre - step));
  consider(floor_len(centre + step));
  tree.nodes[v].length = L0;
  return {best_len, best > T + 1e-10};
}

}  // namespace

void local_blen_pass(MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& sites,
                     const std::vector<std::size_t>& nodes, std::size_t max_passes, const JcSiteLoops& site_loops,
                     const std::vector<double>* rates) {
  if (nodes.empty() || max_passes == 0) return;
  CacheEvalScratch scratch;
  for (std::size_t pass = 0; pass < max_passes; ++pass) {
    bool improved = false;
    for (std::size_t v : nodes) {
      if (!fittable(tree, v)) continue;
      const JcSiteCache cache = build_jc_site_cache(tree, aln, sites, site_loops, rates);
      if (!std::isfinite(cache.total)) continue;
      const Fit f = fit_branch(tree, cache, v, scratch);
      tree.nodes[v].length = f.length;
      improved |= f.improved;
    }
    if (!improved) return;
  }
}

void local_blen_pass_reuse(MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& sites,
                           const std::vector<std::size_t>& nodes, std::size_t max_passes, const Pool& loops,
                           const JcSiteLoops& site_loops, const std::vector<double>* rates) {
  if (nodes.empty() || max_passes == 0) return;
  JcSiteCache cache = build_jc_site_cache(tree, aln, sites, site_loops, rates);
  local_blen_pass_reuse(tree, cache, nodes, max_passes, loops, site_loops);
}

void local_blen_pass_reuse(MlTree& tree, JcSiteCache& cache, const std::vector<std::size_t>& nodes,
                           std::size_t max_passes, const Pool& loops, const JcSiteLoops& site_loops) {
  if (nodes.empty() || max_passes == 0) return;
  CacheEvalScratch scratch;
  for (std::size_t pass = 0; pass < max_passes; ++pass) {
    if (!std::isfinite(cache.total)) return;
    // Every fit starts from the same tree and cache and puts its branch back, so the fits are
    // independent: with a pool they run on tree copies, with the same results.
    std::vector<std::size_t> todo;
    for (std::size_t v : nodes)
      if (fittable(tree, v)) todo.push_back(v);
    std::vector<Fit> fits(todo.size());
    if (!loops.serial() && todo.size() > 1) {
      loops.parallel_for(0, todo.size(), [&](std::size_t b, std::size_t e) {
        MlTree local = tree;
        CacheEvalScratch sc;
        for (std::size_t i = b; i < e; ++i) fits[i] = fit_branch(local, cache, todo[i], sc);
      });
    } else {
      for (std::size_t i = 0; i < todo.size(); ++i) fits[i] = fit_branch(tree, cache, todo[i], scratch);
    }
    bool improved = false;
    std::vector<std::size_t> moved;  // a branch's new length changes its parent's vector
    for (std::size_t i = 0; i < todo.size(); ++i) {
      if (tree.nodes[todo[i]].length != fits[i].length) moved.push_back(*tree.nodes[todo[i]].parent);
      tree.nodes[todo[i]].length = fits[i].length;
      improved |= fits[i].improved;
    }
    // The cache follows the tree (the next pass, and the caller, score against it).
    if (!moved.empty()) refresh_jc_site_cache(cache, tree, moved, site_loops);
    if (!improved) return;
  }
}

}  // namespace veskar::tree::ml
