// Settings, per-join derived values, counters and profile line of the rapid-core builder.
//
// VESKAR_RAPID_CORE_MODE picks fast (also for an unset or unknown word), lowmem, hybrid or
// accurate; the mode gives each of the other variables its default, and a variable that is
// set overrides it. The table of variables, defaults and clamps is data (kRapidCoreTable).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/env.hpp"

namespace veskar::tree::nj {

enum class RapidCoreMode { Fast, Lowmem, Hybrid, Accurate };
const char* rapid_core_mode_word(RapidCoreMode m);

// The variables, in the order of the table.
enum class RcVar : std::size_t {
  PopMult,
  Unrefreshed,
  MinRefresh,
  BatchRows,
  NewWindow,
  ExtraCap,
  StrictSteps,
  ChainSteps,
  VerifyEvery,
  VerifyHi,
  VerifyMid,
  VerifyLow,
  HiActive,
  MidActive,
  HybridReplayRows,
  HybridReplayEvery,
  DynamicRecheck,
  DynamicMaxBoost,
  LowmemGlobalRows,
  LowmemLocalEvery,
  AccurateBootstrapRounds,
  AccurateBootstrapEvery,
  AccurateRecheckFullscan,
  AccurateRecheckActive,
  RowK,
  Profile,
  Count
};
inline constexpr std::size_t kRcVars = static_cast<std::size_t>(RcVar::Count);

// How a default depends on the number of taxa n, when it does.
enum class RcDefault { Fixed, Unset, ThreeQuarters, Third, Half };

struct RcRow {
  const char* name;
  bool boolean;
  RcDefault rule;
  std::uint64_t by_mode[4];  // fast, lowmem, hybrid, accurate (Fixed rule)
  std::uint64_t floor;       // set values below it become it (0: no clamp)
};
extern const std::array<RcRow, kRcVars> kRapidCoreTable;

struct RapidCoreSettings {
  RapidCoreMode mode = RapidCoreMode::Fast;
  std::array<std::optional<std::uint64_t>, kRcVars> v{};  // booleans as 0/1; nullopt = unset
  std::uint64_t get(RcVar x) const { return v[static_cast<std::size_t>(x)].value_or(0); }
  bool set(RcVar x) const { return v[static_cast<std::size_t>(x)].has_value(); }
  bool on(RcVar x) const { return get(x) != 0; }
};

// Reads the mode and every variable for a call over n taxa; never fails.
RapidCoreSettings read_rapid_core_settings(const EnvSnapshot& env, std::size_t n);

// Values of one join, from the settings, the active count m, the dynamic level L and the
// join counter c. Products saturate.
struct RapidCoreJoin {
  std::uint64_t boost = 1;
  std::uint64_t new_window = 0;
  std::uint64_t extra_cap = 0;
  std::uint64_t pop_cap = 0;
  std::uint64_t refresh_allowance = 0;
  std::uint64_t verify_period = 0;
  bool bootstrap = false;
  bool replay = false;
  bool accurate_recheck = false;
  std::uint64_t batch_size(std::uint64_t offered) const;
  std::uint64_t replay_size(std::uint64_t offered) const;
  std::uint64_t batch_rows = 0, replay_rows = 0;
};
RapidCoreJoin rapid_core_join_values(const RapidCoreSettings& s, std::uint64_t m, std::uint64_t level, std::uint64_t c);

struct RapidCoreCounters {
  std::uint64_t row_builds = 0, row_seed_items = 0, refresh_calls = 0, eval_calls = 0, stale_promotions = 0,
                strict_rechecks = 0, strict_updates = 0, strict_batch_rows = 0, chain_eval_steps = 0, chain_mutual = 0,
                hybrid_replays = 0, hybrid_replay_rows = 0, mode_fullscan = 0, heap_pops = 0, inactive_skips = 0,
                token_skips = 0, seen_skips = 0, lb_breaks = 0, popcap_breaks = 0, fullscan_fallback = 0,
                fullscan_verify = 0;
};

// "rapid-core profile: mode=..., ..." with its line end.
std::string rapid_core_profile_line(const RapidCoreSettings& s, const RapidCoreCounters& c);

}  // namespace veskar::tree::nj
