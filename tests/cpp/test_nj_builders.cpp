/*
 * Tests the pieces behind the neighbour-joining builders: the environment grammars of the rapid,
 * rapid-core and lazy-Q settings, the pop order of the two candidate heaps, size refusals for
 * distance matrices, exceptions leaving the thread pool, and the lower-triangle layout with its
 * scan tie rules. The settings tests set variables through the Env guard, then take an EnvSnapshot
 * and read settings from that snapshot, so the snapshot must be captured after the guard is built.
 * The last test builds whole trees with rapid_core_nj and requires the compact and plain row
 * layouts to give identical text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "common/call_context.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/threads.hpp"
#include "stats/tree/nj/distance.hpp"
#include "stats/tree/nj/pair_heap.hpp"
#include "stats/tree/nj/rapid.hpp"

using namespace veskar;
using namespace veskar::tree;
using namespace veskar::tree::nj;

namespace {

// Sets the variable, or unsets it for a null value, for one scope. Destruction always unsets it,
// so a value that existed before the test is not restored.
struct Env {
  Env(const char* name, const char* value) : name_(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() { ::unsetenv(name_); }
  const char* name_;
};

// kMax is what "18446744073709551615" (2^64-1) must parse to; one more, 2^64, no longer fits and
// falls back to the default.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// One grammar for the three rapid settings: unset and unusable text give the default, an
// empty value too; 0 means 1 for the pop multiplier only.
TEST(RapidSettings, GrammarTable) {
  // Each row gives the value that each of the three variables must read when that text is its only
  // setting.
  struct Case {
    const char* text;
    std::uint64_t pop_mult, unrefreshed, verify_every;
  };
  // The unset row shows the defaults (pop multiplier 8, the other two 0). Surrounding whitespace
  // and one leading plus are accepted: " +12\n" reads 12. Any other form falls back to the
  // default: a minus, a fraction, an exponent, a second sign, a bare sign or hex.
  const Case cases[] = {
      {nullptr, 8, 0, 0},
      {"", 8, 0, 0},
      {"  ", 8, 0, 0},
      {"0", 1, 0, 0},
      {"3", 3, 3, 3},
      {" +12\n", 12, 12, 12},
      {"-1", 8, 0, 0},
      {"1.5", 8, 0, 0},
      {"1e3", 8, 0, 0},
      {"++4", 8, 0, 0},
      {"+", 8, 0, 0},
      {"0x10", 8, 0, 0},
      {"18446744073709551615", kMax, kMax, kMax},
      {"18446744073709551616", 8, 0, 0},
  };
  const char* vars[] = {"VESKAR_RAPID_POP_MULT", "VESKAR_RAPID_UNREFRESHED", "VESKAR_RAPID_VERIFY_EVERY"};
  for (const Case& c : cases) {
    // Only one variable is set per pass. The other two must read as a default-constructed
    // RapidSettings does, which the loop at 248 checks for every w other than v.
    for (int v = 0; v < 3; ++v) {
      Env e(vars[v], c.text);
      const RapidSettings s = read_rapid_settings(EnvSnapshot::capture());
      const std::uint64_t want[] = {c.pop_mult, c.unrefreshed, c.verify_every};
      const std::uint64_t got[] = {s.pop_mult, s.unrefreshed, s.verify_every};
      const RapidSettings d;  // the other two keep their defaults
      const std::uint64_t dflt[] = {d.pop_mult, d.unrefreshed, d.verify_every};
      for (int w = 0; w < 3; ++w)
        EXPECT_EQ(got[w], w == v ? want[w] : dflt[w]) << vars[v] << "=" << (c.text ? c.text : "(unset)");
    }
  }
}

// Pops in ascending key order, where keys form a total order: -NaN first, then -inf, then -0
// before +0, and +inf before the positive NaN. Equal keys pop the larger row first, and row 7's
// three entries pop the one with epoch 2 and stamp 5 first. Duplicates are not merged: ten pushes
// give ten pops.
TEST(PairCandidateHeap, PopOrder) {
  PairCandidateHeap h;
  // keys 1.0, -inf, 1.0 for rows 3, 5, 7: row 5, then 7 (larger row first on equal keys), then 3
  h.push({1.0, 3, 0, 0});
  h.push({-kInf, 5, 0, 0});
  h.push({1.0, 7, 0, 0});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  h.push({nan, 1, 0, 0});
  h.push({kInf, 2, 0, 0});
  // Negating the quiet NaN sets its sign bit. This entry must pop first of all, while row 1's
  // positive NaN pops last.
  h.push({-nan, 9, 0, 0});
  h.push({1.0, 7, 2, 0});
  h.push({1.0, 7, 2, 5});
  // -0.0 == 0.0, yet the heap still orders the two. The signbit checks at 280 and 281 confirm that
  // the -0 entry came out first.
  h.push({-0.0, 4, 0, 0});
  h.push({0.0, 4, 0, 0});
  std::vector<std::uint64_t> rows, epochs, stamps;
  std::vector<double> keys;
  while (auto e = h.pop()) {
    rows.push_back(e->row);
    epochs.push_back(e->epoch);
    stamps.push_back(e->stamp);
    keys.push_back(e->key);
  }
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{9, 5, 4, 4, 7, 7, 7, 3, 2, 1}));
  EXPECT_EQ(epochs[4], 2u);
  EXPECT_EQ(stamps[4], 5u);
  EXPECT_EQ(stamps[5], 0u);
  EXPECT_TRUE(std::signbit(keys[2]));  // -0 before +0
  EXPECT_FALSE(std::signbit(keys[3]));
  EXPECT_FALSE(h.pop().has_value());
}

TEST(NodeKeyHeap, KeepsTheFirstEntries) {
  NodeKeyHeap<true> h;
  for (std::uint32_t i = 0; i < 100; ++i) h.push({static_cast<double>(i % 10), i});
  // Keeps the 15 entries that would pop first, not the first 15 pushed. Key 0 has ten ids (0, 10,
  // ..., 90), so key 1 fills the remaining five with its largest ids.
  h.keep_first(15);
  ASSERT_EQ(h.size(), 15u);
  // key 0: ids 90, 80, ..., 0 (larger index first); then key 1: 91, 81, 71, 61, 51
  std::vector<std::uint32_t> got;
  while (!h.empty()) got.push_back(h.pop().node);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{90, 80, 70, 60, 50, 40, 30, 20, 10, 0, 91, 81, 71, 61, 51}));
}

// square_cells(3) is 3*3. Refusal starts at n = 2^31 even though 2^31 squared, 2^62, still fits in
// 64 bits, so the limit is tighter than raw product overflow.
TEST(DistanceMatrix, SizesThatCannotBeAddressedAreRefused) {
  EXPECT_EQ(square_cells(3), 9u);
  for (std::size_t n : {std::size_t{1} << 32, std::size_t{1} << 31, std::numeric_limits<std::size_t>::max()}) {
    try {
      square_cells(n);
      ADD_FAILURE() << n;
    } catch (const BoundaryError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ValueError);
      EXPECT_EQ(e.message(), "distance matrix size overflow");
    }
  }
}

// An allocation failure inside a pool task reaches the caller as std::bad_alloc (the
// boundary's MemoryError), not as a crash of the worker.
TEST(DistanceMatrix, AllocationFailureInPoolTaskPropagates) {
  // Tasks whose first argument is 32 or more throw. EXPECT_THROW requires the same exception type
  // to come out of parallel_for in the calling thread.
  ThreadPool pool(4);
  EXPECT_THROW(pool.parallel_for(0, 64,
                                 [](std::size_t b, std::size_t) {
                                   if (b >= 32) throw std::bad_alloc();
                                 }),
               std::bad_alloc);
}

#include "stats/tree/nj/lazyq.hpp"
#include "stats/tree/nj/lower_tri.hpp"
#include "stats/tree/nj/rapid_core_settings.hpp"

namespace {

// shown() turns an empty optional into U, so a U in kDefaults means the setting must have no value
// at n = 1000.
constexpr std::uint64_t U = kMax;  // stands for "unset" in the table below

// ModeDefaultsTable indexes these four columns by static_cast<int>(mode), so their order must
// follow RapidCoreMode's values.
struct ModeDefaults {
  const char* name;
  std::uint64_t fast, lowmem, hybrid, accurate;  // for n = 1000
};

// The documented defaults per mode, written out independently of the builder's own table.
const ModeDefaults kDefaults[] = {
    {"VESKAR_RAPID_POP_MULT", 4, 4, 4, 8},
    {"VESKAR_RAPID_UNREFRESHED", U, U, U, U},
    {"VESKAR_RAPID_MIN_REFRESH", 16, 16, 16, 32},
    {"VESKAR_RAPID_BATCH_ROWS", 8, 12, 16, 24},
    {"VESKAR_RAPID_NEW_WINDOW", 0, 256, 256, 0},
    {"VESKAR_RAPID_EXTRA_CAP", 0, 64, 64, 0},
    {"VESKAR_RAPID_STRICT_STEPS", 2, 6, 8, 8},
    {"VESKAR_RAPID_CHAIN_STEPS", 8, 12, 16, 16},
    {"VESKAR_RAPID_VERIFY_EVERY", U, U, U, U},
    {"VESKAR_RAPID_VERIFY_HI", 0, 0, 32, 16},
    {"VESKAR_RAPID_VERIFY_MID", 0, 0, 64, 64},
    {"VESKAR_RAPID_VERIFY_LOW", 0, 0, 0, 0},
    {"VESKAR_RAPID_HI_ACTIVE", 750, 750, 750, 750},
    {"VESKAR_RAPID_MID_ACTIVE", 333, 333, 333, 333},
    {"VESKAR_RAPID_HYBRID_REPLAY_ROWS", 0, 48, 64, 0},
    {"VESKAR_RAPID_HYBRID_REPLAY_EVERY", 0, 8, 8, 0},
    {"VESKAR_RAPID_DYNAMIC_RECHECK", 0, 1, 1, 0},
    {"VESKAR_RAPID_DYNAMIC_MAX_BOOST", 1, 3, 4, 1},
    {"VESKAR_RAPID_LOWMEM_GLOBAL_ROWS", 0, 4, 4, 0},
    {"VESKAR_RAPID_LOWMEM_LOCAL_EVERY", 0, 2, 4, 0},
    {"VESKAR_RAPID_ACCURATE_BOOTSTRAP_ROUNDS", 0, 0, 0, 96},
    {"VESKAR_RAPID_ACCURATE_BOOTSTRAP_EVERY", 0, 0, 0, 8},
    {"VESKAR_RAPID_ACCURATE_RECHECK_FULLSCAN", 0, 0, 0, 1},
    {"VESKAR_RAPID_ACCURATE_RECHECK_ACTIVE", 500, 500, 500, 500},
    {"VESKAR_RAPID_CORE_ROW_K", 64, 48, 64, 128},
    {"VESKAR_RAPID_CORE_PROFILE", 0, 0, 0, 0},
};

std::uint64_t shown(const RapidCoreSettings& s, std::size_t i) { return s.v[i].has_value() ? *s.v[i] : U; }

}  // namespace

TEST(RapidCoreSettings, ModeDefaultsTable) {
  // kDefaults must have one row per setting, in the same order as kRapidCoreTable; the name check
  // at 385 enforces the order.
  ASSERT_EQ(std::size(kDefaults), kRcVars);
  const struct {
    const char* word;
    RapidCoreMode mode;
  } words[] = {{nullptr, RapidCoreMode::Fast},
               {"fast", RapidCoreMode::Fast},
               {" LowMem\n", RapidCoreMode::Lowmem},
               {"hybrid", RapidCoreMode::Hybrid},
               {"\tAccurate ", RapidCoreMode::Accurate},
               {"turbo", RapidCoreMode::Fast},
               {"", RapidCoreMode::Fast},
               {"accurate!", RapidCoreMode::Fast}};
  for (const auto& w : words) {
    Env e("VESKAR_RAPID_CORE_MODE", w.word);
    const RapidCoreSettings s = read_rapid_core_settings(EnvSnapshot::capture(), 1000);
    EXPECT_EQ(s.mode, w.mode) << (w.word ? w.word : "(unset)");
    for (std::size_t i = 0; i < kRcVars; ++i) {
      EXPECT_STREQ(kRapidCoreTable[i].name, kDefaults[i].name);
      const std::uint64_t want[] = {kDefaults[i].fast, kDefaults[i].lowmem, kDefaults[i].hybrid, kDefaults[i].accurate};
      EXPECT_EQ(shown(s, i), want[static_cast<int>(w.mode)]) << kDefaults[i].name;
    }
  }
}

TEST(RapidCoreSettings, SizeDependentDefaultsAndClamps) {
  // The active-count values scale with n: at n = 1000 they are 750, 333 and 500 (3n/4, n/3, n/2).
  // At n = 20 those fractions would give 15, 6 and 10, but the results are 16, 8 and 16, so small
  // sizes are clamped from below.
  RapidCoreSettings s = read_rapid_core_settings(EnvSnapshot::capture(), 20);
  EXPECT_EQ(s.get(RcVar::HiActive), 16u);
  EXPECT_EQ(s.get(RcVar::MidActive), 8u);
  EXPECT_EQ(s.get(RcVar::AccurateRecheckActive), 16u);
  s = read_rapid_core_settings(EnvSnapshot::capture(), std::numeric_limits<std::size_t>::max());  // no overflow in 3n/4
  // For n = 2^64-1, max/4*3+2 = (2^62-1)*3+2 = 3*2^62-1, which is exactly floor(3n/4); computing
  // 3*n first would overflow.
  EXPECT_EQ(s.get(RcVar::HiActive), std::numeric_limits<std::uint64_t>::max() / 4 * 3 + 2);
  struct Case {
    const char* var;
    const char* text;
    RcVar field;
    std::uint64_t want;
  } cases[] = {
      {"VESKAR_RAPID_CORE_ROW_K", "3", RcVar::RowK, 8},
      {"VESKAR_RAPID_CORE_ROW_K", "9", RcVar::RowK, 9},
      {"VESKAR_RAPID_POP_MULT", "0", RcVar::PopMult, 1},
      {"VESKAR_RAPID_MIN_REFRESH", "0", RcVar::MinRefresh, 1},
      {"VESKAR_RAPID_DYNAMIC_MAX_BOOST", "0", RcVar::DynamicMaxBoost, 1},
      {"VESKAR_RAPID_BATCH_ROWS", "0", RcVar::BatchRows, 0},
      {"VESKAR_RAPID_STRICT_STEPS", "-3", RcVar::StrictSteps, 2},  // unparsable: the mode default
      {"VESKAR_RAPID_VERIFY_EVERY", "0", RcVar::VerifyEvery, 0},
      {"VESKAR_RAPID_HI_ACTIVE", " +5 ", RcVar::HiActive, 5},
      {"VESKAR_RAPID_DYNAMIC_RECHECK", "yes", RcVar::DynamicRecheck, 1},
      {"VESKAR_RAPID_DYNAMIC_RECHECK", "", RcVar::DynamicRecheck, 0},
  };
  for (const Case& c : cases) {
    Env e(c.var, c.text);
    EXPECT_EQ(read_rapid_core_settings(EnvSnapshot::capture(), 1000).get(c.field), c.want) << c.var << "=" << c.text;
  }
  {
    Env e("VESKAR_RAPID_VERIFY_EVERY", "0");
    // set() tells an explicit 0 apart from unset, which matters because VerifyEvery's default is
    // to have no value.
    EXPECT_TRUE(read_rapid_core_settings(EnvSnapshot::capture(), 1000).set(RcVar::VerifyEvery));  // set to 0, not unset
  }
  {
    Env mode("VESKAR_RAPID_CORE_MODE", "hybrid");
    Env e("VESKAR_RAPID_DYNAMIC_RECHECK", "0");  // an explicit false beats the mode's true
    // Hybrid's own default for DynamicRecheck is 1 (see kDefaults), so this reading of 0 can only
    // come from the variable.
    EXPECT_EQ(read_rapid_core_settings(EnvSnapshot::capture(), 1000).get(RcVar::DynamicRecheck), 0u);
  }
}

// Setting inputs near 2^63 and 2^64 checks that derived products saturate rather than wrap.
// pop_cap comes out as 500, the first argument, instead of a wrapped product, and
// replay_size(1000) gives 1000.
TEST(RapidCoreSettings, DerivedValuesSaturate) {
  Env mode("VESKAR_RAPID_CORE_MODE", "hybrid");
  Env w("VESKAR_RAPID_NEW_WINDOW", "18446744073709551615");
  Env x("VESKAR_RAPID_EXTRA_CAP", "9223372036854775808");
  Env p("VESKAR_RAPID_POP_MULT", "18446744073709551615");
  Env r("VESKAR_RAPID_HYBRID_REPLAY_ROWS", "9223372036854775808");
  const RapidCoreSettings s = read_rapid_core_settings(EnvSnapshot::capture(), 1000);
  RapidCoreJoin j = rapid_core_join_values(s, 500, 100, 0);
  EXPECT_EQ(j.boost, 4u);  // level clamped to max_boost - 1
  EXPECT_EQ(j.new_window, kMax);
  EXPECT_EQ(j.extra_cap, std::uint64_t{1} << 63);  // min(2^63, 2^63 * 4 saturated), not a wrapped 0
  EXPECT_EQ(j.pop_cap, 500u);
  EXPECT_EQ(j.replay_size(1000), 1000u);
  // 500 minus hybrid's MIN_REFRESH of 16. At 455, with a first argument of 10, that difference
  // would go negative, and the allowance is 0 instead.
  EXPECT_EQ(j.refresh_allowance, 500u - 16u);
  // The verify period depends on the first argument m. It uses hybrid's VERIFY_HI (32) for m =
  // 800, VERIFY_MID (64) for m = 500 between MID_ACTIVE 333 and HI_ACTIVE 750, and VERIFY_LOW (0)
  // for m = 10.
  EXPECT_EQ(j.verify_period, 64u);  // 333 <= m < 750
  j = rapid_core_join_values(s, 800, 0, 0);
  EXPECT_EQ(j.verify_period, 32u);
  EXPECT_EQ(j.boost, 1u);
  EXPECT_EQ(j.batch_size(1), 1u);
  // Gives 1 for an argument of 1 and hybrid's BATCH_ROWS of 16 for an argument of 100.
  EXPECT_EQ(j.batch_size(100), 16u);
  EXPECT_TRUE(j.replay);
  EXPECT_FALSE(j.bootstrap);
  EXPECT_EQ(rapid_core_join_values(s, 10, 0, 0).verify_period, 0u);
  EXPECT_EQ(rapid_core_join_values(s, 10, 0, 0).refresh_allowance, 0u);
}

TEST(LazyQSettings, Grammar) {
  struct Case {
    const char* text;
    std::uint64_t refine, steps;
  } cases[] = {{nullptr, 0, 64}, {"", 0, 64}, {"0", 0, 0}, {"5", 5, 5}, {"-2", 0, 64}, {"2.5", 0, 64}};
  for (const Case& c : cases) {
    Env a("VESKAR_LT_LAZYQ_REFINE_EVERY", c.text);
    Env b("VESKAR_LT_LAZYQ_HILL_STEPS", c.text);
    const LazyQSettings s = read_lazyq_settings(EnvSnapshot::capture());
    EXPECT_EQ(s.refine_every, c.refine);
    EXPECT_EQ(s.hill_steps, c.steps);  // 0 is read as 0; the climb treats it as 1
  }
}

// Pairs are stored once with no diagonal: index(i, j) for i > j is i*(i-1)/2 + j, and the argument
// order does not matter. For example, (4, 3) gives 6 + 3 = 9 and (2, 1) gives 1 + 1 = 2, and
// row(4) is the run of four cells starting at index(4, 0).
TEST(LowerTri, IndexLayoutAndCapacity) {
  LowerTriMatrix D(5);
  EXPECT_EQ(LowerTriMatrix::index(1, 0), 0u);
  EXPECT_EQ(LowerTriMatrix::index(0, 1), 0u);
  EXPECT_EQ(LowerTriMatrix::index(2, 0), 1u);
  EXPECT_EQ(LowerTriMatrix::index(2, 1), 2u);
  EXPECT_EQ(LowerTriMatrix::index(4, 3), 9u);
  D.set(3, 4, 7.0);
  EXPECT_EQ(D.at(4, 3), 7.0);
  EXPECT_EQ(D.row(4)[3], 7.0);
  try {
    // 2^33 rows would need about 2^65 cells, so construction must throw the same overflow error as
    // square_cells.
    LowerTriMatrix huge(std::size_t{1} << 33);
    ADD_FAILURE();
  } catch (const BoundaryError& e) {
    EXPECT_EQ(e.message(), "distance matrix size overflow");
  }
  const std::uint8_t cells[] = {'A', 'C', 'A', 'G', 'A', 'T'};
  AlignmentView aln{cells, 3, 2, 2, 1};
  try {
    // This call asks for a capacity of 2 nodes for 3 taxa and must fail with a ValueError naming
    // both numbers.
    lower_tri_jc_distance_matrix(aln, 3, 1, 2, Pool(PoolPolicy::serial()));
    ADD_FAILURE();
  } catch (const BoundaryError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValueError);
    EXPECT_EQ(e.message(), "invalid lower-tri capacity: cap_nodes=2 < n_taxa=3");
  }
}

TEST(LowerTri, ScansFollowTheirTieRules) {
  const Pool serial(PoolPolicy::serial());
  // Five rows, all distances 1: every Q ties.
  LowerTriMatrix D(5);
  for (std::size_t i = 1; i < 5; ++i)
    for (std::size_t j = 0; j < i; ++j) D.set(i, j, 1.0);
  // pos maps each row to its place in this list: pos[3] = 0, pos[0] = 1, pos[4] = 2, pos[1] = 3,
  // and inactive row 2 has kTriNone.
  std::vector<std::size_t> active{3, 0, 4, 1};  // list order, row 2 inactive
  std::vector<double> r(5);
  lower_tri_row_sums(active, D, r);
  // Each active row sums its distances to the three other active rows, 3 in all. Inactive row 2
  // gets 0.
  EXPECT_EQ(r, (std::vector<double>{3, 3, 0, 3, 3}));
  std::vector<std::uint8_t> flag{1, 1, 0, 1, 1};
  std::vector<std::size_t> pos{1, 3, kTriNone, 0, 2};
  TriRows t{&D, 5, flag.data(), nullptr, pos.data(), r.data(), 4};
  EXPECT_EQ(lower_tri_best_partner(t, 3).first, 0u);  // smallest row among equal Q
  EXPECT_EQ(lower_tri_best_partner(t, 0).first, 1u);
  // All Q tie: the pair with the smallest (first, second), each pair taken in list order.
  TriPair p = lower_tri_best_pair(t, 3, 0, serial);
  EXPECT_EQ(p.a, 0u);
  EXPECT_EQ(p.b, 1u);
  flag = {0, 1, 0, 0, 1};  // rows 4 then 1 in list order: the pair stays (4, 1)
  p = lower_tri_best_pair(t, 4, 1, serial);
  EXPECT_EQ(p.a, 4u);
  EXPECT_EQ(p.b, 1u);
  flag = {1, 1, 0, 1, 1};
  // A NaN distance is never taken; +inf is taken when nothing finite is left.
  D.set(3, 0, std::numeric_limits<double>::quiet_NaN());
  D.set(3, 1, kInf);
  D.set(4, 3, kInf);
  // Row 3's distance to row 0 is now NaN, so row 0 is skipped. Rows 1 and 4 both sit at +inf, and
  // the smaller row, 1, wins. At 529 row 3 is the only flagged row, so no partner exists.
  EXPECT_EQ(lower_tri_best_partner(t, 3).first, 1u);
  flag = {0, 0, 0, 1, 0};
  EXPECT_EQ(lower_tri_best_partner(t, 3).first, kTriNone);
}

#include <random>
#include <string>

#include "stats/tree/nj/rapid_core.hpp"

namespace {

// Sequences evolved along a random tree (each branch changes a site with probability p); with
// `copies` the taxa repeat a few sequences, so Q ties everywhere.
std::vector<std::uint8_t> simulated_alignment(std::size_t n, std::size_t sites, unsigned seed, bool copies) {
  // Each new sequence copies a random earlier one and redraws each site with chance 6/100. A
  // redraw can pick the same base, so the true change rate is lower.
  std::mt19937_64 rng(seed);
  const char bases[] = "ACGT";
  std::vector<std::vector<std::uint8_t>> seq(1, std::vector<std::uint8_t>(sites));
  for (auto& c : seq[0]) c = static_cast<std::uint8_t>(bases[rng() % 4]);
  while (seq.size() < n) {
    const std::size_t parent = rng() % seq.size();
    std::vector<std::uint8_t> child = seq[parent];
    for (auto& c : child)
      if (rng() % 100 < 6) c = static_cast<std::uint8_t>(bases[rng() % 4]);
    seq.push_back(std::move(child));
  }
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    // With copies, taxon i takes one of the first seven sequences at random. Among 300 taxa many
    // are therefore identical, which gives equal distances and ties in Q.
    const auto& s = seq[copies ? rng() % 7 : i];
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

}  // namespace

// The compact rows (slot reuse, scans cut at the join's best Q) give the same tree as every node
// in its own row with every scan run to its end, in every mode and with the windows and caps
// that keep joined-away rows alive.
TEST(RapidCore, CompactRowsGiveThePlainText) {
  const Pool serial(PoolPolicy::serial());
  struct Setting {
    const char* mode;
    const char* window;
    const char* cap;
  } settings[] = {{"fast", nullptr, nullptr},   {"lowmem", nullptr, nullptr},
                  {"hybrid", nullptr, nullptr}, {"accurate", nullptr, nullptr},
                  {"fast", nullptr, "16"},      {"hybrid", "8", "16"},
                  {"lowmem", "3", "9"}};
  for (bool copies : {false, true}) {
    const std::size_t n = 300, sites = 400;
    const auto cells = simulated_alignment(n, sites, copies ? 7 : 8, copies);
    // Each taxon's row is sites cells long, matching the concatenation in simulated_alignment.
    const AlignmentView aln{cells.data(), n, sites, static_cast<std::ptrdiff_t>(sites), 1};
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) names.push_back(std::to_string(i));
    for (const Setting& s : settings) {
      // A null window or cap unsets its variable, so that row uses the mode's default for it.
      Env mode("VESKAR_RAPID_CORE_MODE", s.mode);
      Env window("VESKAR_RAPID_NEW_WINDOW", s.window);
      Env cap("VESKAR_RAPID_EXTRA_CAP", s.cap);
      // The settings are read with the real n, so the size-dependent values match this tree.
      const RapidCoreSettings set = read_rapid_core_settings(EnvSnapshot::capture(), n);
      const std::string compact = rapid_core_nj(aln, names, 1, serial, set, RapidCoreRows::compact);
      EXPECT_EQ(compact, rapid_core_nj(aln, names, 1, serial, set, RapidCoreRows::plain))
          << s.mode << " window=" << (s.window ? s.window : "-") << " cap=" << (s.cap ? s.cap : "-")
          << " copies=" << copies;
    }
  }
}
