// SH-like supports: settings, site weights, replicate tables, RELL counting, winsorisation,
// against direct computations written here; supports of real trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/random.hpp"
#include "common/threads.hpp"
#include "ml_trees.hpp"
#include "stats/tree/ml/jc_engine.hpp"
#include "stats/tree/ml/shlike.hpp"

using namespace veskar::tree;
using namespace veskar::tree::ml;
using ml_test::Env;
using ml_test::expect_settings;
using ml_test::SettingCase;

namespace {

void expect_value_error(const std::function<void()>& f, const std::string& msg) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << msg;
  } catch (const veskar::BoundaryError& e) {
    EXPECT_EQ(e.kind(), veskar::ErrorKind::ValueError);
    EXPECT_EQ(e.message(), msg);
  }
}

}  // namespace

TEST(ShlikeSettings, DefaultsClampsAndRefusals) {
  const ShlikeConfig d = read_shlike_config(ml_test::env_now(), 1000, 1000);
  EXPECT_EQ(d.cache_mb, 2048u);
  EXPECT_EQ(d.cache_sites, 1000u);
  EXPECT_EQ(d.eps, 1e-300);
  EXPECT_FALSE(d.weighted);
  EXPECT_TRUE(d.opt_t);
  EXPECT_TRUE(d.site_rates);
  EXPECT_EQ(d.weight_power, 0.8);
  EXPECT_EQ(d.weight_uniform_mix, 0.15);
  EXPECT_TRUE(d.recheck);
  EXPECT_EQ(d.recheck_low, 0.2);
  EXPECT_EQ(d.recheck_high, 0.95);
  EXPECT_EQ(d.recheck_niter, 500u);
  EXPECT_TRUE(d.adaptive);
  EXPECT_EQ(d.min_mult, 0.5);
  EXPECT_EQ(d.max_mult, 1.35);
  EXPECT_EQ(d.pilot, 166u);
  EXPECT_EQ(d.min_reps, 250u);
  EXPECT_EQ(d.margin_k, 8.0);
  EXPECT_EQ(d.blend, 0.65);
  EXPECT_FALSE(d.winsor);
  EXPECT_FALSE(d.winsor_continuous);
  EXPECT_FALSE(d.winsor_lowconf_only);
  EXPECT_EQ(d.winsor_low, 0.01);
  EXPECT_EQ(d.winsor_high, 0.99);
  EXPECT_EQ(d.winsor_margin_lo, 0.005);
  EXPECT_EQ(d.winsor_margin_hi, 0.05);
  EXPECT_EQ(d.winsor_gamma, 1.0);
  EXPECT_EQ(d.winsor_margin_max, 0.005);
  EXPECT_TRUE(d.fasttree_formula);
  EXPECT_EQ(read_shlike_config(ml_test::env_now(), 100, 1).cache_sites, 100u);  // every site
  EXPECT_EQ(read_shlike_config(ml_test::env_now(), 5000, 1).cache_sites, 5000u);
  EXPECT_EQ(read_shlike_config(ml_test::env_now(), 100, 1).recheck_niter, 1u);
  const SettingCase<ShlikeConfig> cases[] = {
      {"VESKAR_ML_SHLIKE_CACHE_MB", "1", 16, ML_FIELD(cache_mb)},
      {"VESKAR_ML_SHLIKE_CACHE_SITES", "10", 64, ML_FIELD(cache_sites)},
      {"VESKAR_ML_SHLIKE_CACHE_SITES", "99999", 1000, ML_FIELD(cache_sites)},
      {"VESKAR_ML_SHLIKE_EPS", "1e-10", 1e-10, ML_FIELD(eps)},
      {"VESKAR_ML_SHLIKE_RECHECK_LOW", "-3", 0, ML_FIELD(recheck_low)},
      {"VESKAR_ML_SHLIKE_RECHECK_HIGH", "0.1", 0.2, ML_FIELD(recheck_high)},
      {"VESKAR_ML_SHLIKE_RECHECK_HIGH", "7", 1, ML_FIELD(recheck_high)},
      {"VESKAR_ML_SHLIKE_RECHECK_NITER", "0", 0, ML_FIELD(recheck_niter)},
      {"VESKAR_ML_SHLIKE_ADAPTIVE", "no", 0, ML_FIELD(adaptive)},
      {"VESKAR_ML_SHLIKE_ADAPTIVE_MIN_MULT", "0", 0.05, ML_FIELD(min_mult)},
      {"VESKAR_ML_SHLIKE_ADAPTIVE_MIN_MULT", "nan", 0.5, ML_FIELD(min_mult)},
      {"VESKAR_ML_SHLIKE_ADAPTIVE_MAX_MULT", "9", 4, ML_FIELD(max_mult)},
      {"VESKAR_ML_SHLIKE_ADAPTIVE_PILOT", "3", 8, ML_FIELD(pilot)},
      {"VESKAR_ML_SHLIKE_ADAPTIVE_PILOT", "5000", 1000, ML_FIELD(pilot)},
      {"VESKAR_ML_SHLIKE_ADAPTIVE_MARGIN_K", "-1", 0, ML_FIELD(margin_k)},
      {"VESKAR_ML_SHLIKE_ADAPTIVE_BLEND", "2", 1, ML_FIELD(blend)},
      {"VESKAR_ML_SHLIKE_WINSOR_MARGIN_LO", "-1", 0, ML_FIELD(winsor_margin_lo)},
      {"VESKAR_ML_SHLIKE_WINSOR_MARGIN_HI", "0.001", 0.005 + 1e-12, ML_FIELD(winsor_margin_hi)},
      {"VESKAR_ML_SHLIKE_WINSOR_GAMMA", "10", 4, ML_FIELD(winsor_gamma)},
      {"VESKAR_ML_SHLIKE_WINSOR_MARGIN_MAX", "-1", 0, ML_FIELD(winsor_margin_max)},
      {"VESKAR_ML_SHLIKE_FASTTREE_FORMULA", "on", 1, ML_FIELD(fasttree_formula)},
  };
  expect_settings(cases, [] { return read_shlike_config(ml_test::env_now(), 1000, 1000); });
  // A floor for site likelihoods that is not a positive finite number would make every term
  // NaN (or infinite) and every support 0: refused.
  const std::pair<const char*, const char*> refused[] = {
      {"0", "0"}, {"-1e-300", "-1e-300"}, {"nan", "NaN"}, {"inf", "inf"}, {"-inf", "-inf"}, {"-2.5E-3", "-0.0025"}};
  for (auto [bad, shown] : refused) {
    Env env{{"VESKAR_ML_SHLIKE_EPS", bad}};
    expect_value_error([] { read_shlike_config(ml_test::env_now(), 100, 10); },
                       std::string("VESKAR_ML_SHLIKE_EPS must be a positive finite number, got ") + shown);
  }
}

