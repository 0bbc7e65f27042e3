#include "stats/tree/ml/local_blen.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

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
  // A length met again (floored grid points coincide on the shortest branches) scores as
  // before, which never beats the best so far: it is not scored twice.
  double seen[9];
  std::size_t n_seen = 0;
  auto consider = [&](double len) {
    if (std::find(seen, seen + n_seen, len) != seen + n_seen) return;
    if (n_seen < std::size(seen)) seen[n_seen++] = len;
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

namespace {

void branch_sites(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up, std::size_t v, BranchSites& out) {
  const std::size_t g = *tree.nodes[v].parent;
  const std::size_t w = *tree.nodes[g].left == v ? *tree.nodes[g].right : *tree.nodes[g].left;
  const std::size_t K = cache.K;
  out.a.resize(K);
  out.b.resize(K);
  out.c.resize(K);
  out.cls.resize(K);
  out.cc.clear();
  const bool classes = !cache.table.per_site && !cache.table.cls.empty();
  if (classes) {
    for (double r : cache.table.rates) out.cc.push_back((-4.0 / 3.0) * r);
  }
  for (std::size_t k = 0; k < K; ++k) {
    const double rate = cache.rates[k];
    const JcTransition tw = jc_transition(tree.nodes[w].length, rate);
    double dw[4], dv[4], sw = 0.0, sv = 0.0;
    for (int s = 0; s < 4; ++s) {
      dw[s] = cache.at(w, k, s), dv[s] = cache.at(v, k, s);
      sw += dw[s], sv += dv[s];
    }
    double W[4], sW = 0.0, wd = 0.0;
    for (int s = 0; s < 4; ++s) {
      W[s] = static_cast<double>(up.at(g, k, s)) * (tw.pd * sw + tw.pspd * dw[s]);
      sW += W[s];
      wd += W[s] * dv[s];
    }
    // L(t) = sum_x W_x sum_y P_xy(t) D_y = pd sW sD + e W.D with pd = (1 - e) / 4
    const double a = 0.25 * sW * sv;
    out.a[k] = a;
    out.b[k] = wd - a;
    out.c[k] = (-4.0 / 3.0) * rate;
    if (classes) {
      out.cls[k] = cache.table.cls[k];
    } else {
      out.cls[k] = static_cast<std::uint32_t>(out.cc.size());
      out.cc.push_back(out.c[k]);
    }
  }
  out.e.resize(out.cc.size());
}

// The branch's log-likelihood (up to a constant per site) and its first two derivatives at t.
struct BranchValue {
  double f, d1, d2;
};

BranchValue branch_value(BranchSites& bs, double t) {
  BranchValue r{0.0, 0.0, 0.0};
  for (std::size_t j = 0; j < bs.cc.size(); ++j) {
    const double x = std::min(std::max(-0.75 * bs.cc[j] * t, 1e-8), 10.0);
    bs.e[j] = std::exp((-4.0 / 3.0) * x);
  }
  for (std::size_t k = 0; k < bs.a.size(); ++k) {
    const double e = bs.e[bs.cls[k]];
    const double L = bs.a[k] + bs.b[k] * e;
    if (!(L > 0.0)) continue;  // a site this branch cannot reach (all-missing or lost vectors)
    const double g = bs.b[k] * e * bs.c[k] / L;
    r.f += std::log(L);
    r.d1 += g;
    r.d2 += g * bs.c[k] - g * g;
  }
  return r;
}

constexpr double kMinLen = 1e-8, kMaxLen = 10.0;

}  // namespace

double newton_fit(BranchSites& bs, double t) {
  t = std::clamp(std::isfinite(t) ? t : kMinLen, kMinLen, kMaxLen);
  BranchValue cur = branch_value(bs, t);
  for (int it = 0; it < 32; ++it) {
    double next;
    if (cur.d2 < 0.0) next = t - cur.d1 / cur.d2;
    else next = cur.d1 > 0.0 ? 2.0 * t : 0.5 * t;  // not concave here: move in the gradient's direction
    next = std::clamp(next, kMinLen, kMaxLen);
    BranchValue nv = branch_value(bs, next);
    for (int h = 0; h < 20 && nv.f < cur.f; ++h) {
      next = 0.5 * (t + next);
      nv = branch_value(bs, next);
    }
    if (!(nv.f >= cur.f)) break;
    const double step = std::abs(next - t);
    t = next;
    cur = nv;
    if (step <= 1e-7 * std::max(t, 1e-3)) break;
  }
  return t;
}

std::vector<double> newton_branch_lengths(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up,
                                          const std::vector<std::size_t>& nodes, const Pool& loops) {
  std::vector<double> out(nodes.size());
  auto body = [&](std::size_t b, std::size_t e) {
    BranchSites bs;
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t v = nodes[i];
      out[i] = tree.nodes[v].length;
      if (!tree.nodes[v].parent) continue;
      // The root's two branches are one edge of the unrooted tree: fitting both at once from the
      // same tree would move their sum twice. The right one keeps its length.
      const std::size_t g = *tree.nodes[v].parent;
      if (g == tree.root && *tree.nodes[g].right == v) continue;
      branch_sites(tree, cache, up, v, bs);
      out[i] = newton_fit(bs, tree.nodes[v].length);
    }
  };
  if (!loops.serial() && nodes.size() > 1) loops.parallel_for(0, nodes.size(), body);
  else body(0, nodes.size());
  return out;
}

}  // namespace veskar::tree::ml
