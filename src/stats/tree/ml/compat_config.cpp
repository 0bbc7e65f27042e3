#include <algorithm>
#include <cmath>

#include "common/env.hpp"
#include "stats/tree/ml/compat.hpp"
#include "stats/tree/ml/settings.hpp"

namespace veskar::tree::ml {

namespace {
constexpr std::size_t kQuartetCells = std::size_t{1} << 18;  // taxa x sites of a default NNI sample
}  // namespace

std::size_t compat_loop_cap(std::size_t n_taxa) {
  // Far above every default; keeps a huge setting from turning a loop whose moves need not
  // raise the likelihood into an endless one.
  return 64 + 4 * std::min<std::size_t>(n_taxa, SIZE_MAX / 8);
}

CompatConfig read_compat_config(const EnvSnapshot& env, std::size_t n_taxa, std::size_t n_sites) {
  CompatConfig c;
  const std::size_t cap = compat_loop_cap(n_taxa);
  auto rounds = [&](const char* name, std::uint64_t dflt) { return std::min(setting_count(env, name, dflt), cap); };
  auto at_least_one = [&](const char* name, std::uint64_t dflt) {
    return std::clamp<std::size_t>(setting_count(env, name, dflt), 1, cap);
  };
  auto sample = [&](const char* name, std::uint64_t dflt) {
    return std::min(std::max<std::size_t>(setting_count(env, name, dflt), 32), n_sites);
  };
  double nni_default = 2.0;
  if (n_taxa > 1) nni_default = std::max(2.0 * std::ceil(std::log2(static_cast<double>(n_taxa))), 2.0);
  c.nni_rounds = at_least_one("VESKAR_ML_COMPAT_NNI_ROUNDS", static_cast<std::uint64_t>(nni_default));
  c.me_rounds = rounds("VESKAR_ML_COMPAT_ME_ROUNDS", 0);
  // Site rates fitted to the NJ start (or guessed from each column) hold the search near that
  // start: on 8 yeasts x 127,026 sites no rated NNI reached the tree a one-rate round reaches,
  // 42 log units better under JC+G4. Later rounds run under rates fitted to that round's tree,
  // as FastTree does. 0: rates from the start.
  c.uniform_rounds = rounds("VESKAR_ML_COMPAT_UNIFORM_ROUNDS", 1);
  c.min_improve = setting_non_negative(env, "VESKAR_ML_COMPAT_MIN_IMPROVE", 0.1);
  c.local_blen_passes = rounds("VESKAR_ML_COMPAT_LOCAL_BLEN_PASSES", 1);
  c.local_blen_reuse = env.boolean("VESKAR_ML_COMPAT_LOCAL_BLEN_REUSE", true);
  // The closing fit of every branch: Newton passes until one gains less than the tolerance (log
  // units). 0 passes brings back the single grid pass of LOCAL_BLEN_PASSES.
  c.final_newton_passes = rounds("VESKAR_ML_COMPAT_FINAL_NEWTON_PASSES", 16);
  c.final_newton_tol = setting_non_negative(env, "VESKAR_ML_COMPAT_FINAL_NEWTON_TOL", 0.01);
  // A pass that gains less than 1e-6 of the likelihood ends them too: at 5,000 taxa the last
  // eight of fourteen passes gained 2 log units of 2 million together. 0 leaves TOL alone.
  c.final_newton_rel_tol = setting_non_negative(env, "VESKAR_ML_COMPAT_FINAL_NEWTON_REL_TOL", 1e-6);
  c.opt_t = env.boolean("VESKAR_ML_COMPAT_OPT_T", true);
  c.eps = std::max(setting_f64(env, "VESKAR_ML_COMPAT_EPS", 1e-300), 1e-300);
  // Every NNI the quartet test prefers: a floor of 0.01 log units turned down enough small gains
  // to leave the trees 20-50 % further from the true ones (Robinson-Foulds 82 against 60 at
  // 2,000 taxa, 172 against 156 at 5,000) and lower by IQ-TREE's score. 0.01 gives the former.
  c.quartet_delta_min = setting_non_negative(env, "VESKAR_ML_COMPAT_QUARTET_DELTA_MIN", 0.0);
  // A pass costs taxa x sites: few taxa test more sites (2,048 of 127,026 sites missed a move
  // worth 410 log units on 8 taxa, 2,048 of 3,179 left 47 taxa 29 units under FastTree), many
  // keep 2,048 or fewer. 2048 gives the former sample.
  const std::size_t by_cells = kQuartetCells / std::max<std::size_t>(n_taxa, 1);
  c.quartet_sites = sample("VESKAR_ML_COMPAT_QUARTET_SITES",
                           std::max(std::min<std::size_t>(std::max<std::size_t>(n_sites, 256), 2048), by_cells));
  c.strict_recheck = env.boolean("VESKAR_ML_COMPAT_STRICT_RECHECK", false);
  c.audit_every = env.uint("VESKAR_ML_COMPAT_AUDIT_EVERY", 0);
  c.audit_tol = setting_non_negative(env, "VESKAR_ML_COMPAT_AUDIT_TOL", 0.05);
  c.round_drop_tol = setting_non_negative(env, "VESKAR_ML_COMPAT_ROUND_DROP_TOL", 0.0);
  // The NNI rounds apply at most batch x rounds moves: the default batch lets them reach every
  // internal edge. A fixed 8 stopped a 2,000-taxon search after 176 moves, each round still
  // gaining hundreds of log units.
  const std::size_t edges = n_taxa > 3 ? n_taxa - 3 : 0;
  const std::size_t per_round = edges / c.nni_rounds + (edges % c.nni_rounds != 0 ? 1 : 0);
  const std::size_t batch_default = std::max<std::size_t>(8, per_round);
  c.batch = std::max<std::size_t>(setting_count(env, "VESKAR_ML_COMPAT_BATCH", batch_default), 1);
  c.passes_per_round = at_least_one("VESKAR_ML_COMPAT_PASSES_PER_ROUND", 1);
  // Every edge in every pass: a budget of the 512 shortest edges picked nearly the same edges in
  // every pass; 1,404 of a 2,000-taxon tree's 1,997 were never tested.
  c.edge_budget = setting_count(env, "VESKAR_ML_COMPAT_EDGE_BUDGET", 0);
  c.fullscan_rounds = setting_count(env, "VESKAR_ML_COMPAT_FULLSCAN_ROUNDS", 0);
  c.me_delta_min = setting_non_negative(env, "VESKAR_ML_COMPAT_ME_DELTA_MIN", 0.0001);
  c.me_batch = std::max<std::size_t>(setting_count(env, "VESKAR_ML_COMPAT_ME_BATCH", 4), 1);
  c.me_passes_per_round = at_least_one("VESKAR_ML_COMPAT_ME_PASSES_PER_ROUND", 1);
  c.me_local_blen_passes = rounds("VESKAR_ML_COMPAT_ME_LOCAL_BLEN_PASSES", 0);
  c.me_edge_budget = setting_count(env, "VESKAR_ML_COMPAT_ME_EDGE_BUDGET", c.edge_budget);
  c.me_fullscan_rounds = setting_count(env, "VESKAR_ML_COMPAT_ME_FULLSCAN_ROUNDS", 0);
  c.me_sites = sample("VESKAR_ML_COMPAT_ME_SITES", std::min<std::size_t>(std::max<std::size_t>(n_sites, 128), 768));
  c.spr_rounds = rounds("VESKAR_ML_COMPAT_SPR_ROUNDS", 0);
  c.spr_len = std::max<std::size_t>(setting_count(env, "VESKAR_ML_COMPAT_SPR_LEN", 2), 1);
  c.spr_chains_per_round = rounds("VESKAR_ML_COMPAT_SPR_CHAINS_PER_ROUND", 2);
  c.spr_delta_min = setting_non_negative(env, "VESKAR_ML_COMPAT_SPR_DELTA_MIN", 0.0001);
  c.spr_edge_budget = setting_count(env, "VESKAR_ML_COMPAT_SPR_EDGE_BUDGET", c.edge_budget);
  c.spr_fullscan_rounds = setting_count(env, "VESKAR_ML_COMPAT_SPR_FULLSCAN_ROUNDS", 0);
  c.spr_sites = sample("VESKAR_ML_COMPAT_SPR_SITES", std::min<std::size_t>(std::max<std::size_t>(n_sites, 128), 512));
  c.spr_round_drop_tol = setting_non_negative(env, "VESKAR_ML_COMPAT_SPR_ROUND_DROP_TOL", 0.0);
  c.spr_lowconf_only = env.boolean("VESKAR_ML_COMPAT_SPR_LOWCONF_ONLY", true);
  c.spr_lowconf_gap_q = setting_clamped(env, "VESKAR_ML_COMPAT_SPR_LOWCONF_GAP_Q", 0.35, 0.0, 1.0);
  c.spr_lowconf_gap_cap = setting_non_negative(env, "VESKAR_ML_COMPAT_SPR_LOWCONF_GAP_CAP", 0.015);
  c.spr_lowconf_delta_min =
      setting_non_negative(env, "VESKAR_ML_COMPAT_SPR_LOWCONF_DELTA_MIN", std::max(4.0 * c.spr_delta_min, 0.0005));
  c.spr_lowconf_fallback = env.boolean("VESKAR_ML_COMPAT_SPR_LOWCONF_FALLBACK", false);
  c.spr_lowconf_edge_frac = setting_clamped(env, "VESKAR_ML_COMPAT_SPR_LOWCONF_EDGE_FRAC", 0.35, 0.01, 1.0);
  c.spr_lowconf_edge_min = setting_count(env, "VESKAR_ML_COMPAT_SPR_LOWCONF_EDGE_MIN", 48);
  c.edge_select = parse_edge_select(env.raw("VESKAR_ML_COMPAT_EDGE_SELECT"));
  // The NNI rounds stop where no single exchange helps: a subtree a few branches from its best
  // place stays put (Robinson-Foulds distances to the true tree 8-43 % above FastTree's). Each
  // SPR round moves subtrees to better branches within the radius, scored by likelihood, then
  // NNI rounds (at most ML_SPR_NNI_ROUNDS) follow. Places whose first score falls more than
  // FIT_MARGIN log units below the current place's are not fitted. 0 rounds: the former search.
  c.ml_spr_rounds = rounds("VESKAR_ML_COMPAT_ML_SPR_ROUNDS", 2);
  c.ml_spr_radius = std::clamp<std::size_t>(setting_count(env, "VESKAR_ML_COMPAT_ML_SPR_RADIUS", 3), 1, 16);
  c.ml_spr_fitted = std::clamp<std::size_t>(setting_count(env, "VESKAR_ML_COMPAT_ML_SPR_FITTED", 2), 1, 64);
  c.ml_spr_min_gain = setting_non_negative(env, "VESKAR_ML_COMPAT_ML_SPR_MIN_GAIN", 0.1);
  c.ml_spr_nni_rounds = rounds("VESKAR_ML_COMPAT_ML_SPR_NNI_ROUNDS", 2);
  c.ml_spr_fit_margin = setting_non_negative(env, "VESKAR_ML_COMPAT_ML_SPR_FIT_MARGIN", 3.0);
  return c;
}

}  // namespace veskar::tree::ml
