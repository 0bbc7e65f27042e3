// The JC likelihood engine, site subsets, NNI swaps, splits and the ML Newick writer.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "stats/tree/ml/jc_engine.hpp"
#include "stats/tree/ml/local_blen.hpp"
#include "stats/tree/ml/ml_entry.hpp"
#include "stats/tree/ml/nni.hpp"

using namespace veskar::tree;

namespace {

// ((s0:0.1,s1:0.25):0.05,((s2:0.3,s3:0.02):0.4,s4:0.15):0.0) as an MlTree: leaves 0..4,
// internal 5 = (0,1), 6 = (2,3), 7 = (6,4), root 8 = (5,7).
MlTree five_leaf_tree() {
  MlTree t;
  t.nodes.resize(9);
  for (std::size_t i = 0; i < 5; ++i) {
    t.nodes[i].sample = i;
    const char names[][3] = {"s0", "s1", "s2", "s3", "s4"};
    t.nodes[i].name = names[i];
  }
  auto join = [&](std::size_t v, std::size_t l, std::size_t r) {
    t.nodes[v].left = l;
    t.nodes[v].right = r;
    t.nodes[l].parent = v;
    t.nodes[r].parent = v;
  };
  join(5, 0, 1);
  join(6, 2, 3);
  join(7, 6, 4);
  join(8, 5, 7);
  const double len[] = {0.1, 0.25, 0.3, 0.02, 0.15, 0.05, 0.4, 1e-9, 0.0};
  for (std::size_t v = 0; v < 9; ++v) t.nodes[v].length = len[v];
  t.root = 8;
  return t;
}

struct Aln {
  std::vector<std::string> rows;
  std::vector<std::uint8_t> bytes = {};
  AlignmentView view() {
    bytes.clear();
    for (const auto& r : rows) bytes.insert(bytes.end(), r.begin(), r.end());
    return AlignmentView{bytes.data(), rows.size(), rows[0].size(), static_cast<std::ptrdiff_t>(rows[0].size()), 1};
  }
};

// Plain pruning without scaling: P(t) = 1/4 + 3/4 e on the diagonal, 1/4 - 1/4 e off it.
double reference_site(const MlTree& t, const AlignmentView& a, std::size_t site) {
  auto tip = [&](std::uint8_t c, int s) {
    const char* sets[] = {"AMRWVHDN", "CMSYBVHN", "GRSKBVDN", "TUWYKBDHN"};
    c = static_cast<std::uint8_t>(std::toupper(c));
    const std::string known = "ACGTUMRWSYKBDHV";
    if (known.find(static_cast<char>(c)) == std::string::npos) return 1.0;
    return std::string(sets[s]).find(static_cast<char>(c)) != std::string::npos ? 1.0 : 0.0;
  };
  std::vector<std::array<double, 4>> L(t.nodes.size());
  std::function<void(std::size_t)> down = [&](std::size_t v) {
    const MlNode& n = t.nodes[v];
    if (!n.internal()) {
      for (int s = 0; s < 4; ++s) L[v][s] = tip(a.at(*n.sample, site), s);
      return;
    }
    down(*n.left);
    down(*n.right);
    for (int s = 0; s < 4; ++s) {
      double prod = 1.0;
      for (std::size_t c : {*n.left, *n.right}) {
        const double len = std::min(std::max(t.nodes[c].length, 1e-8), 10.0);
        const double e = std::exp(-4.0 / 3.0 * len);
        double m = 0.0;
        for (int x = 0; x < 4; ++x) m += (x == s ? 0.25 + 0.75 * e : 0.25 - 0.25 * e) * L[c][x];
        prod *= m;
      }
      L[v][s] = prod;
    }
  };
  down(t.root);
  return std::log(0.25 * (L[t.root][0] + L[t.root][1] + L[t.root][2] + L[t.root][3]));
}

Aln sample_alignment() {
  return Aln{{"ACGTTGCAnNRYacgt-AKM", "ACGATGCTAC?YacgaAAGM", "TCGTAGCAACGRWcgtTAKB", "ACCTTGGAATGCAcgtGGTD",
              "GCGTTGCAXCGTAagtCAKH"}};
}

}  // namespace

