// The compatibility search: its settings, CAT rate categories, edge selection, rounds that
// keep tree and likelihood consistent, local fits under site rates, the ambiguity clean-up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/threads.hpp"
#include "ml_trees.hpp"
#include "stats/tree/ml/cat_rates.hpp"
#include "stats/tree/ml/compat.hpp"
#include "stats/tree/ml/edge_select.hpp"
#include "stats/tree/ml/jc_engine.hpp"
#include "stats/tree/ml/local_blen.hpp"
#include "stats/tree/ml/nni.hpp"

using namespace veskar::tree;
using namespace veskar::tree::ml;
using ml_test::Env;
using ml_test::expect_settings;
using ml_test::SettingCase;

namespace {

// This quiet NaN is used as a prior for empty counts, which must give the same equal weights as a
// prior of 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// read_compat_config takes the environment plus the taxon and site counts. The settings table
// below reads at 100 taxa and 1000 sites, the same sizes as the default block, so its fallbacks
// are these defaults.
TEST(CompatSettings, DefaultsAndClamps) {
  {
    const CompatConfig c = read_compat_config(ml_test::env_now(), 100, 1000);
    // 100 taxa give 14 rounds. Every row of the table below fits 2·ceil(log2 taxa) rounds, with at
    // least 2: 100 taxa gives ceil(6.64) = 7, so 14, and 1 taxon gives 2.
    EXPECT_EQ(c.nni_rounds, 14u);
    EXPECT_EQ(c.me_rounds, 0u);
    EXPECT_EQ(c.min_improve, 0.1);
    EXPECT_EQ(c.final_newton_passes, 16u);
    EXPECT_EQ(c.final_newton_tol, 0.01);
    EXPECT_EQ(c.final_newton_rel_tol, 1e-6);
    EXPECT_EQ(c.local_blen_passes, 1u);
    EXPECT_TRUE(c.local_blen_reuse);
    EXPECT_TRUE(c.opt_t);
    EXPECT_EQ(c.eps, 1e-300);
    EXPECT_EQ(c.quartet_delta_min, 0.0);
    EXPECT_EQ(c.quartet_sites, 1000u);  // every site: 2^18 / 100 taxa is above 1,000
    EXPECT_EQ(c.uniform_rounds, 1u);
    EXPECT_FALSE(c.strict_recheck);
    EXPECT_EQ(c.audit_every, 0u);
    EXPECT_EQ(c.audit_tol, 0.05);
    EXPECT_EQ(c.round_drop_tol, 0.0);
    EXPECT_EQ(c.batch, 8u);
    EXPECT_EQ(c.passes_per_round, 1u);
    EXPECT_EQ(c.edge_budget, 0u);
    EXPECT_EQ(c.fullscan_rounds, 0u);
    EXPECT_EQ(c.me_delta_min, 0.0001);
    EXPECT_EQ(c.me_batch, 4u);
    EXPECT_EQ(c.me_passes_per_round, 1u);
    EXPECT_EQ(c.me_local_blen_passes, 0u);
    EXPECT_EQ(c.me_edge_budget, 0u);
    // In the table below, me_sites and spr_sites drop to the site count when there are fewer sites
    // than 768 and 512, so 500 sites gives 500 for both.
    EXPECT_EQ(c.me_sites, 768u);
    EXPECT_EQ(c.spr_rounds, 0u);
    EXPECT_EQ(c.spr_len, 2u);
    EXPECT_EQ(c.spr_chains_per_round, 2u);
    EXPECT_EQ(c.spr_delta_min, 0.0001);
    EXPECT_EQ(c.spr_sites, 512u);
    EXPECT_TRUE(c.spr_lowconf_only);
    EXPECT_EQ(c.spr_lowconf_gap_q, 0.35);
    EXPECT_EQ(c.spr_lowconf_gap_cap, 0.015);
    EXPECT_EQ(c.spr_lowconf_delta_min, 0.0005);
    EXPECT_FALSE(c.spr_lowconf_fallback);
    EXPECT_EQ(c.spr_lowconf_edge_frac, 0.35);
    EXPECT_EQ(c.spr_lowconf_edge_min, 48u);
    EXPECT_EQ(c.edge_select, EdgeSelect::ShortestFirst);
    EXPECT_EQ(c.ml_spr_rounds, 2u);
    EXPECT_EQ(c.ml_spr_radius, 3u);
    EXPECT_EQ(c.ml_spr_fitted, 2u);
    EXPECT_EQ(c.ml_spr_nni_rounds, 2u);
    EXPECT_EQ(c.ml_spr_min_gain, 0.1);
    EXPECT_EQ(c.ml_spr_fit_margin, 3.0);
  }
  // Defaults that depend on the alignment. Every edge is tested at every size; the batch lets
  // the rounds reach all n - 3 internal edges: max(8, ceil((n - 3) / rounds)). The quartet
  // sample is min(max(sites, 256), 2048) sites, or 2^18 / taxa when that is more (all the sites
  // at most).
  struct Dims {
    std::size_t taxa, sites, rounds, batch, quartet, me, spr;
  };
  // Worked rows. 1000 taxa with 20 rounds give ceil(997 / 20) = 50. 131 taxa with 16 rounds give
  // 128 / 16 = 8, while 132 taxa give ceil(129 / 16) = 9. 8 taxa with 127026 sites take 2^18 / 8 =
  // 32768 quartet sites. 512 taxa with 5000 sites keep 2048, because 2^18 / 512 = 512 is smaller.
  for (const Dims d :
       {Dims{1000, 1000, 20, 50, 1000, 768, 512}, Dims{3, 20, 4, 8, 20, 20, 20}, Dims{1, 100, 2, 8, 100, 100, 100},
        Dims{512, 5000, 18, 29, 2048, 768, 512}, Dims{513, 200, 20, 26, 200, 200, 200},
        Dims{130, 500, 16, 8, 500, 500, 500}, Dims{131, 500, 16, 8, 500, 500, 500},
        Dims{132, 500, 16, 9, 500, 500, 500}, Dims{2000, 1000, 22, 91, 1000, 768, 512},
        Dims{5000, 1000, 26, 193, 1000, 768, 512}, Dims{8, 127026, 6, 8, 32768, 768, 512},
        Dims{4096, 100000, 24, 171, 2048, 768, 512}, Dims{47, 3179, 12, 8, 3179, 768, 512}}) {
    const CompatConfig c = read_compat_config(ml_test::env_now(), d.taxa, d.sites);
    EXPECT_EQ(c.nni_rounds, d.rounds) << d.taxa;
    EXPECT_EQ(c.batch, d.batch) << d.taxa;
    // By default there is no edge budget at any size, for the NNI, ME and SPR phases alike.
    EXPECT_EQ(c.edge_budget, 0u) << d.taxa;
    EXPECT_EQ(c.me_edge_budget, 0u);
    EXPECT_EQ(c.spr_edge_budget, 0u);
    EXPECT_EQ(c.quartet_sites, d.quartet) << d.sites;
    EXPECT_EQ(c.me_sites, d.me) << d.sites;
    EXPECT_EQ(c.spr_sites, d.spr) << d.sites;
  }
  // Settings as text: (variable, value, what the search uses).
  const std::size_t cap = compat_loop_cap(100);
  // Worked cases. NNI rounds "0" reads as 1, and "-3" leaves the default 14. Quartet sites are
  // held within [32, sites], so "10" gives 32 and "2048" gives 1000. With 100 taxa there are 97
  // internal edges, so 5 rounds set the batch to ceil(97 / 5) = 20. MIN_IMPROVE "nan" keeps 0.1
  // and a negative value gives 0. EDGE_BUDGET also sets the ME and SPR budgets.
  const SettingCase<CompatConfig> cases[] = {
      {"VESKAR_ML_COMPAT_NNI_ROUNDS", "0", 1, ML_FIELD(nni_rounds)},
      {"VESKAR_ML_COMPAT_NNI_ROUNDS", " +7 ", 7, ML_FIELD(nni_rounds)},
      {"VESKAR_ML_COMPAT_NNI_ROUNDS", "-3", 14, ML_FIELD(nni_rounds)},
      {"VESKAR_ML_COMPAT_NNI_ROUNDS", "18446744073709551615", static_cast<double>(cap), ML_FIELD(nni_rounds)},
      {"VESKAR_ML_COMPAT_ME_ROUNDS", "99999999999", static_cast<double>(cap), ML_FIELD(me_rounds)},
      {"VESKAR_ML_COMPAT_UNIFORM_ROUNDS", "0", 0, ML_FIELD(uniform_rounds)},
      {"VESKAR_ML_COMPAT_QUARTET_SITES", "2048", 1000, ML_FIELD(quartet_sites)},
      {"VESKAR_ML_COMPAT_PASSES_PER_ROUND", "0", 1, ML_FIELD(passes_per_round)},
      {"VESKAR_ML_COMPAT_PASSES_PER_ROUND", "1e3", 1, ML_FIELD(passes_per_round)},
      {"VESKAR_ML_COMPAT_PASSES_PER_ROUND", "18446744073709551615", static_cast<double>(cap),
       ML_FIELD(passes_per_round)},
      {"VESKAR_ML_COMPAT_ME_PASSES_PER_ROUND", "0", 1, ML_FIELD(me_passes_per_round)},
      {"VESKAR_ML_COMPAT_SPR_ROUNDS", "123456789", static_cast<double>(cap), ML_FIELD(spr_rounds)},
      {"VESKAR_ML_COMPAT_SPR_CHAINS_PER_ROUND", "123456789", static_cast<double>(cap), ML_FIELD(spr_chains_per_round)},
      {"VESKAR_ML_COMPAT_LOCAL_BLEN_PASSES", "0", 0, ML_FIELD(local_blen_passes)},
      {"VESKAR_ML_COMPAT_LOCAL_BLEN_PASSES", "18446744073709551615", static_cast<double>(cap),
       ML_FIELD(local_blen_passes)},
      {"VESKAR_ML_COMPAT_MIN_IMPROVE", "-1", 0, ML_FIELD(min_improve)},
      {"VESKAR_ML_COMPAT_MIN_IMPROVE", "nan", 0.1, ML_FIELD(min_improve)},
      {"VESKAR_ML_COMPAT_MIN_IMPROVE", "2.5", 2.5, ML_FIELD(min_improve)},
      {"VESKAR_ML_COMPAT_FINAL_NEWTON_REL_TOL", "-1", 0, ML_FIELD(final_newton_rel_tol)},
      {"VESKAR_ML_COMPAT_FINAL_NEWTON_REL_TOL", "nan", 1e-6, ML_FIELD(final_newton_rel_tol)},
      {"VESKAR_ML_COMPAT_FINAL_NEWTON_REL_TOL", "0", 0, ML_FIELD(final_newton_rel_tol)},
      {"VESKAR_ML_COMPAT_EPS", "0", 1e-300, ML_FIELD(eps)},
      {"VESKAR_ML_COMPAT_EPS", "1e-5", 1e-5, ML_FIELD(eps)},
      {"VESKAR_ML_COMPAT_QUARTET_DELTA_MIN", "-0.5", 0, ML_FIELD(quartet_delta_min)},
      {"VESKAR_ML_COMPAT_QUARTET_DELTA_MIN", "0.01", 0.01, ML_FIELD(quartet_delta_min)},
      {"VESKAR_ML_COMPAT_QUARTET_SITES", "10", 32, ML_FIELD(quartet_sites)},
      {"VESKAR_ML_COMPAT_QUARTET_SITES", "5000", 1000, ML_FIELD(quartet_sites)},
      {"VESKAR_ML_COMPAT_ME_SITES", "0", 32, ML_FIELD(me_sites)},
      {"VESKAR_ML_COMPAT_SPR_SITES", "33", 33, ML_FIELD(spr_sites)},
      {"VESKAR_ML_COMPAT_BATCH", "0", 1, ML_FIELD(batch)},
      {"VESKAR_ML_COMPAT_BATCH", "1", 1, ML_FIELD(batch)},
      {"VESKAR_ML_COMPAT_BATCH", "8", 8, ML_FIELD(batch)},
      {"VESKAR_ML_COMPAT_NNI_ROUNDS", "1", 97, ML_FIELD(batch)},  // one round reaches all 97 edges
      {"VESKAR_ML_COMPAT_NNI_ROUNDS", "0", 97, ML_FIELD(batch)},
      {"VESKAR_ML_COMPAT_NNI_ROUNDS", "5", 20, ML_FIELD(batch)},
      {"VESKAR_ML_COMPAT_EDGE_BUDGET", "512", 512, ML_FIELD(edge_budget)},
      {"VESKAR_ML_COMPAT_ME_BATCH", "0", 1, ML_FIELD(me_batch)},
      {"VESKAR_ML_COMPAT_SPR_LEN", "0", 1, ML_FIELD(spr_len)},
      {"VESKAR_ML_COMPAT_AUDIT_TOL", "-1", 0, ML_FIELD(audit_tol)},
      {"VESKAR_ML_COMPAT_ROUND_DROP_TOL", "-1", 0, ML_FIELD(round_drop_tol)},
      {"VESKAR_ML_COMPAT_SPR_ROUND_DROP_TOL", "nan", 0, ML_FIELD(spr_round_drop_tol)},
      {"VESKAR_ML_COMPAT_SPR_LOWCONF_GAP_Q", "2", 1, ML_FIELD(spr_lowconf_gap_q)},
      {"VESKAR_ML_COMPAT_SPR_LOWCONF_GAP_Q", "-1", 0, ML_FIELD(spr_lowconf_gap_q)},
      {"VESKAR_ML_COMPAT_SPR_LOWCONF_GAP_CAP", "-1", 0, ML_FIELD(spr_lowconf_gap_cap)},
      {"VESKAR_ML_COMPAT_SPR_LOWCONF_EDGE_FRAC", "0", 0.01, ML_FIELD(spr_lowconf_edge_frac)},
      {"VESKAR_ML_COMPAT_SPR_LOWCONF_EDGE_FRAC", "7", 1, ML_FIELD(spr_lowconf_edge_frac)},
      {"VESKAR_ML_COMPAT_SPR_LOWCONF_EDGE_FRAC", "nan", 0.35, ML_FIELD(spr_lowconf_edge_frac)},
      {"VESKAR_ML_COMPAT_SPR_DELTA_MIN", "0.001", 0.004, ML_FIELD(spr_lowconf_delta_min)},
      {"VESKAR_ML_COMPAT_EDGE_BUDGET", "7", 7, ML_FIELD(me_edge_budget)},
      {"VESKAR_ML_COMPAT_EDGE_BUDGET", "7", 7, ML_FIELD(spr_edge_budget)},
      {"VESKAR_ML_COMPAT_STRICT_RECHECK", "YES", 1, ML_FIELD(strict_recheck)},
      {"VESKAR_ML_COMPAT_OPT_T", "2", 0, ML_FIELD(opt_t)},
      {"VESKAR_ML_COMPAT_ML_SPR_ROUNDS", "0", 0, ML_FIELD(ml_spr_rounds)},
      {"VESKAR_ML_COMPAT_ML_SPR_ROUNDS", "18446744073709551615", static_cast<double>(cap), ML_FIELD(ml_spr_rounds)},
      {"VESKAR_ML_COMPAT_ML_SPR_RADIUS", "0", 1, ML_FIELD(ml_spr_radius)},
      {"VESKAR_ML_COMPAT_ML_SPR_RADIUS", "1000", 16, ML_FIELD(ml_spr_radius)},
      {"VESKAR_ML_COMPAT_ML_SPR_FITTED", "0", 1, ML_FIELD(ml_spr_fitted)},
      {"VESKAR_ML_COMPAT_ML_SPR_NNI_ROUNDS", "0", 0, ML_FIELD(ml_spr_nni_rounds)},
      {"VESKAR_ML_COMPAT_ML_SPR_MIN_GAIN", "nan", 0.1, ML_FIELD(ml_spr_min_gain)},
      {"VESKAR_ML_COMPAT_ML_SPR_FIT_MARGIN", "-2", 0, ML_FIELD(ml_spr_fit_margin)},
  };
  // The reader is called again for each case at 100 taxa and 1000 sites, so a case that expects a
  // default, such as "-3" giving 14, compares against the first block's values.
  expect_settings(cases, [] { return read_compat_config(ml_test::env_now(), 100, 1000); });
}

// parse_edge_select trims spaces and tabs and ignores case, and with no text it gives
// ShortestFirst. "RoundRobin" and "rr" mean Sweep, but "round robin" with a space gives Hybrid.
TEST(CompatSettings, EdgeSelectWords) {
  EXPECT_EQ(parse_edge_select(std::nullopt), EdgeSelect::ShortestFirst);
  struct Case {
    const char* text;
    EdgeSelect want;
  };
  for (const Case cs : {Case{"short", EdgeSelect::ShortestFirst},
                        {"Shortest", EdgeSelect::ShortestFirst},
                        {" blen\t", EdgeSelect::ShortestFirst},
                        {"sweep", EdgeSelect::Sweep},
                        {"WINDOW", EdgeSelect::Sweep},
                        {"rr", EdgeSelect::Sweep},
                        {" RoundRobin ", EdgeSelect::Sweep},
                        {"", EdgeSelect::Hybrid},
                        {"hybrid", EdgeSelect::Hybrid},
                        {"round robin", EdgeSelect::Hybrid},
                        {"\xff", EdgeSelect::ShortestFirst}})
    EXPECT_EQ(parse_edge_select(cs.text), cs.want) << "'" << cs.text << "'";
  // read_compat_config reads edge_select from VESKAR_ML_COMPAT_EDGE_SELECT using the same words,
  // so "rr" turns the default ShortestFirst into Sweep.
  Env env{{"VESKAR_ML_COMPAT_EDGE_SELECT", "rr"}};
  EXPECT_EQ(read_compat_config(ml_test::env_now(), 10, 10).edge_select, EdgeSelect::Sweep);
}

namespace {

// n candidates whose edge lengths are given; c = 100 + i keeps them apart.
std::pair<MlTree, std::vector<NniCandidate>> candidates_with_lengths(const std::vector<double>& lengths) {
  // Only nodes[100 + i].length is set. Candidate i names that node in its c field, so at most 100
  // lengths fit in the 200 nodes.
  MlTree t;
  t.nodes.resize(200);
  std::vector<NniCandidate> c;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    t.nodes[100 + i].length = lengths[i];
    c.push_back({1, 100 + i, 2, 3, 4, 1, 1});
  }
  return {t, c};
}

// Undoes the 100 + i offset, giving the list positions of the chosen candidates in the order they
// were returned.
std::vector<std::size_t> ids(const std::vector<NniCandidate>& c) {
  std::vector<std::size_t> out;
  for (const auto& x : c) out.push_back(x.c - 100);
  return out;
}

}  // namespace

