// The JC likelihood engine, NNI swaps, splits and the ML Newick writer.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "ml_trees.hpp"
#include "stats/tree/ml/jc_engine.hpp"
#include "stats/tree/ml/local_blen.hpp"
#include "stats/tree/ml/ml_entry.hpp"
#include "stats/tree/ml/nni.hpp"

using namespace veskar::tree;
using namespace veskar::tree::ml;
using ml_test::Aln;
using ml_test::five_leaf_tree;
using ml_test::random_tree;

namespace {

// Plain pruning without scaling: P(t) = 1/4 + 3/4 e on the diagonal, 1/4 - 1/4 e off it.
double reference_site(const MlTree& t, const AlignmentView& a, std::size_t site) {
  // Tip vector for state s in the order A, C, G, T: 1 when the upper-cased character's set
  // contains that state, else 0. Any character outside the known list, such as '-', '?', 'X' or
  // 'N', is missing data and gives 1 for all four states. For example, 'R' is in sets 0 and 2, so
  // it yields 1 for A and G only.
  auto tip = [&](std::uint8_t c, int s) {
    const char* sets[] = {"AMRWVHDN", "CMSYBVHN", "GRSKBVDN", "TUWYKBDHN"};
    c = static_cast<std::uint8_t>(std::toupper(c));
    const std::string known = "ACGTUMRWSYKBDHV";
    if (known.find(static_cast<char>(c)) == std::string::npos) return 1.0;
    return std::string(sets[s]).find(static_cast<char>(c)) != std::string::npos ? 1.0 : 0.0;
  };
  // Per-node conditional likelihoods for this one site, indexed by node id and filled bottom-up by
  // the recursion below.
  std::vector<std::array<double, 4>> L(t.nodes.size());
  // Leaves take their tip vector. An internal node takes, for each state, the product over both
  // children of the transition-weighted sum of the child's vector. Nothing is rescaled, so the
  // result is an independent check on the engine's scaled partials.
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
        // Same clamp the engine's edge-case test asserts: a length of 0 is evaluated as 1e-8, and
        // 50 as 10.
        const double len = std::min(std::max(t.nodes[c].length, 1e-8), 10.0);
        // With len = 1e-8, e is about 1 and P is about the identity. With len = 10, e =
        // exp(-13.3), so every entry is about 1/4.
        const double e = std::exp(-4.0 / 3.0 * len);
        double m = 0.0;
        for (int x = 0; x < 4; ++x) m += (x == s ? 0.25 + 0.75 * e : 0.25 - 0.25 * e) * L[c][x];
        prod *= m;
      }
      L[v][s] = prod;
    }
  };
  down(t.root);
  // Uniform base frequencies weight the four root states by 1/4 each.
  return std::log(0.25 * (L[t.root][0] + L[t.root][1] + L[t.root][2] + L[t.root][3]));
}

// Five rows of 20 columns, one per sample, mixing case, ambiguity codes and the missing spellings
// 'n', '-', '?' and 'X', so every branch of the tip mapping is compared.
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
    // The last argument is the site rate; the reference has no rate, so 1.0 is used.
    EXPECT_NEAR(jc_site_loglik(t, view, post, k, 1.0), ref, 1e-9) << "site " << k;
    sum += ref;
    all.push_back(k);
  }
  // The total over all sites must equal the sum of the per-site values.
  EXPECT_NEAR(ml_total_loglik(t, view, all, ml_test::global_sites()), sum, 1e-9);
  // The float32 cache agrees to single precision.
  const JcSiteCache c = build_jc_site_cache(t, view, all, ml_test::global_sites());
  // The tolerance is relative, 1e-4 of |sum|, since the cache stores single-precision partials.
  EXPECT_NEAR(c.total, sum, 1e-4 * std::abs(sum));
}