TEST(JcEngine, MatchesPlainPruningWithAmbiguityAndMissing) {
  MlTree t = five_leaf_tree();
  Aln a = sample_alignment();
  const auto view = a.view();
  const auto post = ml_postorder(t);
  double sum = 0.0;
  std::vector<std::size_t> all;
  for (std::size_t k = 0; k < view.cols; ++k) {
    const double ref = reference_site(t, view, k);
    EXPECT_NEAR(jc_site_loglik(t, view, post, k, 1.0), ref, 1e-9) << "site " << k;
    sum += ref;
    all.push_back(k);
  }
  EXPECT_NEAR(ml_total_loglik(t, view, all, nullptr), sum, 1e-9);
  // The float32 cache agrees to single precision.
  const JcSiteCache c = build_jc_site_cache(t, view, all, nullptr);
  EXPECT_NEAR(c.total, sum, 1e-4 * std::abs(sum));
}

TEST(JcEngine, SiteAndBranchEdgeCases) {
  MlTree t = five_leaf_tree();
  Aln a{{"NA", "-A", "nA", "XA", "?A"}};
  const auto view = a.view();
  const auto post = ml_postorder(t);
  EXPECT_EQ(jc_site_loglik(t, view, post, 0, 1.0), 0.0);  // all missing: exactly 0
  // Short branches: a constant site is close to ln 1/4.
  MlTree s = t;
  for (auto& n : s.nodes)
    if (n.parent) n.length = 1e-8;
  EXPECT_NEAR(jc_site_loglik(s, view, post, 1, 1.0), std::log(0.25), 1e-6);
  // Lengths are clamped to [1e-8, 10]; rates that are not positive and finite count as 1.
  MlTree z = t, tiny = t, big = t, ten = t;
  z.nodes[3].length = 0.0;
  tiny.nodes[3].length = 1e-9;
  big.nodes[0].length = 50.0;
  ten.nodes[0].length = 10.0;
  Aln b = sample_alignment();
  const auto vb = b.view();
  EXPECT_EQ(jc_site_loglik(z, vb, post, 3, 1.0), jc_site_loglik(tiny, vb, post, 3, 1.0));
  EXPECT_EQ(jc_site_loglik(big, vb, post, 3, 1.0), jc_site_loglik(ten, vb, post, 3, 1.0));
  std::vector<std::size_t> sites{0, 1, 2, 3};
  const double unit = ml_total_loglik(t, vb, sites, nullptr);
  for (double r : {0.0, -2.0, std::nan("")}) {
    std::vector<double> rates(vb.cols, r);
    EXPECT_EQ(ml_total_loglik(t, vb, sites, nullptr, &rates), unit);
  }
  EXPECT_EQ(ml_total_loglik(t, vb, {}, nullptr), 0.0);
  try {
    build_jc_site_cache(t, vb, {vb.cols}, nullptr);
    FAIL();
  } catch (const veskar::BoundaryError& e) {
    EXPECT_EQ(e.message(), "site index out of range when building JC cache");
  }
}

