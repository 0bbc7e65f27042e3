#include <gtest/gtest.h>

#include <string>

#include "stats/tree/tree_common.hpp"

using namespace veskar::tree;

TEST(TreeServices, NewickLabelQuoting) {
  EXPECT_EQ(newick_label("S_1.a-b"), "S_1.a-b");
  EXPECT_EQ(newick_label("S 1"), "'S 1'");
  EXPECT_EQ(newick_label("O'Brien"), "'O_Brien'");
  EXPECT_EQ(newick_label("x:y"), "'x:y'");
  EXPECT_EQ(newick_label("s\xC3\xA9"), "'s\xC3\xA9'");
  EXPECT_EQ(newick_label(""), "");
}

TEST(TreeServices, FixedNeverPrintsNegativeZero) {
  std::string s;
  append_fixed(s, -0.0, 10);
  s += ' ';
  append_fixed(s, -1e-13, 10);
  s += ' ';
  append_fixed(s, 0.15204941551, 10);
  s += ' ';
  append_fixed(s, 0.8666666, 3);
  EXPECT_EQ(s, "0.0000000000 0.0000000000 0.1520494155 0.867");
  EXPECT_EQ(clamp_length(-0.0), 0.0);
  EXPECT_FALSE(std::signbit(clamp_length(-0.0)));
}

TEST(TreeServices, PoolCountsAreClampedAndOneMeansNoPool) {
  EXPECT_EQ(tree_pool(1), nullptr);
  auto p = tree_pool(3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->workers(), 3u);
  auto huge = tree_pool(1000000);
  ASSERT_NE(huge, nullptr);
  EXPECT_LE(huge->workers(), std::max<std::size_t>(4 * veskar::available_parallelism(), 8));
}
