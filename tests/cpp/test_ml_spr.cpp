// Subtree moves scored by likelihood: the carried vectors against whole-tree likelihoods, the
// applied move, and the search finding a subtree's place again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <set>
#include <vector>

#include "ml_trees.hpp"
#include "stats/tree/ml/jc_engine.hpp"
#include "stats/tree/ml/ml_tree.hpp"
#include "stats/tree/ml/spr.hpp"

using namespace veskar::tree;
using namespace veskar::tree::ml;

namespace {

std::size_t sibling_of(const MlTree& t, std::size_t v) {
  const MlNode& p = t.nodes[*t.nodes[v].parent];
  return *p.left == v ? *p.right : *p.left;
}

// Every leaf's set of leaves below each internal node: the rooted clusters, as sorted sets.
std::set<std::vector<std::size_t>> splits(const MlTree& t) {
  const std::size_t n = (t.nodes.size() + 1) / 2;
  std::set<std::vector<std::size_t>> out;
  std::vector<std::vector<bool>> below(t.nodes.size(), std::vector<bool>(n, false));
  for (std::size_t v : ml_postorder(t)) {
    const MlNode& nd = t.nodes[v];
    if (!nd.internal()) {
      below[v][*nd.sample] = true;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) below[v][i] = below[*nd.left][i] || below[*nd.right][i];
    // Unrooted: a split and its complement are one; keep the side without leaf 0.
    std::vector<std::size_t> side;
    const bool flip = below[v][0];
    for (std::size_t i = 0; i < n; ++i)
      if (below[v][i] != flip) side.push_back(i);
    if (side.size() > 1 && side.size() < n - 1) out.insert(side);
  }
  return out;
}

std::vector<std::size_t> every_site(const AlignmentView& aln) {
  std::vector<std::size_t> sites(aln.cols);
  for (std::size_t k = 0; k < aln.cols; ++k) sites[k] = k;
  return sites;
}

// Letters evolved at rate 1 along a random tree, with every site listed.
struct Simulated {
  MlTree tree;
  ml_test::Aln letters;
  AlignmentView aln;
  std::vector<std::size_t> sites;
  Simulated(std::size_t taxa, unsigned tree_seed, std::size_t n_sites, unsigned seed)
      : tree(ml_test::random_tree(taxa, tree_seed)),
        letters(ml_test::simulate(tree, n_sites, seed)),
        aln(letters.view()),
        sites(every_site(aln)) {}
};

// The root's child on v's side.
std::size_t root_side(const MlTree& t, std::size_t v) {
  while (*t.nodes[v].parent != t.root) v = *t.nodes[v].parent;
  return v;
}

struct Case {
  const char* what;
  std::vector<double> rates;  // per site, cycled; empty: rate 1
};

}  // namespace

// A place's score minus the current place's equals the log-likelihood of the moved tree minus
// the tree's, for every place within the radius of every movable subtree: below the cut, on the
// other side, up the ancestors and across the root. With rate classes and with one rate.
TEST(SprMoves, PlaceScoresDifferAsTheTreesLikelihoods) {
  const Case cases[] = {{"rate 1", {}}, {"four rate classes", {0.2, 0.7, 1.3, 2.8}}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    const MlTree tree = ml_test::random_tree(14, 7);
    ml_test::Aln a = ml_test::simulate(tree, 300, 11, cs.rates.empty() ? std::vector<double>{1.0} : cs.rates);
    const AlignmentView aln = a.view();
    const std::vector<std::size_t> sites = every_site(aln);
    std::vector<double> rates;
    for (std::size_t k = 0; k < aln.cols && !cs.rates.empty(); ++k) rates.push_back(cs.rates[k % cs.rates.size()]);
    const std::vector<double>* r = rates.empty() ? nullptr : &rates;
    const auto loops = ml_test::global_sites();
    const JcSiteCache cache = build_jc_site_cache(tree, aln, sites, loops, r);
    const UpPartials up = jc_up_pass(tree, cache, loops);
    const double before = ml_total_loglik(tree, aln, sites, loops, r);
    std::size_t checked = 0, across_root = 0, upward = 0;
    for (std::size_t s = 0; s < tree.nodes.size(); ++s) {
      if (!spr_movable(tree, s)) continue;
      const std::size_t p = *tree.nodes[s].parent, b = sibling_of(tree, s);
      const auto here =
          spr_place_score(tree, cache, up, s, b, tree.nodes[b].length, tree.nodes[p].length, tree.nodes[s].length, 3);
      ASSERT_TRUE(here.has_value());
      for (std::size_t x = 0; x < tree.nodes.size(); ++x) {
        if (x == b || x == tree.root) continue;
        const auto there = spr_place_score(tree, cache, up, s, x, 0.031, 0.047, 0.066, 3);
        if (!there) continue;
        MlTree moved = tree;
        spr_apply(moved, SprMove{s, x, 0.031, 0.047, 0.066, 0.0});
        EXPECT_EQ(ml_postorder(moved).size(), tree.nodes.size());
        const double after = ml_total_loglik(moved, aln, sites, loops, r);
        EXPECT_NEAR(*there - *here, after - before, 2e-4 + 1e-7 * std::abs(before)) << "s " << s << " x " << x;
        ++checked;
        const auto anc = ancestor_path(tree.nodes, p);
        if (std::find(anc.begin(), anc.end(), x) != anc.end()) ++upward;
        if (root_side(tree, x) != root_side(tree, s)) ++across_root;
      }
    }
    EXPECT_GT(checked, 100u);
    EXPECT_GT(upward, 0u);
    EXPECT_GT(across_root, 0u);
  }
}