TEST(JcEngine, ParallelTotalsEqualSerialOnes) {
  MlTree t = five_leaf_tree();
  Aln a;
  std::string bases = "ACGTRYN";
  a.rows.assign(5, std::string());
  for (std::size_t k = 0; k < 20000; ++k)
    for (std::size_t i = 0; i < 5; ++i) a.rows[i].push_back(bases[(k * 7 + i * 3 + k / 5) % bases.size()]);
  const auto view = a.view();
  std::vector<std::size_t> sites(20000);
  for (std::size_t k = 0; k < sites.size(); ++k) sites[k] = k;
  const auto post = ml_postorder(t);
  double serial = 0.0;
  for (std::size_t k : sites) serial += jc_site_loglik(t, view, post, k, 1.0);
  auto pool = veskar::call_thread_pool(4);
  EXPECT_EQ(ml_total_loglik(t, view, sites, pool.get()), serial);  // 20000 sites: the parallel path
  const JcSiteCache c1 = build_jc_site_cache(t, view, sites, pool.get());
  setenv("VESKAR_ML_CACHE_PAR_MIN_SITES", "100000", 1);
  const JcSiteCache c2 = build_jc_site_cache(t, view, sites, nullptr);
  unsetenv("VESKAR_ML_CACHE_PAR_MIN_SITES");
  EXPECT_EQ(c1.total, c2.total);
  EXPECT_EQ(c1.partials, c2.partials);
}

TEST(JcEngine, CachedReevaluationTracksLengthChanges) {
  MlTree t = five_leaf_tree();
  Aln a = sample_alignment();
  const auto view = a.view();
  std::vector<std::size_t> all;
  for (std::size_t k = 0; k < view.cols; ++k) all.push_back(k);
  const JcSiteCache c = build_jc_site_cache(t, view, all, nullptr);
  CacheEvalScratch scratch;
  EXPECT_EQ(cache_eval_loglik(t, c, {}, scratch), c.total);
  t.nodes[3].length = 0.33;
  const double eval = cache_eval_loglik(t, c, ancestor_path(t.nodes, 3), scratch);
  const JcSiteCache fresh = build_jc_site_cache(t, view, all, nullptr);
  EXPECT_NEAR(eval, fresh.total, 1e-5);
  EXPECT_NEAR(eval, ml_total_loglik(t, view, all, nullptr), 1e-5);
  try {
    cache_eval_loglik(t, c, {3}, scratch);
    FAIL();
  } catch (const veskar::BoundaryError& e) {
    EXPECT_EQ(e.message(), "affected node is not internal in cache eval");
  }
}

TEST(JcEngine, UpPassGivesTheOutsideLikelihood) {
  // For a child v of g with sibling w, up_v is the branch transition of v applied to
  // (up_g x message of w), scaled to a largest entry of 1; the root's is 1/4 everywhere. Then
  // sum_s up_v(s) D_v(s), times that scale, is the site likelihood of the normalised partials.
  MlTree t = five_leaf_tree();
  Aln a = sample_alignment();
  const auto view = a.view();
  std::vector<std::size_t> sites{0, 4, 9, 15};
  const JcSiteCache c = build_jc_site_cache(t, view, sites, nullptr);
  const UpPartials up = jc_up_pass(t, c, nullptr);
  ASSERT_EQ(up.pre.front(), t.root);
  auto trans = [&](double len) {
    const double e = std::exp((-4.0 / 3.0) * std::min(std::max(len, 1e-8), 10.0));
    return std::array<double, 2>{0.25 - 0.25 * e, (0.25 + 0.75 * e) - (0.25 - 0.25 * e)};
  };
  auto msg = [&](const float* L, double len, int s) {
    const auto tr = trans(len);
    return tr[0] * (((static_cast<double>(L[0]) + L[1]) + L[2]) + L[3]) + tr[1] * L[s];
  };
  for (std::size_t k = 0; k < sites.size(); ++k) {
    for (int s = 0; s < 4; ++s) EXPECT_EQ(up.vec(t.root, k)[s], 0.25f);
    double site = 0.0;  // 1/4 sum_x M_5(x) M_7(x), with the cached (normalised) partials
    for (int x = 0; x < 4; ++x)
      site += 0.25 * msg(c.vec(5, k), t.nodes[5].length, x) * msg(c.vec(7, k), t.nodes[7].length, x);
    for (auto [v, w] : {std::pair<std::size_t, std::size_t>{5, 7}, {7, 5}}) {
      double q[4], o[4], mx = 0.0;
      for (int s = 0; s < 4; ++s) q[s] = 0.25 * msg(c.vec(w, k), t.nodes[w].length, s);
      const auto tr = trans(t.nodes[v].length);
      const double sq = ((q[0] + q[1]) + q[2]) + q[3];
      for (int s = 0; s < 4; ++s) o[s] = tr[0] * sq + tr[1] * q[s], mx = std::max(mx, o[s]);
      double through = 0.0;
      for (int s = 0; s < 4; ++s) {
        EXPECT_NEAR(up.vec(v, k)[s], o[s] / mx, 1e-6);
        through += static_cast<double>(up.vec(v, k)[s]) * c.vec(v, k)[s];
      }
      EXPECT_NEAR(through * mx, site, 1e-6 * site);
    }
  }
}