TEST(EdgeSelection, StrategiesAndCursor) {
  using V = std::vector<std::size_t>;
  auto [t, c] = candidates_with_lengths({0.5, 0.1, 0.9, 0.3, 0.7, 0.2, 0.8, 0.05, 0.6, 0.4});
  std::size_t cursor = 7;
  // Window slot i is (cursor + floor(i·n / budget)) mod n, and the cursor then moves by floor(n /
  // budget). With n = 10, budget 4 and cursor 7 the offsets are 0, 2, 5 and 7, giving 7, 9, 2, 4
  // and cursor 9.
  EXPECT_EQ(ids(sweep_edge_window(c, 4, cursor)), (V{7, 9, 2, 4}));
  EXPECT_EQ(cursor, 9u);
  // From cursor 9 the slots are 9, 11 → 1, 14 → 4 and 16 → 6, and the cursor moves to 9 + 2 = 11 →
  // 1.
  EXPECT_EQ(ids(sweep_edge_window(c, 4, cursor)), (V{9, 1, 4, 6}));
  EXPECT_EQ(cursor, 1u);
  cursor = 23;  // reduced modulo the list length
  // 23 mod 10 = 3 with budget 3 gives slots 3, 3 + 3 = 6 and 3 + 6 = 9, and the cursor moves to 3
  // + floor(10 / 3) = 6.
  EXPECT_EQ(ids(sweep_edge_window(c, 3, cursor)), (V{3, 6, 9}));
  EXPECT_EQ(cursor, 6u);
  // A window position already taken moves to the next free one (7 of 8: positions 0,1,2,3,5,6,7,8).
  auto [t8, c8] = candidates_with_lengths(std::vector<double>(8, 1.0));
  cursor = 0;
  // For eight candidates and budget 7, floor(i·8 / 7) equals i for i = 0..6, so the slots are 0 to
  // 6 and the cursor moves by floor(8 / 7) = 1.
  EXPECT_EQ(ids(sweep_edge_window(c8, 7, cursor)), (V{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(cursor, 1u);
  // Budget 0 or at least the count: every candidate in order, cursor untouched.
  for (auto s : {EdgeSelect::ShortestFirst, EdgeSelect::Sweep, EdgeSelect::Hybrid}) {
    cursor = 5;
    // A budget of 0, or one as large as the list (10), returns all candidates in list order under
    // each strategy and leaves the cursor unchanged.
    EXPECT_EQ(ids(compat_select_edges(t, c, 0, cursor, s)), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(ids(compat_select_edges(t, c, 10, cursor, s)), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(cursor, 5u);
  }
  cursor = 5;
  // The three shortest edges are 0.05 (7), 0.1 (1) and 0.2 (5), and the cursor is not used.
  EXPECT_EQ(ids(compat_select_edges(t, c, 3, cursor, EdgeSelect::ShortestFirst)), (V{7, 1, 5}));
  EXPECT_EQ(cursor, 5u);
  // Hybrid, budget 2: one by the sweep (from cursor 5), one by shortest edge.
  cursor = 5;
  EXPECT_EQ(ids(compat_select_edges(t, c, 2, cursor, EdgeSelect::Hybrid)), (V{5, 7}));
  EXPECT_EQ(cursor, 5u);  // (start + floor(10 / 1)) mod 10
  // Hybrid, budget 8: six by the sweep, then the shortest ones not already taken.
  cursor = 0;
  // Six sweep slots from 0 with step 10/6 ≈ 1.67 give 0, 1, 3, 5, 6, 8, and the cursor moves by
  // floor(10 / 6) = 1. The other two go to the shortest edges not yet taken: 7 (0.05), then,
  // skipping 1, 5 and 3, edge 9 (0.4).
  EXPECT_EQ(ids(compat_select_edges(t, c, 8, cursor, EdgeSelect::Hybrid)), (V{0, 1, 3, 5, 6, 8, 7, 9}));
  EXPECT_EQ(cursor, 1u);
}

// CAT reader limits: ncat within [2, 255], update sites at least 32, tau within [0.1, 10] with NaN
// giving 1, keep_pmin within [0, 1] and prior weight at most 8. Min rate stays within [1e-6, 10].
// Max rate is at most 1e6 and at least min rate + 1e-6, so "0" gives 0.05 + 1e-6.
TEST(CatRates, SettingsTable) {
  const SettingCase<CatConfig> cases[] = {
      {"VESKAR_ML_COMPAT_CAT", "off", 0, ML_FIELD(enabled)},
      {"VESKAR_ML_COMPAT_CAT_NCAT", "0", 2, ML_FIELD(ncat)},
      {"VESKAR_ML_COMPAT_CAT_NCAT", "1", 2, ML_FIELD(ncat)},
      {"VESKAR_ML_COMPAT_CAT_NCAT", "2", 2, ML_FIELD(ncat)},
      {"VESKAR_ML_COMPAT_CAT_NCAT", "1000", 255, ML_FIELD(ncat)},
      {"VESKAR_ML_COMPAT_CAT_UPDATE_EVERY", "0", 0, ML_FIELD(update_every)},
      {"VESKAR_ML_COMPAT_CAT_UPDATE_SITES", "10", 32, ML_FIELD(update_sites)},
      {"VESKAR_ML_COMPAT_CAT_CLOSING_ROUND", "0", 0, ML_FIELD(closing_round)},
      {"VESKAR_ML_COMPAT_CAT_POST_TAU", "100", 10, ML_FIELD(tau)},
      {"VESKAR_ML_COMPAT_CAT_POST_TAU", "0", 0.1, ML_FIELD(tau)},
      {"VESKAR_ML_COMPAT_CAT_POST_TAU", "nan", 1, ML_FIELD(tau)},
      {"VESKAR_ML_COMPAT_CAT_KEEP_PMIN", "2", 1, ML_FIELD(keep_pmin)},
      {"VESKAR_ML_COMPAT_CAT_KEEP_PMIN", "-1", 0, ML_FIELD(keep_pmin)},
      {"VESKAR_ML_COMPAT_CAT_SOFT_RATE", "yes", 1, ML_FIELD(soft_rate)},
      {"VESKAR_ML_COMPAT_CAT_PRIOR_WEIGHT", "9", 8, ML_FIELD(prior_weight)},
      {"VESKAR_ML_COMPAT_CAT_PRIOR_ALPHA", "-1", 0, ML_FIELD(prior_alpha)},
      {"VESKAR_ML_COMPAT_CAT_MIN_RATE", "50", 10, ML_FIELD(min_rate)},
      {"VESKAR_ML_COMPAT_CAT_MIN_RATE", "0", 1e-6, ML_FIELD(min_rate)},
      {"VESKAR_ML_COMPAT_CAT_MAX_RATE", "1e9", 1e6, ML_FIELD(max_rate)},
      {"VESKAR_ML_COMPAT_CAT_MAX_RATE", "0", 0.05 + 1e-6, ML_FIELD(max_rate)},
  };
  // With 1000 sites the defaults are 20 categories, reassigned every round.
  const CatConfig d = read_cat_config(ml_test::env_now(), 1000);
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.ncat, 20u);
  EXPECT_EQ(d.update_every, 1u);
  // Every site up to 512 sites; above, half of them, at most 2,048, and a closing round of all.
  EXPECT_EQ(d.update_sites, 500u);
  EXPECT_TRUE(d.closing_round);
  for (std::size_t n : {40, 512}) EXPECT_EQ(read_cat_config(ml_test::env_now(), n).update_sites, n);
  // 513 is above 512, so half is taken, rounded up: ceil(513 / 2) = 257. 4096 / 2 = 2048 reaches
  // the cap, and half of 127026 is cut down to it.
  EXPECT_EQ(read_cat_config(ml_test::env_now(), 513).update_sites, 257u);
  EXPECT_EQ(read_cat_config(ml_test::env_now(), 4096).update_sites, 2048u);
  EXPECT_EQ(read_cat_config(ml_test::env_now(), 127026).update_sites, 2048u);
  EXPECT_EQ(d.tau, 1.0);
  EXPECT_EQ(d.keep_pmin, 0.55);
  EXPECT_FALSE(d.soft_rate);
  EXPECT_EQ(d.prior_weight, 0.5);
  EXPECT_EQ(d.prior_alpha, 0.5);
  EXPECT_EQ(d.min_rate, 0.05);
  EXPECT_EQ(d.max_rate, 20.0);
  expect_settings(cases, [] { return read_cat_config(ml_test::env_now(), 1000); });
  // Min 50 is held at 10, and max 5, which is below it, is raised to 10 + 1e-6.
  Env env{{"VESKAR_ML_COMPAT_CAT_MIN_RATE", "50"}, {"VESKAR_ML_COMPAT_CAT_MAX_RATE", "5"}};
  EXPECT_EQ(read_cat_config(ml_test::env_now(), 10).max_rate, 10 + 1e-6);
}

namespace {

// The set-up computed here from the column letters: ladder, JC69 rate of each column,
// groups in rate order, rescaling and nearest category.
struct RefSetup {
  // ladder holds the K category rates, site_rate holds each column's rate after it snaps to the
  // ladder, and cat holds each column's rung index.
  std::vector<double> ladder, site_rate;
  std::vector<std::size_t> cat;
};

// Needs K ≥ 2, because K - 1 is a divisor (the ncat limit ensures this), and at least one column,
// because the rates are averaged over the columns.
RefSetup ref_setup(const std::vector<std::string>& cols, std::size_t K, double lo, double hi) {
  RefSetup r;
  for (std::size_t k = 0; k < K; ++k)
    r.ladder.push_back(
        std::exp(std::log(lo) + static_cast<double>(k) / static_cast<double>(K - 1) * (std::log(hi) - std::log(lo))));
  // The rungs are evenly spaced in log between lo and hi, then divided by their mean so they
  // average 1. K = 2 with 0.05 and 20 has mean 10.025, giving rungs of about 0.0050 and 1.995.
  double m = 0;
  for (double x : r.ladder) m += x;
  m /= static_cast<double>(K);
  for (double& x : r.ladder) x *= 1.0 / m;
  std::vector<double> init;
  for (const auto& col : cols) {
    int cnt[4] = {0, 0, 0, 0}, n = 0;
    for (char ch : col) {
      const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // Only A, C, G, T and U count as calls, in either case. Ambiguity codes and N are skipped,
      // so RYRYAAAC counts just its four calls, AAAC.
      const int i = u == 'A' ? 0 : u == 'C' ? 1 : u == 'G' ? 2 : (u == 'T' || u == 'U') ? 3 : -1;
      if (i >= 0) ++cnt[i], ++n;
    }
    // Columns with at most one call, or with no mismatch, keep the lowest rate, lo.
    double rate = lo;
    if (n > 1) {
      const int cmax = std::max(std::max(cnt[0], cnt[1]), std::max(cnt[2], cnt[3]));
      // p is the share of calls that differ from the most common letter, capped just under 0.75 so
      // that 1 - 4p/3 stays positive. AAAAAAAC gives p = 1/8, x = 5/6 and rate -0.75·ln(5/6) ≈
      // 0.137.
      const double p = std::min(std::max(1.0 - static_cast<double>(cmax) / n, 0.0), 0.749999999999);
      if (p > 0) {
        const double x = 1.0 - 4.0 * p / 3.0;
        // An x at or below 1e-15 goes straight to hi without taking the log; all other rates are
        // held within [lo, hi].
        rate = x <= 1e-15 ? hi : std::min(std::max(-0.75 * std::log(x), lo), hi);
      }
    }
    init.push_back(rate);
  }
  const std::size_t n = cols.size(), G = std::min(n, K);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // stable_sort keeps column order among equal rates, so tied columns always fall into the same
  // groups.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return init[a] < init[b]; });
  r.site_rate.assign(n, 0);
  for (std::size_t g = 0; g < G; ++g) {
    // Group g covers sorted positions [n·g / G, n·(g + 1) / G). For 10 columns and G = 4 these are
    // 0–1, 2–4, 5–6 and 7–9, and each group takes the mean rate of its members, floored at lo.
    const std::size_t s = n * g / G;
    std::size_t e = n * (g + 1) / G;
    if (e <= s) e = s + 1;
    double sum = 0;
    for (std::size_t i = s; i < e; ++i) sum += init[order[i]];
    for (std::size_t i = s; i < e; ++i) r.site_rate[order[i]] = std::max(sum / static_cast<double>(e - s), lo);
  }
  // The grouped rates are scaled to average 1, the same scale as the ladder, before snapping.
  double mean = 0;
  for (double x : r.site_rate) mean += x;
  mean /= static_cast<double>(n);
  for (double& x : r.site_rate) x /= mean;
  for (std::size_t s = 0; s < n; ++s) {
    std::size_t best = 0;
    // Picks the nearest rung by distance in log; the strict < keeps the lower rung on a tie.
    for (std::size_t k = 1; k < K; ++k)
      if (std::abs(std::log(r.site_rate[s]) - std::log(r.ladder[k])) <
          std::abs(std::log(r.site_rate[s]) - std::log(r.ladder[best])))
        best = k;
    r.cat.push_back(best);
    r.site_rate[s] = r.ladder[best];
  }
  return r;
}

// Rows are the columns turned sideways. No column may be longer than the first, and cells that a
// shorter column doesn't reach stay N.
ml_test::Aln from_columns(const std::vector<std::string>& cols) {
  ml_test::Aln a;
  a.rows.assign(cols[0].size(), std::string(cols.size(), 'N'));
  for (std::size_t c = 0; c < cols.size(); ++c)
    for (std::size_t r = 0; r < cols[c].size(); ++r) a.rows[r][c] = cols[c][r];
  return a;
}

}  // namespace

// Compares cat_setup with ref_setup for 20, 4 and 2 categories: the rungs to a relative 1e-13,
// their mean to 1, each column's rung exactly, each site's rate equal to its rung's rate, and the
// weights equal to cat_category_weights of those rungs with 0.5.
TEST(CatRates, SetupFollowsTheColumns) {
  // One letter everywhere, a single called cell, no call at all, four letters evenly (the
  // capped mismatch fraction gives about 20.5, lowered to the top rate), lower case and U, a
  // column with ambiguity codes only counted for its plain letters, and ordinary mixes.
  const std::vector<std::string> cols = {"AAAAAAAA", "ANNNNNNN", "NNNNNNNN", "ACGTACGT", "acguACGT",
                                         "AAAACCCC", "AAAAAAAC", "RYRYAAAC", "GGGGGGTT", "TTTTTTTT"};
  ml_test::Aln a = from_columns(cols);
  const auto view = a.view();
  for (std::size_t K : {20u, 4u, 2u}) {
    CatConfig cfg;
    cfg.ncat = K;
    const CatState st = cat_setup(view, cfg);
    const RefSetup ref = ref_setup(cols, K, 0.05, 20.0);
    ASSERT_EQ(st.rates.size(), K);
    for (std::size_t k = 0; k < K; ++k) EXPECT_NEAR(st.rates[k], ref.ladder[k], 1e-13 * ref.ladder[k]);
    double mean = 0;
    for (double x : st.rates) mean += x / static_cast<double>(K);
    EXPECT_NEAR(mean, 1.0, 1e-13);
    for (std::size_t s = 0; s < cols.size(); ++s) {
      EXPECT_EQ(st.site_cat[s], ref.cat[s]) << "K " << K << " column " << cols[s];
      EXPECT_EQ(st.site_rate[s], st.rates[st.site_cat[s]]);
    }
    EXPECT_EQ(st.weights, cat_category_weights(st.site_cat, K, 0.5));
  }
  // Rates: the even column sits on the top rung, the constant ones on the bottom.
  CatConfig cfg;
  // The default config has 20 categories, so the top rung is index 19.
  const CatState st = cat_setup(view, cfg);
  EXPECT_EQ(st.site_cat[3], 19u);
  // The constant column, the column with one call and the column with none all start at lo, so
  // they snap to the same rung.
  EXPECT_EQ(st.site_cat[0], st.site_cat[1]);
  EXPECT_EQ(st.site_cat[0], st.site_cat[2]);
  // AAAAAAAC, with one mismatch in eight, must sit on a higher rung than them.
  EXPECT_LT(st.site_cat[0], st.site_cat[6]);
}

// Weights are (count + prior) / (sites + K·prior). 1000 sites all in category 3, with K = 20 and
// prior 0.5, give a denominator of 1010.
TEST(CatRates, CategoryWeights) {
  const std::vector<std::uint8_t> cats(1000, 3);
  const auto w = cat_category_weights(cats, 20, 0.5);
  for (std::size_t k = 0; k < 20; ++k) EXPECT_DOUBLE_EQ(w[k], k == 3 ? 1000.5 / 1010 : 0.5 / 1010);
  // The negative prior counts as 0. Indices 7 and 200 both count toward category 3 and index 1
  // toward category 1, giving 1/3 and 2/3.
  const auto high = cat_category_weights({7, 200, 1}, 4, -2.0);  // index above K-1 counts for K-1
  EXPECT_EQ(high, (std::vector<double>{0.0, 1.0 / 3, 0.0, 2.0 / 3}));
  // With no sites and no prior, the weights are an equal 1/K each instead of 0/0.
  EXPECT_EQ(cat_category_weights({}, 4, 0.0), (std::vector<double>(4, 0.25)));
  EXPECT_EQ(cat_category_weights({}, 4, kNaN), (std::vector<double>(4, 0.25)));
}

namespace {

// One site's update computed here from jc_site_loglik at every category rate.
CatSiteUpdate ref_update(const MlTree& t, const AlignmentView& a, std::size_t s, const std::vector<double>& rates,
                         std::uint8_t c0, double tau, double keep, double w, const std::vector<double>& weights,
                         bool soft) {
  // For one site, this adds the log-likelihood at each rate (floored at 1e-8) to w times the log
  // of the category weight (floored at 1e-12), with non-finite values as -infinity. It takes the
  // best category, the lower index on ties, and its tempered posterior p. The site moves to that
  // best category only when p reaches keep; otherwise it stays at c0.
  const auto post = ml_postorder(t);
  const std::size_t K = rates.size();
  std::vector<double> ll(K), q(K);
  for (std::size_t k = 0; k < K; ++k) {
    const double v = jc_site_loglik(t, a, post, s, std::max(rates[k], 1e-8));
    ll[k] = std::isfinite(v) ? v + w * std::log(std::max(weights[k], 1e-12)) : -INFINITY;
  }
  std::size_t best = 0;
  for (std::size_t k = 1; k < K; ++k)
    if (ll[k] > ll[best]) best = k;
  double S = 0;
  // Each term is exp((ll_k - ll_best) / tau) with the exponent held within [-60, 0], so the best
  // term is 1 and S ≥ 1. With tau 1 and one rival ln 3 ≈ 1.099 below, q = 1 and 1/3, giving p =
  // 0.75, which meets keep 0.55.
  for (std::size_t k = 0; k < K; ++k) S += q[k] = std::exp(std::min(std::max((ll[k] - ll[best]) / tau, -60.0), 0.0));
  const double p = q[best] / S;
  const std::size_t chosen = p >= keep ? best : c0;
  double rate = rates[chosen];
  if (soft) {
    double m = 0;
    // Soft mode uses the posterior-mean rate, while the category still follows the keep rule.
    for (std::size_t k = 0; k < K; ++k) m += (q[k] / S) * rates[k];
    rate = m;
  }
  // The fields are the site, the rate, the score p, the category, and whether the category differs
  // from c0.
  return {s, rate, p, static_cast<std::uint8_t>(chosen), chosen != c0};
}

}  // namespace

// Reassigns every third site under four settings: the defaults, keep 0 (always the best category),
// keep 1 (a move only when p is exactly 1) with w = 8, and soft rates. Each runs with a serial and
// a 3-worker pool, and each listed site is checked against ref_update while each unlisted site
// must stay as it was.
TEST(CatRates, ReassignmentFollowsThePosterior) {
  MlTree t = ml_test::random_tree(9, 4);
  ml_test::Aln a = ml_test::simulate(t, 150, 8, {0.1, 1.0, 4.0}, true);
  const auto view = a.view();
  CatConfig cfg;
  cfg.ncat = 6;
  const CatState st0 = cat_setup(view, cfg);
  std::vector<std::size_t> sites;
  for (std::size_t k = 0; k < view.cols; k += 3) sites.push_back(k);
  struct Case {
    double tau, keep, w;
    bool soft;
  };
  std::size_t moved = 0;
  for (const Case cs : {Case{1.0, 0.55, 0.5, false}, Case{0.3, 0.0, 0.0, false}, Case{2.0, 1.0, 8.0, false},
                        Case{1.0, 0.55, 0.5, true}}) {
    for (bool parallel : {false, true}) {
      CatState st = st0;
      const veskar::Pool pool(parallel ? veskar::PoolPolicy::per_call(3) : veskar::PoolPolicy::global());
      // The parallel run sets par_min_sites to 1 and the serial run to 100000, far above the 50
      // listed sites.
      const std::size_t par_min_sites = parallel ? 1 : 100000;
      const CatReassignArgs args{&st.rates, st.rates.size(), cs.tau,  cs.keep,
                                 cs.w,      &st.weights,     cs.soft, par_min_sites};
      // cat_reassign returns how many listed sites changed category and the mean score p over the
      // listed sites.
      const auto [changed, mean] = cat_reassign(t, view, args, st.site_cat, st.site_rate, sites, pool);
      std::size_t want_changed = 0;
      double score = 0;
      for (std::size_t s = 0; s < view.cols; ++s) {
        const bool listed = s % 3 == 0;
        if (!listed) {
          EXPECT_EQ(st.site_cat[s], st0.site_cat[s]);
          EXPECT_EQ(st.site_rate[s], st0.site_rate[s]);
          continue;
        }
        const auto u = ref_update(t, view, s, st0.rates, st0.site_cat[s], cs.tau, cs.keep, cs.w, st0.weights, cs.soft);
        EXPECT_EQ(st.site_cat[s], u.category) << "site " << s;
        EXPECT_DOUBLE_EQ(st.site_rate[s], u.rate) << "site " << s;
        want_changed += u.changed;
        score += u.score;
        if (cs.keep == 1.0) {
          EXPECT_TRUE(!u.changed || u.score == 1.0);
        }
      }
      EXPECT_EQ(changed, want_changed);
      // The mean is checked to within 1e-12 rather than bit for bit.
      EXPECT_NEAR(mean, score / static_cast<double>(sites.size()), 1e-12);
      moved += changed;
    }
  }
  // At least one of the eight runs must move a site, so the changed counts are tested on more than
  // zero.
  EXPECT_GT(moved, 0u);
  // Empty list: nothing happens.
  CatState st = st0;
  const CatReassignArgs args{&st.rates, st.rates.size(), 1.0, 0.55, 0.5, &st.weights, false, CatConfig{}.par_min_sites};
  // An empty list changes nothing and reports zero changes and a mean of 0.
  EXPECT_EQ(cat_reassign(t, view, args, st.site_cat, st.site_rate, {}, ml_test::global_pool()),
            (std::pair<std::size_t, double>{0, 0.0}));
  // Refusals, before anything is applied.
  auto fails = [&](std::vector<std::uint8_t> cats, std::vector<double> rates, std::vector<std::size_t> list,
                   const char* msg) {
    const auto before = cats;
    try {
      cat_reassign(t, view, args, cats, rates, list, ml_test::global_pool());
      ADD_FAILURE() << msg;
    } catch (const veskar::BoundaryError& e) {
      EXPECT_EQ(e.message(), msg);
      EXPECT_EQ(cats, before);
    }
  };
  // One category too few for the columns.
  fails(std::vector<std::uint8_t>(view.cols - 1), st.site_rate, sites,
        "CAT reassignment received mismatched site buffers");
  fails(st.site_cat, std::vector<double>(3), sites, "CAT reassignment received mismatched site buffers");
  // view.cols is one past the last column, and the valid indices 0 and 3 listed before it must not
  // be applied either.
  fails(st.site_cat, st.site_rate, {0, 3, view.cols}, "CAT reassignment site index out of range");
}

// For each listed site and each of 23 rates (0.03·1.4^k, from 0.03 to about 49), the batched call
// must give the same bits as jc_site_loglik. out is laid out by site, as out[i·23 + k], and the
// list is unsorted and holds site 12 twice.
TEST(CatRates, ManyRatesAtOnceEqualOneAtATime) {
  MlTree t = ml_test::random_tree(11, 6);
  ml_test::Aln a = ml_test::simulate(t, 60, 2, {1.0}, true);
  const auto view = a.view();
  const auto post = ml_postorder(t);
  const PrunePlan plan = make_prune_plan(t, post, view.rows);
  std::vector<double> rates;
  for (int k = 0; k < 23; ++k) rates.push_back(0.03 * std::pow(1.4, k));
  const RateLadder ladder = make_rate_ladder(t, rates);
  std::vector<std::size_t> sites{0, 5, 59, 12, 12, 30, 7};
  std::vector<double> out(sites.size() * rates.size()), work;
  jc_sites_loglik_rates(plan, view, sites.data(), sites.size(), ladder, work, out.data());
  for (std::size_t i = 0; i < sites.size(); ++i)
    for (std::size_t k = 0; k < rates.size(); ++k)
      EXPECT_EQ(out[i * rates.size() + k], jc_site_loglik(t, view, post, sites[i], rates[k])) << i << " " << k;
}

// Fits every edge, meaning each node with a parent, over all 300 sites for two passes, once with
// reuse and once without.
TEST(LocalFits, FollowTheSiteRates) {
  // Lengths t at rate 2 give the same likelihood surface as 2 t at rate 1, so a fit under
  // rates of 2 from half the lengths must land on half of the unit-rate fit.
  MlTree t = ml_test::random_tree(10, 12);
  ml_test::Aln a = ml_test::simulate(t, 300, 3);
  const auto view = a.view();
  std::vector<std::size_t> all(view.cols), nodes;
  for (std::size_t k = 0; k < view.cols; ++k) all[k] = k;
  for (std::size_t v = 0; v < t.nodes.size(); ++v)
    if (t.nodes[v].parent) nodes.push_back(v);
  for (auto& nd : t.nodes) nd.length *= 1.7;  // away from the optimum
  const std::vector<double> twos(view.cols, 2.0);
  for (bool reuse : {true, false}) {
    MlTree unit = t, half = t;
    for (auto& nd : half.nodes) nd.length /= 2;
    if (reuse) {
      local_blen_pass_reuse(unit, view, all, nodes, 2, ml_test::serial_pool(), ml_test::global_sites());
      local_blen_pass_reuse(half, view, all, nodes, 2, ml_test::serial_pool(), ml_test::global_sites(), &twos);
    } else {
      local_blen_pass(unit, view, all, nodes, 2, ml_test::global_sites());
      local_blen_pass(half, view, all, nodes, 2, ml_test::global_sites(), &twos);
    }
    std::size_t changed = 0;
    for (std::size_t v : nodes) {
      EXPECT_NEAR(half.nodes[v].length * 2, unit.nodes[v].length, 1e-12 * unit.nodes[v].length) << v;
      changed += unit.nodes[v].length != t.nodes[v].length;
    }
    // The unit-rate fit must move at least one edge, so matching halves cannot come from a fit
    // that did nothing.
    EXPECT_GT(changed, 0u);
  }
}

// With no columns, the search makes no moves, returns -infinity and leaves every length unchanged.
TEST(CompatSearch, EmptyAlignmentAndAmbiguityCopy) {
  MlTree t = ml_test::five_leaf_tree();
  const MlTree before = t;
  // The fields are data, rows, columns, step between rows and step between columns. The
  // column-major view below shows this: cell (r, c) is at c·2 + r, with steps 1 and 2.
  const AlignmentView none{nullptr, 5, 0, 0, 1};
  const CompatResult r = compat_search(t, none, ml_test::one_worker(), ml_test::settings_for(none));
  EXPECT_EQ(r.moves, 0u);
  EXPECT_EQ(r.loglik, -std::numeric_limits<double>::infinity());
  for (std::size_t v = 0; v < t.nodes.size(); ++v) EXPECT_EQ(t.nodes[v].length, before.nodes[v].length);
  ml_test::Aln a{{"acgtuACGTU", "RN-?nxMkyB"}};
  // Plain A, C, G, T and U in either case pass through, every other symbol becomes N, and the copy
  // runs row after row.
  const auto clean = strict_ambiguity_copy(a.view());
  EXPECT_EQ(std::string(clean.begin(), clean.end()), "acgtuACGTUNNNNNNNNNN");
  // Strided input: a column-major copy reads the same.
  std::vector<std::uint8_t> colmajor(20);
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t c = 0; c < 10; ++c) colmajor[c * 2 + r] = static_cast<std::uint8_t>(a.rows[r][c]);
  EXPECT_EQ(strict_ambiguity_copy(AlignmentView{colmajor.data(), 2, 10, 1, 2}), clean);
}

// Four phases each set their environment variables, run a full search with the closing fit and an
// observer called at the end of every round, and then unset the variables.
TEST(CompatSearch, EveryRoundLeavesTreeAndLikelihoodConsistent) {
  // Small noisy samples and unbounded batches make rounds that can lower the likelihood and
  // be rolled back; every stored likelihood must still be that of its tree under the rates
  // in force. The rates change at the start of every round (a new sample of 64 sites each time).
  MlTree t = ml_test::random_tree(40, 21);
  ml_test::Aln a = ml_test::simulate(ml_test::random_tree(40, 22), 500, 9, {0.2, 1.0, 3.0});
  const auto view = a.view();
  std::vector<std::size_t> all(view.cols);
  for (std::size_t k = 0; k < view.cols; ++k) all[k] = k;
  struct Phase {
    const char* kind;  // the rounds the phase is about
    std::vector<std::pair<const char*, const char*>> env;
  };
  const Phase phases[] = {
      {"nni",
       {{"VESKAR_ML_COMPAT_NNI_ROUNDS", "12"},
        {"VESKAR_ML_COMPAT_QUARTET_SITES", "40"},
        {"VESKAR_ML_COMPAT_BATCH", "1000"},
        {"VESKAR_ML_COMPAT_MIN_IMPROVE", "0"},
        {"VESKAR_ML_COMPAT_CAT_UPDATE_SITES", "64"}}},
      {"nni",
       {{"VESKAR_ML_COMPAT_NNI_ROUNDS", "12"},
        {"VESKAR_ML_COMPAT_AUDIT_EVERY", "2"},
        {"VESKAR_ML_COMPAT_CAT_SOFT_RATE", "1"}}},
      {"spr",
       {{"VESKAR_ML_COMPAT_SPR_ROUNDS", "12"},
        {"VESKAR_ML_COMPAT_NNI_ROUNDS", "1"},
        {"VESKAR_ML_COMPAT_SPR_SITES", "40"},
        {"VESKAR_ML_COMPAT_SPR_LOWCONF_ONLY", "0"},
        {"VESKAR_ML_COMPAT_SPR_LEN", "4"},
        {"VESKAR_ML_COMPAT_SPR_CHAINS_PER_ROUND", "6"},
        {"VESKAR_ML_COMPAT_CAT_UPDATE_SITES", "64"}}},
      // Subtree moves judged on 40 sites: batches the whole tree rejects are rolled back.
      {"ml_spr",
       {{"VESKAR_ML_COMPAT_ML_SPR_ROUNDS", "12"},
        {"VESKAR_ML_COMPAT_NNI_ROUNDS", "1"},
        {"VESKAR_ML_COMPAT_QUARTET_SITES", "40"},
        {"VESKAR_ML_COMPAT_ML_SPR_FIT_MARGIN", "1e9"},
        {"VESKAR_ML_COMPAT_ML_SPR_MIN_GAIN", "0"},
        {"VESKAR_ML_COMPAT_CAT_UPDATE_SITES", "64"}}},
  };
  std::size_t progressed = 0;
  for (const auto& ph : phases) {
    std::vector<std::string> names;
    // The comma expression sets each variable and records its name, so it can be unset after the
    // search.
    for (auto [n, v] : ph.env) setenv(n, v, 1), names.emplace_back(n);
    // One search, every round's end checked as it passes (rolled back, moved or stopped).
    std::size_t rounds = 0, of_kind = 0;
    bool finished = false;
    // previous starts at -infinity, so the first finite round of the phase's kind always counts as
    // progress.
    double previous = -INFINITY, last = -INFINITY;
    // The observer checks that no round follows the one marked final, that the stored likelihood
    // is finite and equals a fresh full computation under that round's site rates, that the
    // postorder reaches every node, and that any rate vector has one rate per column.
    const CompatObserver check = [&](const CompatRound& s) {
      ASSERT_FALSE(finished) << "a round after the closing fit";
      ASSERT_TRUE(std::isfinite(s.loglik)) << s.kind << " " << s.index;
      EXPECT_EQ(s.loglik, ml_total_loglik(s.tree, view, all, ml_test::global_sites(), s.site_rates))
          << ph.kind << ": " << s.kind << " " << s.index;
      EXPECT_EQ(ml_postorder(s.tree).size(), s.tree.nodes.size());
      if (s.site_rates) {
        EXPECT_EQ(s.site_rates->size(), view.cols);
      }
      finished = std::string(s.kind) == "final";
      last = s.loglik;
      ++rounds;
      if (std::string(s.kind) == ph.kind) {
        ++of_kind;
        // progressed adds up over all four phases and must exceed 3 at the end.
        progressed += s.loglik != previous;
        previous = s.loglik;
      }
    };
    MlTree u = t;
    const CompatResult r = compat_search(u, view, ml_test::one_worker(), ml_test::settings_for(view), true, check);
    EXPECT_TRUE(finished) << ph.kind;
    EXPECT_GT(of_kind, 0u) << ph.kind;
    EXPECT_EQ(r.loglik, last) << ph.kind;  // the closing fit's, as the search returns it
    // Empty rates are passed as null, which computes the likelihood without site rates.
    const auto* rates = r.site_rates.empty() ? nullptr : &r.site_rates;
    EXPECT_EQ(r.loglik, ml_total_loglik(u, view, all, ml_test::global_sites(), rates)) << ph.kind;
    if (rates) {  // lengths in substitutions per site: the rates average 1
      double sum = 0.0;
      for (double x : *rates) sum += x;
      EXPECT_NEAR(sum / static_cast<double>(rates->size()), 1.0, 1e-12) << ph.kind;
    }
    for (auto& n : names) unsetenv(n.c_str());
  }
  EXPECT_GT(progressed, 3u);
  // The search as a whole improves on its start.
  MlTree u = t;
  const double start = ml_total_loglik(u, view, all, ml_test::global_sites());
  {
    // With CAT off, the search returns no site rates, and its likelihood is the rate-free one,
    // more than 1 above the start.
    Env env{{"VESKAR_ML_COMPAT_CAT", "0"}};
    const CompatResult r = compat_search(u, view, ml_test::one_worker(), ml_test::settings_for(view));
    EXPECT_GT(r.moves, 0u);
    EXPECT_TRUE(r.site_rates.empty());
    EXPECT_EQ(r.loglik, ml_total_loglik(u, view, all, ml_test::global_sites()));
    EXPECT_GT(r.loglik, start + 1.0);
  }
  // A strict re-check accepts only moves that raise the full likelihood.
  MlTree w = t;
  // Each accepted move must add at least 0.1, the default min_improve, to the full likelihood.
  Env env{{"VESKAR_ML_COMPAT_STRICT_RECHECK", "1"}, {"VESKAR_ML_COMPAT_CAT", "0"}};
  const CompatResult r = compat_search(w, view, ml_test::one_worker(), ml_test::settings_for(view));
  EXPECT_GE(r.loglik, start + 0.1 * static_cast<double>(r.moves));
}

// Runs the same search twice, with the closing fit (true) and without it (false).
TEST(CompatSearch, ClosingLengthFitKeepsTheTopology) {
  // Bootstrap replicates skip the closing fit: their splits must be those of the full search.
  const MlTree t = ml_test::random_tree(60, 31);
  ml_test::Aln a = ml_test::simulate(ml_test::random_tree(60, 32), 400, 5, {0.3, 1.0, 2.5});
  const auto view = a.view();
  std::vector<std::size_t> all(view.cols);
  for (std::size_t k = 0; k < view.cols; ++k) all[k] = k;
  MlTree fitted = t, bare = t;
  const CompatResult rf = compat_search(fitted, view, ml_test::one_worker(), ml_test::settings_for(view), true);
  const CompatResult rb = compat_search(bare, view, ml_test::one_worker(), ml_test::settings_for(view), false);
  // Equal move counts and identical parent, left and right links show that the closing fit changes
  // only lengths, while more than half the nodes' lengths must differ.
  EXPECT_EQ(rf.moves, rb.moves);
  EXPECT_GT(rf.moves, 0u);
  std::size_t changed = 0;
  for (std::size_t v = 0; v < t.nodes.size(); ++v) {
    EXPECT_EQ(fitted.nodes[v].parent, bare.nodes[v].parent) << v;
    EXPECT_EQ(fitted.nodes[v].left, bare.nodes[v].left) << v;
    EXPECT_EQ(fitted.nodes[v].right, bare.nodes[v].right) << v;
    changed += fitted.nodes[v].length != bare.nodes[v].length;
  }
  EXPECT_GT(changed, t.nodes.size() / 2);
  // The fit raises the likelihood under the rates each search ends with.
  EXPECT_EQ(rb.loglik, ml_total_loglik(bare, view, all, ml_test::global_sites(), &rb.site_rates));
  EXPECT_EQ(rf.loglik, ml_total_loglik(fitted, view, all, ml_test::global_sites(), &rf.site_rates));
  // The closing fit must strictly raise the likelihood.
  EXPECT_GT(rf.loglik, rb.loglik);
}