TEST(ShlikeSettings, ReplicateCountsAndCachedSites) {
  struct Case {
    std::uint64_t niter;
    bool adaptive;
    std::uint64_t pilot, min_reps, n_max;
  };
  for (const Case cs : {Case{31, false, 31, 8, 31}, Case{32, true, 12, 8, 43}, Case{600, true, 100, 150, 810},
                        Case{35, true, 12, 8, 47}, Case{36, true, 12, 9, 49}}) {
    const ShlikeConfig c = read_shlike_config(ml_test::env_now(), 500, cs.niter);
    const ReplicateCounts r = replicate_counts(c, cs.niter);
    EXPECT_EQ(r.adaptive, cs.adaptive) << cs.niter;
    EXPECT_EQ(r.pilot, cs.pilot) << cs.niter;
    EXPECT_EQ(c.min_reps, cs.min_reps) << cs.niter;
    EXPECT_EQ(r.n_max, cs.n_max) << cs.niter;
  }
  ShlikeConfig c = read_shlike_config(ml_test::env_now(), 5000, 10);
  EXPECT_EQ(shlike_cached_sites(c, 3999), 5000u);   // every site under 2 GiB
  EXPECT_EQ(shlike_cached_sites(c, 100000), 298u);  // 2048 MiB / (72 * 100000)
  c.cache_mb = 112, c.cache_sites = 2048;           // the former budget and cap
  EXPECT_EQ(shlike_cached_sites(c, 10000), 163u);   // 112 MiB / (72 * 10000)
  EXPECT_EQ(shlike_cached_sites(c, 3999), 407u);
  EXPECT_EQ(shlike_cached_sites(c, 100000), 64u);  // quotient 16, floor of 64
  EXPECT_EQ(shlike_cached_sites(c, 7), 2048u);
  c.cache_mb = SIZE_MAX;  // no wrap-around in the byte count
  EXPECT_EQ(shlike_cached_sites(c, 7), 2048u);
  // Draws per replicate: the cached sites unless set; a setting below 2 gives 1; never more
  // than the cached sites.
  EXPECT_EQ(shlike_draw_sites(c, 407), 407u);
  struct Draw {
    const char* value;
    std::size_t want;
  };
  for (const Draw d : {Draw{"0", 1}, Draw{"1", 1}, Draw{"2", 2}, Draw{"300", 300}, Draw{"5000", 407}, Draw{"-3", 407},
                       Draw{"x", 407}}) {
    Env env{{"VESKAR_ML_SHLIKE_DRAW_SITES", d.value}};
    EXPECT_EQ(shlike_draw_sites(read_shlike_config(ml_test::env_now(), 5000, 10), 407), d.want) << d.value;
  }
}