// A leaf taken three branches from its place in the tree that made the letters is put back:
// the search's best move restores the tree's splits.
TEST(SprMoves, BestMoveReturnsALeafToItsPlace) {
  Simulated sim(24, 3, 3000, 5);
  const MlTree& truth = sim.tree;
  const AlignmentView& aln = sim.aln;
  const std::vector<std::size_t>& sites = sim.sites;
  const auto loops = ml_test::global_sites();
  std::size_t tried = 0;
  for (std::size_t leaf = 0; leaf < 24; ++leaf) {
    if (!spr_movable(truth, leaf)) continue;
    // A place three branches up or down from the leaf's own.
    std::optional<std::size_t> target;
    const std::size_t p = *truth.nodes[leaf].parent, g = *truth.nodes[p].parent;
    if (g == truth.root) continue;
    const std::size_t h = *truth.nodes[g].parent;
    const std::size_t c = sibling_of(truth, g);
    if (truth.nodes[c].internal()) target = *truth.nodes[c].left;
    if (!target || h == truth.root) continue;
    MlTree wrong = truth;
    spr_apply(wrong, SprMove{leaf, *target, 0.05, 0.05, truth.nodes[leaf].length, 0.0});
    ASSERT_NE(splits(wrong), splits(truth));
    const JcSiteCache cache = build_jc_site_cache(wrong, aln, sites, loops);
    const UpPartials up = jc_up_pass(wrong, cache, loops);
    SprScratch scratch;
    const auto mv = spr_best_move(wrong, cache, up, leaf, SprSearch{4, 2, 0.1, 1e9}, scratch);
    ASSERT_TRUE(mv.has_value()) << "leaf " << leaf;
    EXPECT_GT(mv->gain, 0.1);
    MlTree fixed = wrong;
    spr_apply(fixed, *mv);
    EXPECT_EQ(splits(fixed), splits(truth)) << "leaf " << leaf;
    EXPECT_GT(ml_total_loglik(fixed, aln, sites, loops), ml_total_loglik(wrong, aln, sites, loops) + 0.1);
    ++tried;
  }
  EXPECT_GT(tried, 2u);
}

// A subtree already in the tree's best place is left alone.
TEST(SprMoves, NoMoveFromTheBestPlace) {
  Simulated sim(16, 9, 4000, 2);
  const MlTree& truth = sim.tree;
  const auto loops = ml_test::global_sites();
  const JcSiteCache cache = build_jc_site_cache(truth, sim.aln, sim.sites, loops);
  const UpPartials up = jc_up_pass(truth, cache, loops);
  SprScratch scratch;
  for (std::size_t s = 0; s < truth.nodes.size(); ++s) {
    if (!spr_movable(truth, s)) continue;
    EXPECT_FALSE(spr_best_move(truth, cache, up, s, SprSearch{3, 2, 1.0, 1e9}, scratch).has_value()) << s;
  }
}
