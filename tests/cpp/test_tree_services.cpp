/*
 * Tests the shared tree output helpers: quoting of Newick labels, fixed-point formatting that
 * never prints negative zero, and how a thread count becomes a call pool. It also runs the
 * neighbor-joining and maximum-likelihood Newick writers on a 300000-leaf ladder. In the ladder,
 * each internal node joins one new leaf with the previous subtree, so the tree's depth is close to
 * its leaf count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "stats/tree/tree_common.hpp"

using namespace veskar::tree;

TEST(TreeServices, NewickLabelQuoting) {
  // Letters, digits, underscore, dot and hyphen pass unquoted; a space, colon or non-ASCII byte
  // forces single quotes.
  EXPECT_EQ(newick_label("S_1.a-b"), "S_1.a-b");
  EXPECT_EQ(newick_label("S 1"), "'S 1'");
  EXPECT_EQ(newick_label("O'Brien"), "'O''Brien'");
  // The two inner quotes are each doubled to four, then wrapped in two more, giving six.
  EXPECT_EQ(newick_label("''"), "''''''");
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
  // -1e-13 rounds to zero at ten places and prints without a sign, like -0.0; 0.8666666 rounds to
  // 0.867 at three places.
  EXPECT_EQ(s, "0.0000000000 0.0000000000 0.1520494155 0.867");
  EXPECT_EQ(clamp_length(-0.0), 0.0);
  // -0.0 == 0.0 holds anyway, so only signbit shows that the clamp returns a positive zero.
  EXPECT_FALSE(std::signbit(clamp_length(-0.0)));
}

TEST(TreeServices, PoolCountsAreClampedAndOneMeansNoPool) {
  // One thread yields a serial pool; larger counts get pool_size workers, capped at the processor
  // count.
  EXPECT_TRUE(tree_call_pool(veskar::PoolPolicy::bounded_from_threads(1)).serial());
  const auto p = tree_call_pool(veskar::PoolPolicy::bounded_from_threads(3));
  ASSERT_FALSE(p.serial());
  EXPECT_EQ(p.workers(), veskar::pool_size(3));
  const auto huge = tree_call_pool(veskar::PoolPolicy::bounded_from_threads(1000000));
  ASSERT_FALSE(huge.serial());
  EXPECT_EQ(huge.workers(), veskar::available_parallelism());
}

#include "stats/tree/ml/ml_entry.hpp"
#include "stats/tree/nj/nj.hpp"

// Writers walk the tree without recursion: a ladder far deeper than any call stack allows.
TEST(TreeServices, NewickWritersHandleVeryDeepLadders) {
  constexpr std::size_t n = 300000;
  nj::NjNode leaf;
  leaf.name = std::string(1, 'x');
  std::vector<nj::NjNode> nodes(n, leaf);
  std::size_t prev = 0;
  // Nodes 0 to n-1 are leaves; each new internal node joins leaf i (length 0.5) with the previous
  // subtree (length -0.0), starting from leaf 0, so the last pushed node is the root.
  for (std::size_t i = 1; i < n; ++i) {
    nj::NjNode j;
    j.leaf = false;
    j.left = i;
    j.right = prev;
    j.left_len = 0.5;
    j.right_len = -0.0;
    nodes.push_back(j);
    prev = nodes.size() - 1;
  }
  const std::string text = nj::nj_newick(nodes, prev);
  EXPECT_EQ(std::count(text.begin(), text.end(), '('), static_cast<std::ptrdiff_t>(n - 1));
  // The -0.0 right lengths print as zeros with no sign.
  EXPECT_EQ(text.find("-0"), std::string::npos);
  EXPECT_TRUE(std::string_view(text).starts_with("(x:0.5000000000,(x:0"));

  ml::MlTree t;
  t.nodes.resize(2 * n - 1);
  const std::string y(1, 'y');
  for (std::size_t i = 0; i < n; ++i) t.nodes[i].name = y, t.nodes[i].sample = i, t.nodes[i].length = 1e-8;
  std::size_t below = 0;
  // Internal node i joins leaf i-n+1 with the node below it, with parent links set both ways; the
  // first joins leaves 1 and 0, and the last becomes the root.
  for (std::size_t i = n; i < 2 * n - 1; ++i) {
    t.nodes[i].left = i - n + 1;
    t.nodes[i].right = below;
    t.nodes[i - n + 1].parent = i;
    t.nodes[below].parent = i;
    t.nodes[i].length = 0.25;
    below = i;
  }
  t.root = below;
  t.nodes[below].length = 0.0;
  const std::string ml = ml::ml_newick(t, t.root, nullptr);
  EXPECT_EQ(std::count(ml.begin(), ml.end(), '('), static_cast<std::ptrdiff_t>(n - 1));
  EXPECT_TRUE(std::string_view(ml).starts_with("(y:0.0000000100,(y:0.0000000100,("));
  // The 1e-8 leaf lengths print at ten places, internal lengths print as 0.25, and the root gets
  // no length.
  EXPECT_TRUE(std::string_view(ml).ends_with("):0.2500000000):0.2500000000)"));
  EXPECT_NE(ml.find("(y:0.0000000100,y:0.0000000100):0.2500000000)"), std::string::npos);
}