TEST(ShlikeWeights, SiteWeightsAndReshaping) {
  ml_test::Aln a{{"AAAAAA", "AACACA", "ACNAGC", "ACNATG", "AGNNNT"}};
  const auto view = a.view();  // columns: AAAAA, AACCG, ACNNN, AAAAN, ACGTN, AACGT
  const auto w = shlike_site_weights(view, {0, 1, 2, 3, 4, 5, 1});
  auto expect = [](double count, std::vector<double> f, double factor) {
    double h = 1.0;
    for (double x : f) h -= (x / count) * (x / count);
    return std::max(factor * std::max(count / 5.0, 0.05) * std::max(h, 0.0), 1e-8);
  };
  EXPECT_EQ(w[0], 1e-8);                               // one letter: no diversity
  EXPECT_DOUBLE_EQ(w[1], expect(5, {2, 2, 1}, 1.25));  // two letters twice: informative
  EXPECT_DOUBLE_EQ(w[2], expect(2, {1, 1}, 1.0));
  EXPECT_EQ(w[3], 1e-8);
  EXPECT_DOUBLE_EQ(w[4], expect(4, {1, 1, 1, 1}, 1.0));
  EXPECT_DOUBLE_EQ(w[5], expect(5, {2, 1, 1, 1}, 1.0));  // only one letter twice
  EXPECT_EQ(w[6], w[1]);
  ml_test::Aln one{{"U"}, {}};
  EXPECT_EQ(shlike_site_weights(one.view(), {0})[0], 1e-8);  // a single called cell

  std::vector<double> v{0.0, 1e-8, 0.5, 2.0};
  auto r = v;
  reshape_site_weights(r, 5.0, std::nan(""));  // power clamped to 2, no mix
  const double squared[] = {1e-24, 1e-16, 0.25, 4.0};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(r[i], squared[i]);
  r = v;
  reshape_site_weights(r, std::nan(""), 1.0);  // power 1, full mix: every weight the mean
  const double mean = (1e-12 + 1e-8 + 0.5 + 2.0) / 4;
  for (double x : r) EXPECT_DOUBLE_EQ(x, mean);
  r = v;
  reshape_site_weights(r, 0.8, 0.15);
  double mu = 0;
  std::vector<double> p;
  for (double x : v) p.push_back(std::pow(std::max(x, 1e-12), 0.8)), mu += p.back() / 4;
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_DOUBLE_EQ(r[i], 0.15 * mu + 0.85 * p[i]);
  std::vector<double> none;
  reshape_site_weights(none, 0.8, 0.15);
  EXPECT_TRUE(none.empty());
}

