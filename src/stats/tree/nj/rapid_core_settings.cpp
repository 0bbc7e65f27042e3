/*
 * Reads the rapid-core builder's environment variables into settings, turns them into per-join
 * values, and formats the profile line. read_rapid_core_settings picks the mode first, because
 * each table row's default comes from that mode's column, or from the taxon count for the scaled
 * rules. rapid_core_join_values then combines the settings with the active count, dynamic level
 * and join counter. kRapidCoreTable is indexed by RcVar, so its rows must stay in that enum's
 * order.
 */
#include "stats/tree/nj/rapid_core_settings.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "common/env.hpp"
#include "common/saturating.hpp"
#include "common/utf8.hpp"

namespace veskar::tree::nj {

namespace {

// Multiplies in 128 bits so n * num cannot overflow before the division, then truncates; for
// example n = 10 with 3/4 gives 7.
std::uint64_t n_fraction(std::size_t n, unsigned num, unsigned den) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(n) * num / den);
}

}  // namespace

// name, boolean, rule, fast/lowmem/hybrid/accurate, floor
const std::array<RcRow, kRcVars> kRapidCoreTable = {{
    {"VESKAR_RAPID_POP_MULT", false, RcDefault::Fixed, {4, 4, 4, 8}, 1},
    {"VESKAR_RAPID_UNREFRESHED", false, RcDefault::Unset, {0, 0, 0, 0}, 0},
    {"VESKAR_RAPID_MIN_REFRESH", false, RcDefault::Fixed, {16, 16, 16, 32}, 1},
    {"VESKAR_RAPID_BATCH_ROWS", false, RcDefault::Fixed, {8, 12, 16, 24}, 0},
    {"VESKAR_RAPID_NEW_WINDOW", false, RcDefault::Fixed, {0, 256, 256, 0}, 0},
    {"VESKAR_RAPID_EXTRA_CAP", false, RcDefault::Fixed, {0, 64, 64, 0}, 0},
    {"VESKAR_RAPID_STRICT_STEPS", false, RcDefault::Fixed, {2, 6, 8, 8}, 0},
    {"VESKAR_RAPID_CHAIN_STEPS", false, RcDefault::Fixed, {8, 12, 16, 16}, 0},
    {"VESKAR_RAPID_VERIFY_EVERY", false, RcDefault::Unset, {0, 0, 0, 0}, 0},
    {"VESKAR_RAPID_VERIFY_HI", false, RcDefault::Fixed, {0, 0, 32, 16}, 0},
    {"VESKAR_RAPID_VERIFY_MID", false, RcDefault::Fixed, {0, 0, 64, 64}, 0},
    {"VESKAR_RAPID_VERIFY_LOW", false, RcDefault::Fixed, {0, 0, 0, 0}, 0},
    {"VESKAR_RAPID_HI_ACTIVE", false, RcDefault::ThreeQuarters, {16, 16, 16, 16}, 0},
    {"VESKAR_RAPID_MID_ACTIVE", false, RcDefault::Third, {8, 8, 8, 8}, 0},
    {"VESKAR_RAPID_HYBRID_REPLAY_ROWS", false, RcDefault::Fixed, {0, 48, 64, 0}, 0},
    {"VESKAR_RAPID_HYBRID_REPLAY_EVERY", false, RcDefault::Fixed, {0, 8, 8, 0}, 0},
    {"VESKAR_RAPID_DYNAMIC_RECHECK", true, RcDefault::Fixed, {0, 1, 1, 0}, 0},
    {"VESKAR_RAPID_DYNAMIC_MAX_BOOST", false, RcDefault::Fixed, {1, 3, 4, 1}, 1},
    {"VESKAR_RAPID_LOWMEM_GLOBAL_ROWS", false, RcDefault::Fixed, {0, 4, 4, 0}, 0},
    {"VESKAR_RAPID_LOWMEM_LOCAL_EVERY", false, RcDefault::Fixed, {0, 2, 4, 0}, 0},
    {"VESKAR_RAPID_ACCURATE_BOOTSTRAP_ROUNDS", false, RcDefault::Fixed, {0, 0, 0, 96}, 0},
    {"VESKAR_RAPID_ACCURATE_BOOTSTRAP_EVERY", false, RcDefault::Fixed, {0, 0, 0, 8}, 0},
    {"VESKAR_RAPID_ACCURATE_RECHECK_FULLSCAN", true, RcDefault::Fixed, {0, 0, 0, 1}, 0},
    {"VESKAR_RAPID_ACCURATE_RECHECK_ACTIVE", false, RcDefault::Half, {16, 16, 16, 16}, 0},
    {"VESKAR_RAPID_CORE_ROW_K", false, RcDefault::Fixed, {64, 48, 64, 128}, 8},
    {"VESKAR_RAPID_CORE_PROFILE", true, RcDefault::Fixed, {0, 0, 0, 0}, 0},
}};

