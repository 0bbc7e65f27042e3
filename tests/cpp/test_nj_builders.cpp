#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "common/error.hpp"
#include "common/threads.hpp"
#include "stats/tree/nj/distance.hpp"
#include "stats/tree/nj/pair_heap.hpp"
#include "stats/tree/nj/rapid.hpp"

using namespace veskar;
using namespace veskar::tree;

namespace {

struct Env {
  Env(const char* name, const char* value) : name_(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() { ::unsetenv(name_); }
  const char* name_;
};

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// One grammar for the three rapid settings: unset and unusable text give the default, an
// empty value too; 0 means 1 for the pop multiplier only.
TEST(RapidSettings, GrammarTable) {
  struct Case {
    const char* text;
    std::uint64_t pop_mult, unrefreshed, verify_every;
  };
  const Case cases[] = {
      {nullptr, 8, 0, 0},   {"", 8, 0, 0},     {"  ", 8, 0, 0},         {"0", 1, 0, 0},
      {"3", 3, 3, 3},       {" +12\n", 12, 12, 12}, {"-1", 8, 0, 0},     {"1.5", 8, 0, 0},
      {"1e3", 8, 0, 0},     {"++4", 8, 0, 0},  {"+", 8, 0, 0},          {"0x10", 8, 0, 0},
      {"18446744073709551615", kMax, kMax, kMax}, {"18446744073709551616", 8, 0, 0},
  };
  const char* vars[] = {"VESKAR_RAPID_POP_MULT", "VESKAR_RAPID_UNREFRESHED", "VESKAR_RAPID_VERIFY_EVERY"};
  for (const Case& c : cases) {
    for (int v = 0; v < 3; ++v) {
      Env e(vars[v], c.text);
      const RapidSettings s = read_rapid_settings();
      const std::uint64_t want[] = {c.pop_mult, c.unrefreshed, c.verify_every};
      const std::uint64_t got[] = {s.pop_mult, s.unrefreshed, s.verify_every};
      const RapidSettings d;  // the other two keep their defaults
      const std::uint64_t dflt[] = {d.pop_mult, d.unrefreshed, d.verify_every};
      for (int w = 0; w < 3; ++w)
        EXPECT_EQ(got[w], w == v ? want[w] : dflt[w]) << vars[v] << "=" << (c.text ? c.text : "(unset)");
    }
  }
}

TEST(PairCandidateHeap, PopOrder) {
  PairCandidateHeap h;
  // keys 1.0, -inf, 1.0 for rows 3, 5, 7: row 5, then 7 (larger row first on equal keys), then 3
  h.push({1.0, 3, 0, 0});
  h.push({-kInf, 5, 0, 0});
  h.push({1.0, 7, 0, 0});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  h.push({nan, 1, 0, 0});
  h.push({kInf, 2, 0, 0});
  h.push({-nan, 9, 0, 0});
  h.push({1.0, 7, 2, 0});
  h.push({1.0, 7, 2, 5});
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
  h.keep_first(15);
  ASSERT_EQ(h.size(), 15u);
  // key 0: ids 90, 80, ..., 0 (larger index first); then key 1: 91, 81, 71, 61, 51
  std::vector<std::uint32_t> got;
  while (!h.empty()) got.push_back(h.pop().node);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{90, 80, 70, 60, 50, 40, 30, 20, 10, 0, 91, 81, 71, 61, 51}));
}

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
  ThreadPool pool(4);
  EXPECT_THROW(pool.parallel_for(0, 64,
                                 [](std::size_t b, std::size_t) {
                                   if (b >= 32) throw std::bad_alloc();
                                 }),
               std::bad_alloc);
}