TEST(SiteSubsets, SpreadAndStratified) {
  using V = std::vector<std::size_t>;
  EXPECT_EQ(spread_site_subset(10, 4), (V{0, 2, 5, 7, 9}));
  EXPECT_EQ(spread_site_subset(10, 0), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(spread_site_subset(10, 10), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(spread_site_subset(10, 1), (V{0, 9}));
  EXPECT_EQ(stratified_site_draw(10, 10, 5), spread_site_subset(10, 10));
  EXPECT_EQ(stratified_site_draw(10, 20, 5), spread_site_subset(10, 10));
  for (std::uint64_t seed : {1u, 2u, 99u}) {
    const V d = stratified_site_draw(1000, 4, seed);
    ASSERT_EQ(d.size(), 4u);
    for (std::size_t j = 0; j < 4; ++j) {
      EXPECT_GE(d[j], 250 * j);
      EXPECT_LT(d[j], 250 * (j + 1));
    }
    EXPECT_EQ(d, stratified_site_draw(1000, 4, seed));
    const V e = stratified_site_draw(5, 4, seed);
    EXPECT_EQ(V(e.begin(), e.begin() + 3), (V{0, 1, 2}));
    EXPECT_TRUE(e[3] == 3 || e[3] == 4);
  }
  EXPECT_EQ(seeded_site_subset(8, 8, 3), spread_site_subset(8, 8));
}

TEST(Nni, SwapRestoresAndRefusesBadMoves) {
  MlTree t = five_leaf_tree();
  const MlTree before = t;
  // p = 7, c = 6, b = 4: swap c's child 2 with b.
  nni_swap(t.nodes, 7, 6, 2);
  EXPECT_EQ(*t.nodes[7].left, 6u);
  EXPECT_EQ(*t.nodes[7].right, 2u);
  EXPECT_EQ(*t.nodes[6].left, 4u);
  EXPECT_EQ(*t.nodes[4].parent, 6u);
  EXPECT_EQ(nni_affected_edges(t.nodes, 7, 6, 4, 2), (std::vector<std::size_t>{6, 4, 2, 3, 7}));
  nni_swap(t.nodes, 7, 6, 4);
  for (std::size_t v = 0; v < t.nodes.size(); ++v) {
    EXPECT_EQ(t.nodes[v].parent, before.nodes[v].parent);
    EXPECT_EQ(t.nodes[v].left, before.nodes[v].left);
    EXPECT_EQ(t.nodes[v].right, before.nodes[v].right);
    EXPECT_EQ(t.nodes[v].length, before.nodes[v].length);
  }
  try {
    nni_swap(t.nodes, 5, 6, 2);
    FAIL();
  } catch (const veskar::BoundaryError& e) {
    EXPECT_EQ(e.message(), "failed NNI swap: c is not child of p");
  }
  const auto cands = nni_candidates(t.nodes);
  ASSERT_EQ(cands.size(), 3u);  // c = 5 (p = 8), 6 (p = 7), 7 (p = 8)
  EXPECT_EQ(cands[0].c, 5u);
  EXPECT_EQ(cands[0].b, 7u);
  // Budget 1 keeps the shortest branch: node 7 (1e-9).
  EXPECT_EQ(shortest_edge_candidates(t, cands, 1).front().c, 7u);
}

TEST(LocalBranchLengths, RootOnlyListChangesNothingAndFitsImprove) {
  MlTree t = five_leaf_tree();
  Aln a = sample_alignment();
  const auto view = a.view();
  std::vector<std::size_t> all;
  for (std::size_t k = 0; k < view.cols; ++k) all.push_back(k);
  MlTree u = t;
  local_blen_pass_reuse(u, view, all, {t.root}, 3, nullptr);
  for (std::size_t v = 0; v < t.nodes.size(); ++v) EXPECT_EQ(u.nodes[v].length, t.nodes[v].length);
  const double before = ml_total_loglik(t, view, all, nullptr);
  local_blen_pass(u, view, all, {0, 1, 2, 3, 4, 5, 6, 7}, 2, nullptr);
  EXPECT_GT(ml_total_loglik(u, view, all, nullptr), before);
  MlTree w = t;
  local_blen_pass_reuse(w, view, all, {0, 1, 2, 3, 4, 5, 6, 7}, 2, nullptr);
  EXPECT_GT(ml_total_loglik(w, view, all, nullptr), before);
}

TEST(Splits, CanonicalKeysAndNewick) {
  MlTree t = five_leaf_tree();
  const auto sp = extract_splits(t, 5);
  EXPECT_FALSE(sp[8]);  // root
  EXPECT_FALSE(sp[0]);  // leaf
  ASSERT_TRUE(sp[5] && sp[6] && sp[7]);
  EXPECT_EQ((*sp[5])[0], 0b00011u);  // {0,1} is the smaller side
  EXPECT_EQ((*sp[7])[0], 0b00011u);  // {2,3,4}: complement {0,1}
  EXPECT_EQ((*sp[6])[0], 0b01100u);
  // Balanced 4-taxon split: the side with the smaller first word.
  MlTree q;
  q.nodes.resize(7);
  for (std::size_t i = 0; i < 4; ++i) q.nodes[i].sample = i, q.nodes[i].name = std::string(1, 'a' + i);
  auto join = [&](std::size_t v, std::size_t l, std::size_t r) {
    q.nodes[v].left = l, q.nodes[v].right = r, q.nodes[l].parent = v, q.nodes[r].parent = v;
  };
  join(4, 2, 3), join(5, 0, 1), join(6, 4, 5);
  q.root = 6;
  const auto qs = extract_splits(q, 4);
  EXPECT_EQ((*qs[4])[0], 3u);
  EXPECT_EQ((*qs[5])[0], 3u);
  // Newick: lengths with 10 decimals, supports with 3 after non-root internal nodes.
  MlTree two;
  two.nodes.resize(3);
  two.nodes[0].name = "a", two.nodes[0].sample = 0, two.nodes[0].length = 0.05;
  two.nodes[1].name = "b", two.nodes[1].sample = 1, two.nodes[1].length = 1e-8;
  two.nodes[2].left = 0, two.nodes[2].right = 1;
  two.nodes[0].parent = 2, two.nodes[1].parent = 2;
  two.root = 2;
  EXPECT_EQ(ml_newick(two, 2, nullptr), "(a:0.0500000000,b:0.0000000100)");
  std::vector<std::optional<double>> sup(9);
  sup[6] = 0.8666666;
  sup[8] = 1.0;
  EXPECT_EQ(ml_newick(t, 8, &sup),
            "((s0:0.1000000000,s1:0.2500000000):0.0500000000,((s2:0.3000000000,s3:0.0200000000)"
            "0.867:0.4000000000,s4:0.1500000000):0.0000000010)");
  MlTree bad = two;
  bad.nodes[0].name.reset();
  try {
    ml_newick(bad, 2, nullptr);
    FAIL();
  } catch (const veskar::BoundaryError& e) {
    EXPECT_EQ(e.message(), "ML render leaf missing name");
  }
  MlTree out_of_range = t;
  out_of_range.root = 9;
  EXPECT_THROW(ml_postorder(out_of_range), veskar::BoundaryError);
}