const char* rapid_core_mode_word(RapidCoreMode m) {
  switch (m) {
    case RapidCoreMode::Lowmem: return "lowmem";
    case RapidCoreMode::Hybrid: return "hybrid";
    case RapidCoreMode::Accurate: return "accurate";
    // Fast is also the answer for any value outside the three named modes.
    default: return "fast";
  }
}

RapidCoreSettings read_rapid_core_settings(const EnvSnapshot& env, std::size_t n) {
  RapidCoreSettings s;
  // The trimmed word is compared case-insensitively with each non-default mode word; no match
  // leaves the mode at Fast.
  if (const auto w = env.word("VESKAR_RAPID_CORE_MODE")) {
    for (RapidCoreMode m : {RapidCoreMode::Lowmem, RapidCoreMode::Hybrid, RapidCoreMode::Accurate})
      if (ascii_iequal(w->trimmed, rapid_core_mode_word(m))) s.mode = m;
  }
  // The mode's index selects the by_mode column, so the mode must be settled before the table
  // loop.
  const auto mi = static_cast<std::size_t>(s.mode);
  for (std::size_t i = 0; i < kRcVars; ++i) {
    const RcRow& row = kRapidCoreTable[i];
    std::optional<std::uint64_t> dflt;
    switch (row.rule) {
      case RcDefault::Fixed: dflt = row.by_mode[mi]; break;
      case RcDefault::Unset: break;
      // The scaled rules take the larger of the share of n and the mode's column; with a column of
      // 16, n = 100 gives 75 while n = 10 gives 16.
      case RcDefault::ThreeQuarters: dflt = std::max<std::uint64_t>(n_fraction(n, 3, 4), row.by_mode[mi]); break;
      case RcDefault::Third: dflt = std::max<std::uint64_t>(n_fraction(n, 1, 3), row.by_mode[mi]); break;
      case RcDefault::Half: dflt = std::max<std::uint64_t>(n_fraction(n, 1, 2), row.by_mode[mi]); break;
    }
    // Boolean variables always end up 0 or 1, never unset, and their floor is not applied.
    if (row.boolean) {
      s.v[i] = env.boolean(row.name, dflt.value_or(0) != 0) ? 1 : 0;
      continue;
    }
    // A value below the floor is raised to it, so PopMult set to 0 becomes 1; an unset Unset-rule
    // variable stays nullopt, so set() reports false.
    if (auto set = env.opt_uint(row.name)) s.v[i] = std::max(*set, row.floor);
    else s.v[i] = dflt;
  }
  return s;
}

