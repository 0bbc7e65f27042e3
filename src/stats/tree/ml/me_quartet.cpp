/*
 * Screens an NNI candidate by minimum evolution instead of a full likelihood fit. me_quartet_test
 * pushes the conditional vectors of the edge's four subtrees through their branches at each site,
 * using the site cache, and uses the up pass for the side above p when the edge is not at the
 * root. It turns their mismatches into averaged JC69 distances and hands the three pairings' sums
 * to me_choice. me_quartet_batch runs that test over a list against one fixed cache. me_spr_chain
 * repeats the test on a fresh cache after each applied move, to slide one subtree further toward
 * the root.
 */
#include "stats/tree/ml/me_quartet.hpp"

#include <algorithm>
#include <cmath>

#include "common/error.hpp"
#include "stats/tree/ml/quartet.hpp"

namespace veskar::tree::ml {

namespace {

// Keeps x = 1 - (4/3) p in jc_distance above zero, so the logarithm stays finite at saturated
// mismatch.
constexpr double kMaxP = 0.749999999999;

// Carries node v's site-k vector up its branch: each state gets pd times the sum over all four
// states plus pspd times its own entry.
inline void message(const JcSiteCache& c, std::size_t v, std::size_t k, const JcTransition& t, double* out) {
  const double l[4] = {c.at(v, k, 0), c.at(v, k, 1), c.at(v, k, 2), c.at(v, k, 3)};
  const double sum = ((l[0] + l[1]) + l[2]) + l[3];
  for (int s = 0; s < 4; ++s) out[s] = t.pd * sum + t.pspd * l[s];
}

// Example: p = 0.3 gives x = 0.6 and d = -0.75 ln 0.6 ≈ 0.383. A non-positive p gives 0, and a
// near-zero x or a non-finite result is capped at 3.
double jc_distance(double p) {
  if (p <= 0.0) return 0.0;
  const double x = 1.0 - (4.0 / 3.0) * p;
  if (x <= 1e-15) return 3.0;
  const double d = -0.75 * std::log(x);
  return std::isfinite(d) ? d : 3.0;
}

}  // namespace

// Profile slots: 0 is c_left (A), 1 is c_right (B), 2 is b, 3 is d or the up vector at p. Each
// site adds a clamped 1 - dot per pair, and each pair's average over the K sites becomes one
// distance. An empty cache gives no result.
std::optional<MeResult> me_quartet_test(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up,
                                        const NniCandidate& cand) {
  if (cache.K == 0) return std::nullopt;
  const auto& nodes = tree.nodes;
  double sums[6] = {0, 0, 0, 0, 0, 0};  // AB, AC, AD, BC, BD, CD
  std::vector<JcTransition> own;
  for (std::size_t k = 0; k < cache.K; ++k) {
    double P[4][4];
    auto through = [&](std::size_t v, double* out) {
      // A per-site table derives the transition from the branch length and this site's rate.
      // Otherwise it reads the precomputed entry for site k and node v.
      const JcTransition t =
          cache.table.per_site ? jc_transition(nodes[v].length, cache.rates[k]) : cache.table.at(k, v);
      message(cache, v, k, t, out);
      normalise_to_max(out);
    };
    through(cand.c_left, P[0]);
    through(cand.c_right, P[1]);
    through(cand.b, P[2]);
    if (cand.root_edge()) {
      through(cand.d, P[3]);
    } else {
      // Away from the root, the side above the edge is the up-pass vector at p rather than a
      // subtree pushed through a branch.
      for (int s = 0; s < 4; ++s) P[3][s] = up.at(cand.p, k, s);
      normalise_to_max(P[3]);
    }
    static constexpr int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (int j = 0; j < 6; ++j) {
      const double* x = P[kPairs[j][0]];
      const double* y = P[kPairs[j][1]];
      const double dot = ((x[0] * y[0] + x[1] * y[1]) + x[2] * y[2]) + x[3] * y[3];
      sums[j] += std::min(std::max(1.0 - dot, 0.0), kMaxP);
    }
  }
  double d[6];
  // Averaging over K before the JC transform gives one distance per pair. The clamp keeps it
  // inside jc_distance's finite range.
  for (int j = 0; j < 6; ++j)
    d[j] = jc_distance(std::min(std::max(sums[j] / static_cast<double>(cache.K), 0.0), kMaxP));
  // AB + CD; AD + BC (A exchanged with b); AC + BD (B exchanged with b).
  return me_choice(d[0] + d[5], d[2] + d[3], d[1] + d[4], cand);
}

// Example: current 1.0, swapA 0.8, swapB 0.9 picks c_left, with gain 0.2 and gap 0.9 - 0.8 = 0.1.
// A NaN current fails both comparisons and gives no move.
std::optional<MeResult> me_choice(double current, double swapA, double swapB, const NniCandidate& cand) {
  double best;
  std::size_t s;
  if (swapB < current) {
    if (swapA < swapB) best = swapA, s = cand.c_left;
    else best = swapB, s = cand.c_right;
  } else if (swapA < current) {
    best = swapA, s = cand.c_left;
  } else {
    return std::nullopt;
  }
  double sorted[3] = {current, swapA, swapB};
  std::sort(sorted, sorted + 3);
  const double gain = current - best;
  const double gap = std::max(sorted[1] - best, 0.0);
  // An infinite current sum would yield an infinite gain, so it is refused here.
  if (!(gain > 0.0 && std::isfinite(gain))) return std::nullopt;
  return MeResult{s, gain, gap};
}

// Every candidate is scored against the same cache and up pass; nothing is applied to the tree.
std::vector<MeBatchEntry> me_quartet_batch(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up,
                                           const std::vector<NniCandidate>& candidates, double min_gain) {
  std::vector<MeBatchEntry> out;
  out.reserve(candidates.size());
  for (const auto& cd : candidates) {
    auto r = me_quartet_test(tree, cache, up, cd);
    const bool accept = r && r->gain >= min_gain;
    out.push_back({cd, r, accept});
  }
  return out;
}

// A BoundaryError from the first move returns 0. Later failures only stop the chain, and the moves
// already made stay applied.
std::size_t me_spr_chain(MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& sites,
                         const std::vector<double>* rates, const NniCandidate& cand, std::size_t s, double min_gain,
                         std::size_t max_steps, const JcSiteLoops& site_loops) {
  try {
    nni_apply(tree.nodes, cand, s);
  } catch (const BoundaryError&) {
    return 0;
  }
  std::size_t steps = 1;
  auto& nodes = tree.nodes;
  while (steps < max_steps) {
    const auto q = nodes[s].parent;
    if (!q) break;
    const auto u = nodes[*q].parent;
    if (!u || !nodes[*u].internal() || !nodes[*q].internal()) break;
    if (*nodes[*u].left != *q && *nodes[*u].right != *q) break;
    // Under the root the exchange would leave the unrooted tree as it is.
    if (!nodes[*u].parent) break;
    const std::size_t sib = *nodes[*u].left == *q ? *nodes[*u].right : *nodes[*u].left;
    const NniCandidate next{*u, *q, sib, *nodes[*q].left, *nodes[*q].right, *u, *u};
    if (next.c_left != s && next.c_right != s) break;
    // The tree changed with the last move, so the cache and up pass are rebuilt before each
    // further test.
    const JcSiteCache cache = build_jc_site_cache(tree, aln, sites, site_loops, rates);
    if (!std::isfinite(cache.total)) break;
    const UpPartials up = jc_up_pass(tree, cache, site_loops);
    const auto r = me_quartet_test(tree, cache, up, next);
    // The chain goes on only while the test picks the same subtree s again with enough gain.
    if (!r || r->s != s || !(r->gain >= min_gain)) break;
    try {
      nni_swap(nodes, *u, *q, s);
    } catch (const BoundaryError&) {
      break;
    }
    ++steps;
  }
  return steps;
}

}  // namespace veskar::tree::ml