TEST(ShlikeReplicates, TablesFollowTheSeededStream) {
  // Uniform draws: R * D integers in [0, N) from the stream of the seed, in order.
  veskar::RandomStream rng(99);
  const auto pos = draw_replicate_sites(13, 4, 5, 99);
  ASSERT_EQ(pos.size(), 20u);
  for (auto x : pos) EXPECT_EQ(x, rng.uniform_int(0, 13));
  const ReplicateTable u = make_replicate_table(13, 4, 5, 99, nullptr, 4);
  EXPECT_EQ(u.pos, pos);
  // Weighted draws: x uniform below the total, the first cumulative sum above it; a zero weight
  // is never drawn unless it is the last site reached by the clamp.
  const std::vector<double> w{0.5, 0.0, 2.0, -1.0, std::nan(""), 1.5};
  const ReplicateTable t = make_replicate_table(6, 50, 3, 7, &w, 50);
  veskar::RandomStream r2(7);
  const double cum[] = {0.5, 0.5, 2.5, 2.5, 2.5, 4.0};
  for (auto x : t.pos) {
    const double draw = r2.uniform_real(0.0, 4.0);
    std::size_t i = 0;
    while (i < 6 && cum[i] <= draw) ++i;
    EXPECT_EQ(x, std::min<std::size_t>(i, 5));
    EXPECT_TRUE(x == 0 || x == 2 || x == 5);
  }
  // Unusable weights (all zero, wrong count): the uniform draws.
  const std::vector<double> zeros(6, 0.0), short_w(5, 1.0);
  EXPECT_EQ(make_replicate_table(6, 3, 4, 11, &zeros, 3).pos, draw_replicate_sites(6, 3, 4, 11));
  EXPECT_EQ(make_replicate_table(6, 3, 4, 11, &short_w, 3).pos, draw_replicate_sites(6, 3, 4, 11));
  // Sizes that overflow or cannot fit in memory are refused before anything is allocated.
  expect_value_error([] { make_replicate_table(100, SIZE_MAX / 2, 3, 1, nullptr, 7); },
                     "bootstrap_niter=7 is too large for SH-like supports: " + std::to_string(SIZE_MAX / 2) +
                         " replicates of 3 sites");
  expect_value_error([] { make_replicate_table(100, std::size_t{1} << 50, 100, 1, nullptr, 9); },
                     "bootstrap_niter=9 is too large for SH-like supports: " + std::to_string(std::size_t{1} << 50) +
                         " replicates of 100 sites");
}

TEST(ShlikeReplicates, RellCounting) {
  EdgeTerms t;
  t.ll0 = {-1.0, -2.0, -1.5, -3.0};
  t.d1 = {0.5, -0.5, 0.25, -0.25};
  t.d2 = {1.0, 0.0, -2.0, 0.5};
  ReplicateTable tab;
  tab.D = 2;
  // Replicates: {0,1}: d1 0, d2 1 -> counts (a tie counts); {1,1}: d1 -1 -> no; {2,3}: d1 0, d2 -1.5 -> no;
  // {0,2}: 0.75, -1 -> no; {3,0}: 0.25, 1.5 -> yes.
  tab.pos = {0, 1, 1, 1, 2, 3, 0, 2, 3, 0};
  tab.n_max = 5;
  EXPECT_EQ(rell_support_count(t, tab, 0, 5, false, 0), 2u);
  EXPECT_EQ(rell_support_count(t, tab, 1, 4, false, 10), 10u);
  EXPECT_EQ(rell_support_count(t, tab, 4, 5, false, 3), 4u);
  ReplicateTable empty;
  empty.n_max = 3;
  EXPECT_EQ(rell_support_count(t, empty, 0, 3, false, 0), 3u);  // no positions: every replicate counts
  // Margin test, against the formula: delta = min(S0 - S1, S0 - S2) against the spread of the
  // centred resampled sums of the three arrangements.
  auto ref = [&](const ReplicateTable& tb) {
    double S0 = 0, S1 = 0, S2 = 0;
    for (std::size_t i = 0; i < 4; ++i) S0 += t.ll0[i], S1 += t.ll0[i] - t.d1[i], S2 += t.ll0[i] - t.d2[i];
    const double delta = std::min(S0 - S1, S0 - S2);
    std::uint64_t c = 0;
    for (std::size_t r = 0; r < tb.n_max; ++r) {
      double v[3] = {-S0, -S1, -S2};
      for (std::size_t j = 0; j < tb.D; ++j) {
        const auto i = tb.pos[r * tb.D + j];
        v[0] += t.ll0[i], v[1] += t.ll0[i] - t.d1[i], v[2] += t.ll0[i] - t.d2[i];
      }
      std::sort(v, v + 3);
      c += delta > v[2] - v[1];
    }
    return c;
  };
  EXPECT_EQ(rell_support_count(t, tab, 0, 5, true, 0), ref(tab));
  ReplicateTable all;
  all.D = 4, all.n_max = 1, all.pos = {0, 1, 2, 3};  // every site once: centred sums all 0
  EXPECT_EQ(rell_support_count(t, all, 0, 1, true, 0), ref(all));
  // Site 1 drawn twice: centred sums 0, 1, 2, a spread of 1 between the two largest, so the
  // replicate counts only when delta exceeds 1.
  EdgeTerms m;
  m.ll0 = {0.0, 0.0};
  m.d1 = {1.0, 0.0};
  m.d2 = {2.0, 0.0};  // delta = min(1, 2) = 1: not above the spread
  ReplicateTable one;
  one.D = 2, one.n_max = 1, one.pos = {1, 1};
  EXPECT_EQ(rell_support_count(m, one, 0, 1, true, 0), 0u);
  m.d1 = {2.0, 0.0};
  m.d2 = {2.5, 0.0};  // delta 2, sums 0, 2, 2.5: spread 0.5
  EXPECT_EQ(rell_support_count(m, one, 0, 1, true, 0), 1u);
}