TEST(JcEngine, SiteAndBranchEdgeCases) {
  MlTree t = five_leaf_tree();
  // Column 0 is missing in every row, each with a different spelling; column 1 is 'A' in every
  // row.
  Aln a{{"NA", "-A", "nA", "XA", "?A"}};
  const auto view = a.view();
  const auto post = ml_postorder(t);
  EXPECT_EQ(jc_site_loglik(t, view, post, 0, 1.0), 0.0);  // all missing: exactly 0
  // Short branches: a constant site is close to ln 1/4.
  MlTree s = t;
  // Every non-root node, meaning every node with a parent, gets the smallest clamped length.
  for (auto& n : s.nodes)
    if (n.parent) n.length = 1e-8;
  // With near-zero branches all leaves share one state, so the site likelihood is the root
  // frequency 1/4.
  EXPECT_NEAR(jc_site_loglik(s, view, post, 1, 1.0), std::log(0.25), 1e-6);
  // Lengths are clamped to [1e-8, 10]; rates that are not positive and finite count as 1.
  MlTree z = t, tiny = t, big = t, ten = t;
  // Both 0 and 1e-9 clamp to 1e-8, so the two results must be bitwise equal.
  z.nodes[3].length = 0.0;
  tiny.nodes[3].length = 1e-9;
  // Node 0's 50 clamps to 10, which gives the same value as 10 itself.
  big.nodes[0].length = 50.0;
  ten.nodes[0].length = 10.0;
  Aln b = sample_alignment();
  const auto vb = b.view();
  // The postorder of t is reused because these copies differ from t only in lengths, not topology.
  EXPECT_EQ(jc_site_loglik(z, vb, post, 3, 1.0), jc_site_loglik(tiny, vb, post, 3, 1.0));
  EXPECT_EQ(jc_site_loglik(big, vb, post, 3, 1.0), jc_site_loglik(ten, vb, post, 3, 1.0));
  std::vector<std::size_t> sites{0, 1, 2, 3};
  const double unit = ml_total_loglik(t, vb, sites, ml_test::global_sites());
  // Zero, negative and NaN rates are each treated as 1, so each total must equal the unit-rate
  // total exactly.
  for (double r : {0.0, -2.0, std::nan("")}) {
    std::vector<double> rates(vb.cols, r);
    EXPECT_EQ(ml_total_loglik(t, vb, sites, ml_test::global_sites(), &rates), unit);
  }
  // An empty site list sums to exactly 0.
  EXPECT_EQ(ml_total_loglik(t, vb, {}, ml_test::global_sites()), 0.0);
  try {
    // Index vb.cols is one past the last column.
    build_jc_site_cache(t, vb, {vb.cols}, ml_test::global_sites());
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
  const veskar::Pool pool(veskar::PoolPolicy::per_call(4));
  // Exact equality, so any reordering of the summation between the parallel and serial paths would
  // fail here.
  EXPECT_EQ(ml_total_loglik(t, view, sites, {pool, {}}), serial);  // 20000 sites: the parallel path
  const JcSiteCache c1 = build_jc_site_cache(t, view, sites, {pool, {}});
  // The cache_min_sites threshold is set above the 20000 sites used. The cache built under this
  // setting must still equal c1 bit for bit, partials included.
  const JcSiteCache c2 = build_jc_site_cache(t, view, sites, {ml_test::global_pool(), {.cache_min_sites = 100000}});
  EXPECT_EQ(c1.total, c2.total);
  EXPECT_EQ(c1.partials, c2.partials);
}

TEST(JcEngine, CachedReevaluationTracksLengthChanges) {
  MlTree t = five_leaf_tree();
  Aln a = sample_alignment();
  const auto view = a.view();
  std::vector<std::size_t> all;
  for (std::size_t k = 0; k < view.cols; ++k) all.push_back(k);
  const JcSiteCache c = build_jc_site_cache(t, view, all, ml_test::global_sites());
  CacheEvalScratch scratch;
  // With no affected nodes, re-evaluation must reproduce the stored total exactly.
  EXPECT_EQ(cache_eval_loglik(t, c, {}, scratch), c.total);
  t.nodes[3].length = 0.33;
  // Node 3 is leaf s3. Only its ancestors' partials depend on its branch, so only that path is
  // passed for recomputation.
  const double eval = cache_eval_loglik(t, c, ancestor_path(t.nodes, 3), scratch);
  const JcSiteCache fresh = build_jc_site_cache(t, view, all, ml_test::global_sites());
  // The tolerance is loose because the cache holds float partials.
  EXPECT_NEAR(eval, fresh.total, 1e-5);
  EXPECT_NEAR(eval, ml_total_loglik(t, view, all, ml_test::global_sites()), 1e-5);
  try {
    // Node 3 is a leaf, and an affected node must be internal.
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
  const JcSiteCache c = build_jc_site_cache(t, view, sites, ml_test::global_sites());
  const UpPartials up = jc_up_pass(t, c, ml_test::global_sites());
  // Preorder: the root comes first, so each up vector can be built from its parent's.
  ASSERT_EQ(up.pre.front(), t.root);
  // Returns {off-diagonal, diagonal minus off-diagonal}, so P·x for state s equals tr[0]·sum(x) +
  // tr[1]·x_s.
  auto trans = [&](double len) {
    const double e = std::exp((-4.0 / 3.0) * std::min(std::max(len, 1e-8), 10.0));
    return std::array<double, 2>{0.25 - 0.25 * e, (0.25 + 0.75 * e) - (0.25 - 0.25 * e)};
  };
  // Message of node v's cached vector across its own branch, for state s. The sum is taken in a
  // fixed order so it matches the engine's arithmetic.
  auto msg = [&](std::size_t v, std::size_t k, double len, int s) {
    const auto tr = trans(len);
    return tr[0] * (((static_cast<double>(c.at(v, k, 0)) + c.at(v, k, 1)) + c.at(v, k, 2)) + c.at(v, k, 3)) +
           tr[1] * c.at(v, k, s);
  };
  for (std::size_t k = 0; k < sites.size(); ++k) {
    for (int s = 0; s < 4; ++s) EXPECT_EQ(up.at(t.root, k, s), 0.25f);
    double site = 0.0;  // 1/4 sum_x M_5(x) M_7(x), with the cached (normalised) partials
    // Nodes 5 and 7 are the root's two children in five_leaf_tree.
    for (int x = 0; x < 4; ++x) site += 0.25 * msg(5, k, t.nodes[5].length, x) * msg(7, k, t.nodes[7].length, x);
    // Each child is checked once, with the other as its sibling.
    for (auto [v, w] : {std::pair<std::size_t, std::size_t>{5, 7}, {7, 5}}) {
      double q[4], o[4], mx = 0.0;
      // q is the root's up vector, 1/4 everywhere, times the sibling's message.
      for (int s = 0; s < 4; ++s) q[s] = 0.25 * msg(w, k, t.nodes[w].length, s);
      const auto tr = trans(t.nodes[v].length);
      const double sq = ((q[0] + q[1]) + q[2]) + q[3];
      // o is v's branch transition applied to q. mx is its largest entry, the scale removed to
      // normalise.
      for (int s = 0; s < 4; ++s) o[s] = tr[0] * sq + tr[1] * q[s], mx = std::max(mx, o[s]);
      double through = 0.0;
      for (int s = 0; s < 4; ++s) {
        EXPECT_NEAR(up.at(v, k, s), o[s] / mx, 1e-6);
        through += static_cast<double>(up.at(v, k, s)) * c.at(v, k, s);
      }
      // Multiplying by mx undoes the normalisation. Both children must then recover the same site
      // likelihood.
      EXPECT_NEAR(through * mx, site, 1e-6 * site);
    }
  }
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
  // After the swap, the edges whose lengths or partials can change are those of 6, 4, 2, 3 and 7.
  EXPECT_EQ(nni_affected_edges(t.nodes, NniCandidate{7, 6, 4, 2, 3, 7, 7}, 2),
            (std::vector<std::size_t>{6, 4, 2, 3, 7}));
  // Swapping c with the child that moved into it, 4, reverses the first swap. Links and lengths
  // must match exactly.
  nni_swap(t.nodes, 7, 6, 4);
  for (std::size_t v = 0; v < t.nodes.size(); ++v) {
    EXPECT_EQ(t.nodes[v].parent, before.nodes[v].parent);
    EXPECT_EQ(t.nodes[v].left, before.nodes[v].left);
    EXPECT_EQ(t.nodes[v].right, before.nodes[v].right);
    EXPECT_EQ(t.nodes[v].length, before.nodes[v].length);
  }
  try {
    // Node 6's parent is 7, not 5.
    nni_swap(t.nodes, 5, 6, 2);
    FAIL();
  } catch (const veskar::BoundaryError& e) {
    EXPECT_EQ(e.message(), "failed NNI swap: c is not child of p");
  }
  // The root's two children are one edge: one candidate, whose subtrees are the grandchildren
  // (5's children 0, 1 against 7's children 6, 4); c = 6 under p = 7 is the other edge.
  const auto cands = nni_candidates(t.nodes);
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_TRUE(cands[0].root_edge());
  EXPECT_EQ(std::vector<std::size_t>({cands[0].p, cands[0].c, cands[0].b, cands[0].holder, cands[0].d}),
            std::vector<std::size_t>({8, 5, 6, 7, 4}));
  EXPECT_FALSE(cands[1].root_edge());
  EXPECT_EQ(cands[1].c, 6u);
  // The root edge's length is the sum of the root's two child branches: 0.05 + 1e-9.
  EXPECT_EQ(nni_edge_length(t.nodes, cands[0]), 0.05 + 1e-9);
  // Budget 1 keeps the shortest edge: the root edge (0.05 + 1e-9) before node 6 (0.4).
  EXPECT_TRUE(shortest_edge_candidates(t, cands, 1).front().root_edge());
}

namespace {

// The unrooted topology as the set of its non-trivial canonical split keys (the canonical side
// is the smaller one, so a side of one leaf is a leaf's own edge).
std::set<SplitKey> split_set(const MlTree& t, std::size_t n) {
  std::set<SplitKey> out;
  for (auto& k : extract_splits(t, n)) {
    std::size_t bits = 0;
    // Root and leaves have no key. Counting the set bits gives the size of the canonical side.
    if (k)
      for (auto w : *k) bits += static_cast<std::size_t>(__builtin_popcountll(w));
    // Sides of one leaf are dropped. For five_leaf_tree, nodes 5 and 7 share the key {0,1}, so the
    // set holds {0,1} and {2,3}: two splits, matching two candidates.
    if (bits >= 2) out.insert(*k);
  }
  return out;
}

}  // namespace

TEST(Nni, EveryCandidateMoveChangesTheUnrootedTopology) {
  // Each internal edge of the unrooted tree appears once and both of its moves give a new
  // topology; undoing restores every link.
  for (unsigned seed = 1; seed <= 30; ++seed) {
    // n runs from 4 to 12.
    const std::size_t n = 4 + seed % 9;
    MlTree t = random_tree(n, seed);
    const auto before = split_set(t, n);
    const auto cands = nni_candidates(t.nodes);
    EXPECT_EQ(cands.size(), before.size()) << "seed " << seed;  // one candidate per internal edge
    for (const auto& cd : cands) {
      // Both of the candidate's exchangeable children are tried.
      for (std::size_t s : {cd.c_left, cd.c_right}) {
        MlTree u = t;
        nni_apply(u.nodes, cd, s);
        const auto after = split_set(u, n);
        EXPECT_NE(after, before) << "seed " << seed << " c " << cd.c;
        // An NNI replaces exactly one split, so the count stays the same.
        EXPECT_EQ(after.size(), before.size());
        // A postorder that reaches every node shows the links still form one rooted tree.
        EXPECT_EQ(ml_postorder(u).size(), u.nodes.size());
        nni_undo(u.nodes, cd, s);
        for (std::size_t v = 0; v < t.nodes.size(); ++v) {
          EXPECT_EQ(u.nodes[v].parent, t.nodes[v].parent);
          EXPECT_EQ(u.nodes[v].left, t.nodes[v].left);
          EXPECT_EQ(u.nodes[v].right, t.nodes[v].right);
        }
      }
    }
  }
}

TEST(LocalBranchLengths, RootOnlyListChangesNothingAndFitsImprove) {
  MlTree t = five_leaf_tree();
  Aln a = sample_alignment();
  const auto view = a.view();
  std::vector<std::size_t> all;
  for (std::size_t k = 0; k < view.cols; ++k) all.push_back(k);
  MlTree u = t;
  // The root has no branch of its own, so a list naming only the root must leave every length
  // exactly unchanged.
  local_blen_pass_reuse(u, view, all, {t.root}, 3, ml_test::serial_pool(), ml_test::global_sites());
  for (std::size_t v = 0; v < t.nodes.size(); ++v) EXPECT_EQ(u.nodes[v].length, t.nodes[v].length);
  const double before = ml_total_loglik(t, view, all, ml_test::global_sites());
  // Every node id is listed here.
  local_blen_pass(u, view, all, {0, 1, 2, 3, 4, 5, 6, 7}, 2, ml_test::global_sites());
  // Strict improvement: the fixed five-leaf lengths are not optimal for this alignment.
  EXPECT_GT(ml_total_loglik(u, view, all, ml_test::global_sites()), before);
  MlTree w = t;
  // The reuse variant on a serial pool must also improve the fit.
  local_blen_pass_reuse(w, view, all, {0, 1, 2, 3, 4, 5, 6, 7}, 2, ml_test::serial_pool(), ml_test::global_sites());
  EXPECT_GT(ml_total_loglik(w, view, all, ml_test::global_sites()), before);
}

TEST(Splits, CanonicalKeysAndNewick) {
  MlTree t = five_leaf_tree();
  const auto sp = extract_splits(t, 5);
  // Root and leaves carry no split.
  EXPECT_FALSE(sp[8]);  // root
  EXPECT_FALSE(sp[0]);  // leaf
  ASSERT_TRUE(sp[5] && sp[6] && sp[7]);
  // Bits 0 and 1 set: samples 0 and 1.
  EXPECT_EQ((*sp[5])[0], 0b00011u);  // {0,1} is the smaller side
  EXPECT_EQ((*sp[7])[0], 0b00011u);  // {2,3,4}: complement {0,1}
  // Bits 2 and 3 set: samples 2 and 3.
  EXPECT_EQ((*sp[6])[0], 0b01100u);
  // Balanced 4-taxon split: the side with the smaller first word.
  MlTree q;
  // Builds ((c,d),(a,b)): leaves 0 to 3, nodes 4 and 5 as cherries, and 6 as the root.
  q.nodes.resize(7);
  for (std::size_t i = 0; i < 4; ++i) q.nodes[i].sample = i, q.nodes[i].name = std::string(1, 'a' + i);
  auto join = [&](std::size_t v, std::size_t l, std::size_t r) {
    q.nodes[v].left = l, q.nodes[v].right = r, q.nodes[l].parent = v, q.nodes[r].parent = v;
  };
  join(4, 2, 3), join(5, 0, 1), join(6, 4, 5);
  q.root = 6;
  const auto qs = extract_splits(q, 4);
  // Node 4 covers {2,3}, word 12. Its complement {0,1}, word 3, is the smaller word, so both root
  // edges give key 3.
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
  // 1e-8 is printed as 0.0000000100, and the root gets no length.
  EXPECT_EQ(ml_newick(two, 2, nullptr), "(a:0.0500000000,b:0.0000000100)");
  std::vector<std::optional<double>> sup(9);
  // Printed as 0.867 after node 6's closing parenthesis. The root's support is not printed, and
  // nodes 5 and 7 have none.
  sup[6] = 0.8666666;
  sup[8] = 1.0;
  EXPECT_EQ(ml_newick(t, 8, &sup),
            "((s0:0.1000000000,s1:0.2500000000):0.0500000000,((s2:0.3000000000,s3:0.0200000000)"
            "0.867:0.4000000000,s4:0.1500000000):0.0000000010)");
  MlTree bad = two;
  // A leaf without a name cannot be rendered.
  bad.nodes[0].name.reset();
  try {
    ml_newick(bad, 2, nullptr);
    FAIL();
  } catch (const veskar::BoundaryError& e) {
    EXPECT_EQ(e.message(), "ML render leaf missing name");
  }
  MlTree out_of_range = t;
  // Node ids run from 0 to 8, so 9 is out of range.
  out_of_range.root = 9;
  EXPECT_THROW(ml_postorder(out_of_range), veskar::BoundaryError);
}

TEST(JcEngine, CacheAndUpPassRebuiltInPlaceEqualFreshOnes) {
  // A search rebuilds one cache and one up pass per pass into the same storage: after a move,
  // new lengths, another site list (shorter or longer) and other rates, nothing of the previous
  // tree may remain.
  MlTree t = random_tree(17, 3);
  Aln a = ml_test::simulate(t, 300, 3, {1.0}, true);
  const auto view = a.view();
  std::vector<double> rates(view.cols);
  // Rates cycle through 0.4, 0.7, 1.0, 1.3 and 1.6.
  for (std::size_t k = 0; k < view.cols; ++k) rates[k] = 0.4 + 0.3 * static_cast<double>(k % 5);
  JcSiteCache c;
  UpPartials u;
  MlTree w = t;
  // Counts alternate shorter and longer, so the in-place storage must both shrink and grow.
  const std::size_t counts[] = {200, 60, 300, 130};
  for (std::size_t step = 0; step < 4; ++step) {
    std::vector<std::size_t> sites;
    // Sites are consecutive from column step, up to the count or the last column. Step 2 asks for
    // 300 but gets only 298.
    for (std::size_t k = step; sites.size() < counts[step] && k < view.cols; k += 1) sites.push_back(k);
    // Rates are used on odd steps only, so a cache built with rates is later rebuilt without them.
    const std::vector<double>* r = step % 2 ? &rates : nullptr;
    rebuild_jc_site_cache(c, w, view, sites, ml_test::global_sites(), r);
    // The up pass is also written into the existing u rather than returned fresh.
    jc_up_pass(w, c, ml_test::global_sites(), u);
    const JcSiteCache fresh = build_jc_site_cache(w, view, sites, ml_test::global_sites(), r);
    const UpPartials fresh_up = jc_up_pass(w, fresh, ml_test::global_sites());
    EXPECT_EQ(c.total, fresh.total) << step;
    EXPECT_EQ(c.post, fresh.post);
    EXPECT_EQ(c.rates, fresh.rates);
    EXPECT_EQ(u.pre, fresh_up.pre);
    ASSERT_EQ(u.up.size(), fresh_up.up.size());
    for (std::size_t i = 0; i < u.up.size(); ++i) ASSERT_EQ(u.up[i], fresh_up.up[i]) << step << " " << i;
    for (std::size_t v = 0; v < w.nodes.size(); ++v)
      for (std::size_t k = 0; k < sites.size(); ++k) {
        ASSERT_EQ(c.scale(v, k), fresh.scale(v, k)) << "node " << v << " site " << k;
        for (int st = 0; st < 4; ++st) ASSERT_EQ(c.at(v, k, st), fresh.at(v, k, st));
      }
    const auto cands = nni_candidates(w.nodes);
    // A deterministic pick that varies the candidate from step to step.
    const auto cd = cands[(step * 5 + 2) % cands.size()];
    // The move and the new lengths change the tree before the next in-place rebuild.
    nni_apply(w.nodes, cd, step % 2 ? cd.c_left : cd.c_right);
    w.nodes[cd.b].length *= 1.9;
    w.nodes[cd.c_left].length *= 0.6;
  }
}

TEST(JcEngine, RefreshedCacheEqualsAFreshOne) {
  // After moves and new lengths, recomputing the changed nodes and their ancestors gives the
  // cache a new build would give, to the bit; with site rates too.
  for (unsigned seed = 1; seed <= 5; ++seed) {
    MlTree t = random_tree(12 + seed, seed);
    Aln a = ml_test::simulate(t, 200, seed, {1.0}, true);
    const auto view = a.view();
    std::vector<std::size_t> sites;
    // Every column for even seeds, every second column for odd ones.
    for (std::size_t k = 0; k < view.cols; k += 1 + seed % 2) sites.push_back(k);
    std::vector<double> rates(view.cols);
    for (std::size_t k = 0; k < view.cols; ++k) rates[k] = 0.5 + 0.25 * static_cast<double>(k % 4);
    const std::vector<double>* with_rates = &rates;
    // Each seed runs once without rates and once with them.
    for (const std::vector<double>* r : {static_cast<const std::vector<double>*>(nullptr), with_rates}) {
      JcSiteCache c = build_jc_site_cache(t, view, sites, ml_test::global_sites(), r);
      MlTree u = t;
      for (std::size_t step = 0; step < 6; ++step) {
        const auto cands = nni_candidates(u.nodes);
        const auto cd = cands[(seed * 7 + step * 5) % cands.size()];
        nni_apply(u.nodes, cd, step % 2 ? cd.c_left : cd.c_right);
        u.nodes[cd.b].length *= 1.7;
        // Nodes whose partials changed: c, the holder, and b's new parent, whose child length was
        // just scaled. The result must match a fresh build bit for bit.
        refresh_jc_site_cache(c, u, {cd.c, cd.holder, *u.nodes[cd.b].parent}, ml_test::global_sites());
        const JcSiteCache fresh = build_jc_site_cache(u, view, sites, ml_test::global_sites(), r);
        EXPECT_EQ(c.total, fresh.total);
        EXPECT_EQ(c.post, fresh.post);
        for (std::size_t v = 0; v < u.nodes.size(); ++v)
          for (std::size_t k = 0; k < sites.size(); ++k) {
            ASSERT_EQ(c.scale(v, k), fresh.scale(v, k)) << "node " << v << " site " << k;
            for (int st = 0; st < 4; ++st) ASSERT_EQ(c.at(v, k, st), fresh.at(v, k, st));
          }
      }
    }
  }
}