RapidCoreJoin rapid_core_join_values(const RapidCoreSettings& s, std::uint64_t m, std::uint64_t level,
                                     std::uint64_t c) {
  RapidCoreJoin j;
  const std::uint64_t max_boost = s.get(RcVar::DynamicMaxBoost);
  // Keeps boost in 1..max_boost: in hybrid mode, where max_boost is 4, level 7 clamps to 3 and
  // gives boost 4; max_boost 0 behaves like 1.
  const std::uint64_t l = std::min(level, max_boost > 0 ? max_boost - 1 : 0);
  j.boost = s.on(RcVar::DynamicRecheck) ? l + 1 : 1;
  const std::uint64_t nw = s.get(RcVar::NewWindow), ec = s.get(RcVar::ExtraCap), k = s.get(RcVar::RowK);
  // Zero turns the window off; otherwise it is at least nw and 2m, but no more than nw * boost.
  // With nw = 256 and m = 300, boost 1 gives 256 and boost 3 gives 600.
  j.new_window = nw == 0 ? 0 : std::min(std::max(nw, saturating_mul(2, m)), saturating_mul(nw, j.boost));
  j.extra_cap = ec == 0 ? 0 : std::min(std::max(ec, saturating_mul(4, k)), saturating_mul(ec, j.boost));
  // Sixteen pops per PopMult, at least 16, but never more than the active count; fast mode with m
  // = 40 gives 40.
  j.pop_cap = std::min(std::max<std::uint64_t>(saturating_mul(16, s.get(RcVar::PopMult)), 16), m);
  // Without Unrefreshed, the allowance is m minus MinRefresh, floored at zero: m = 20 with 16
  // gives 4, and m = 10 gives 0.
  j.refresh_allowance =
      s.set(RcVar::Unrefreshed) ? std::min(m, s.get(RcVar::Unrefreshed)) : m - std::min(m, s.get(RcVar::MinRefresh));
  // An explicit VerifyEvery wins; otherwise the active count picks a tier. In hybrid mode with n =
  // 100, HiActive defaults to 75, so m = 80 uses VerifyHi (32).
  if (s.set(RcVar::VerifyEvery)) j.verify_period = s.get(RcVar::VerifyEvery);
  else if (m >= s.get(RcVar::HiActive)) j.verify_period = s.get(RcVar::VerifyHi);
  else if (m >= s.get(RcVar::MidActive)) j.verify_period = s.get(RcVar::VerifyMid);
  else j.verify_period = s.get(RcVar::VerifyLow);
  const bool accurate = s.mode == RapidCoreMode::Accurate;
  // Bootstrap runs only in accurate mode, with a nonzero period, and while the join counter is
  // below the round count.
  j.bootstrap = accurate && s.get(RcVar::AccurateBootstrapEvery) != 0 && c < s.get(RcVar::AccurateBootstrapRounds);
  j.replay =
      (s.mode == RapidCoreMode::Lowmem || s.mode == RapidCoreMode::Hybrid) && s.get(RcVar::HybridReplayRows) != 0;
  j.accurate_recheck = accurate && s.on(RcVar::AccurateRecheckFullscan);
  j.batch_rows = s.get(RcVar::BatchRows);
  j.replay_rows = saturating_mul(s.get(RcVar::HybridReplayRows), j.boost);
  return j;
}

std::uint64_t RapidCoreJoin::batch_size(std::uint64_t offered) const {
  // Offers at least two rows whenever two are offered, even when batch_rows is 0 or 1.
  return std::min(offered, std::max<std::uint64_t>(batch_rows, 2));
}

std::uint64_t RapidCoreJoin::replay_size(std::uint64_t offered) const {
  return std::min(offered, std::max<std::uint64_t>(replay_rows, 2));
}

std::string rapid_core_profile_line(const RapidCoreSettings& s, const RapidCoreCounters& c) {
  std::string out = "rapid-core profile: mode=";
  out += rapid_core_mode_word(s.mode);
  // Appends ", name=value", following the fixed "mode=" prefix.
  auto field = [&](const char* name, std::uint64_t v) {
    out += ", ";
    out += name;
    out += '=';
    out += std::to_string(v);
  };
  field("row_k", s.get(RcVar::RowK));
  field("pop_mult", s.get(RcVar::PopMult));
  field("min_refresh", s.get(RcVar::MinRefresh));
  field("batch_rows", s.get(RcVar::BatchRows));
  field("new_window", s.get(RcVar::NewWindow));
  field("extra_cap", s.get(RcVar::ExtraCap));
  field("strict_steps", s.get(RcVar::StrictSteps));
  field("chain_steps", s.get(RcVar::ChainSteps));
  field("row_builds", c.row_builds);
  field("row_seed_items", c.row_seed_items);
  field("refresh_calls", c.refresh_calls);
  field("eval_calls", c.eval_calls);
  field("stale_promotions", c.stale_promotions);
  field("strict_rechecks", c.strict_rechecks);
  field("strict_updates", c.strict_updates);
  field("strict_batch_rows", c.strict_batch_rows);
  field("chain_eval_steps", c.chain_eval_steps);
  field("chain_mutual", c.chain_mutual);
  field("hybrid_replays", c.hybrid_replays);
  field("hybrid_replay_rows", c.hybrid_replay_rows);
  field("mode_fullscan", c.mode_fullscan);
  field("heap_pops", c.heap_pops);
  field("inactive_skips", c.inactive_skips);
  field("token_skips", c.token_skips);
  field("seen_skips", c.seen_skips);
  field("lb_breaks", c.lb_breaks);
  field("popcap_breaks", c.popcap_breaks);
  field("fullscan_fallback", c.fullscan_fallback);
  field("fullscan_verify", c.fullscan_verify);
  out += '\n';
  return out;
}

}  // namespace veskar::tree::nj