TEST(ShlikeReplicates, Winsorisation) {
  auto ref = [](std::vector<double> v, double low, double high) {
    const std::size_t L = v.size();
    if (L <= 7) return v;
    const double lo = std::isfinite(low) ? std::clamp(low, 0.0, 0.49) : 0.0;
    const double hi = std::isfinite(high) ? std::clamp(high, 0.51, 1.0) : 1.0;
    if (lo <= 0 && hi >= 1) return v;
    auto s = v;
    std::sort(s.begin(), s.end());
    const std::size_t ilo = std::min<std::size_t>(static_cast<std::size_t>(std::floor(lo * (L - 1))), L - 1);
    const std::size_t ihi =
        std::max(std::min<std::size_t>(static_cast<std::size_t>(std::ceil(hi * (L - 1))), L - 1), ilo);
    for (double& x : v) x = std::min(std::max(x, s[ilo]), s[ihi]);
    return v;
  };
  std::vector<double> seven{5, -3, 2, 9, 0, 1, -8};
  auto w = seven;
  winsorize_tails(w, 0.2, 0.8);
  EXPECT_EQ(w, seven);  // 7 values or fewer stay
  std::vector<double> v101;
  for (int i = 0; i < 101; ++i) v101.push_back(std::sin(i * 1.7) * (i % 13));
  auto sorted = v101;
  std::sort(sorted.begin(), sorted.end());
  w = v101;
  winsorize_tails(w, 0.01, 0.99);
  for (std::size_t i = 0; i < 101; ++i) EXPECT_EQ(w[i], std::min(std::max(v101[i], sorted[1]), sorted[99]));
  struct Case {
    double low, high;
  };
  for (const Case cs : {Case{0.0, 1.0}, Case{-1, 2}, Case{0.3, 0.6}, Case{0.6, 0.2}, Case{std::nan(""), 0.9},
                        Case{0.1, std::nan("")}, Case{0.49, 0.51}, Case{1e-9, 1.0}}) {
    for (std::size_t L : {8u, 9u, 50u}) {
      std::vector<double> v(v101.begin(), v101.begin() + static_cast<std::ptrdiff_t>(L));
      auto got = v;
      winsorize_tails(got, cs.low, cs.high);
      EXPECT_EQ(got, ref(v, cs.low, cs.high)) << cs.low << " " << cs.high << " L " << L;
    }
  }
}

// Edges are counted a few thousand replicates at a time, in batches of edges, with an interrupt
// check between the steps. One edge alone takes all its replicates in one step; the same edge
// among the others takes several, its adaptive total fixed in one of them: the supports must
// be the same, and the check runs at every step.
TEST(ShlikeSupport, CountingInStepsGivesTheOneStepSupports) {
  MlTree t = ml_test::random_tree(70, 5);
  ml_test::Aln a = ml_test::simulate(t, 300, 5, {0.5, 1.0, 2.0}, true);
  const auto view = a.view();
  std::vector<std::size_t> sites(300);
  for (std::size_t i = 0; i < sites.size(); ++i) sites[i] = i;
  const JcSiteCache cache = build_jc_site_cache(t, view, sites, ml_test::global_sites());
  const UpPartials up = jc_up_pass(t, cache, ml_test::global_sites());
  const auto targets = shlike_target_edges(t);
  ASSERT_GT(targets.size(), 64u);
  const std::vector<double> w = shlike_site_weights(view, sites);
  struct Case {
    const char *adaptive, *formula;
  };
  for (const Case c : {Case{"1", "0"}, Case{"0", "1"}}) {
    Env env({{"VESKAR_ML_SHLIKE_ADAPTIVE", c.adaptive}, {"VESKAR_ML_SHLIKE_FASTTREE_FORMULA", c.formula}});
    const std::uint64_t niter = 3000;
    const ShlikeConfig cfg = read_shlike_config(ml_test::env_now(), 300, niter);
    const veskar::Pool pool(veskar::PoolPolicy::per_call(3));
    std::size_t checks = 0;
    const auto all = shlike_replicate_supports(t, cache, up, targets, niter, 300, 17, &w, cfg, pool,
                                               {.interrupt = [&] { ++checks; }});
    // 64 edges x 300 sites: steps of 1,747 replicates. A check after the draw, then at least
    // two in each of the two batches of edges.
    EXPECT_GE(checks, 5u);
    // Edges alone, from both batches.
    const std::map<std::size_t, double> by_node(all.begin(), all.end());
    std::size_t compared = 0;
    for (std::size_t i = 0; i < targets.size(); i += 7) {
      const auto alone = shlike_replicate_supports(t, cache, up, {targets[i]}, niter, 300, 17, &w, cfg,
                                                   veskar::Pool(veskar::PoolPolicy::serial()), {});
      ASSERT_EQ(alone.size(), by_node.count(targets[i]));
      for (const auto& [node, s] : alone)
        EXPECT_EQ(s, by_node.at(node)) << "edge " << node << " adaptive " << c.adaptive;
      compared += alone.size();
    }
    EXPECT_GE(compared, 9u);
    std::set<double> distinct;
    for (const auto& p : all) distinct.insert(p.second);
    EXPECT_GT(distinct.size(), 3u);  // not one value throughout
  }
}

TEST(ShlikeSupport, RealTreesWorkerCountAndRootEdge) {
  for (unsigned seed : {1u, 2u, 3u}) {
    MlTree t = ml_test::random_tree(9 + seed, seed);
    ml_test::Aln a = ml_test::simulate(t, 300, seed, {0.5, 1.0, 2.0}, true);
    const auto view = a.view();
    const auto base = shlike_support(t, view, ml_test::one_worker(), ml_test::settings_for(view), 64, {});
    EXPECT_EQ(shlike_support(t, view, ml_pools(veskar::PoolPolicy::per_call(4)), ml_test::settings_for(view), 64, {}),
              base);
    const auto& root = t.nodes[t.root];
    for (std::size_t v = 0; v < t.nodes.size(); ++v) {
      const auto& nd = t.nodes[v];
      const bool edge = nd.parent && nd.internal();
      const bool leafs_edge = nd.parent == t.root && !t.nodes[*root.left == v ? *root.right : *root.left].internal();
      EXPECT_EQ(base[v].has_value(), edge && !leafs_edge) << v;
      if (base[v]) {
        EXPECT_TRUE(*base[v] >= 0.0 && *base[v] <= 1.0);
      }
    }
    // The root's two internal children are one edge: one support.
    if (t.nodes[*root.left].internal() && t.nodes[*root.right].internal()) {
      EXPECT_EQ(base[*root.left], base[*root.right]);
    }
    // Interruption: the first check (after the replicate table is drawn) stops the run.
    int calls = 0;
    EXPECT_THROW(shlike_support(t, view, ml_test::one_worker(), ml_test::settings_for(view), 64,
                                {.interrupt =
                                     [&] {
                                       if (++calls == 1) throw std::runtime_error("stop");
                                     }}),
                 std::runtime_error);
    EXPECT_EQ(calls, 1);
  }
  ml_test::Aln a{{"AC", "AG", "CC", "GT", "AA"}};
  expect_value_error(
      [&] {
        shlike_support(ml_test::five_leaf_tree(), AlignmentView{nullptr, 5, 0, 0, 1}, ml_test::one_worker(),
                       ml_test::settings_for(AlignmentView{nullptr, 5, 0, 0, 1}), 5, {});
      },
      "cannot compute SH-like support on empty alignment");
  EXPECT_TRUE(
      shlike_support(MlTree{}, a.view(), ml_test::one_worker(), ml_test::settings_for(a.view()), 5, {}).empty());
}
