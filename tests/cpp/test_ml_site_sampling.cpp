// Site subsets of the ML search: the evenly spaced subset and the seeded stratified draw.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stats/tree/ml/site_sampling.hpp"

using namespace veskar::tree::ml;

TEST(SiteSubsets, SpreadAndStratified) {
  using V = std::vector<std::size_t>;
  // Each case checks the site positions returned for a site count and a subset size, and the
  // seeded draw's stratum bounds and repeatability.
  EXPECT_EQ(spread_site_subset(10, 4), (V{0, 2, 5, 7, 9}));
  // A size of 0, like a size equal to the site count, returns every site.
  EXPECT_EQ(spread_site_subset(10, 0), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(spread_site_subset(10, 10), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(spread_site_subset(10, 1), (V{0, 9}));
  // Asking for as many sites as exist, or more, gives every site.
  EXPECT_EQ(stratified_site_draw(10, 10, 5), spread_site_subset(10, 10));
  EXPECT_EQ(stratified_site_draw(10, 20, 5), spread_site_subset(10, 10));
  for (std::uint64_t seed : {1u, 2u, 99u}) {
    const V d = stratified_site_draw(1000, 4, seed);
    ASSERT_EQ(d.size(), 4u);
    // With 1000 sites and 4 draws, draw j lies in [250j, 250(j+1)).
    for (std::size_t j = 0; j < 4; ++j) {
      EXPECT_GE(d[j], 250 * j);
      EXPECT_LT(d[j], 250 * (j + 1));
    }
    EXPECT_EQ(d, stratified_site_draw(1000, 4, seed));
    // With 5 sites in 4 draws, only the last draw may take either of two sites.
    const V e = stratified_site_draw(5, 4, seed);
    EXPECT_EQ(V(e.begin(), e.begin() + 3), (V{0, 1, 2}));
    EXPECT_TRUE(e[3] == 3 || e[3] == 4);
  }
  EXPECT_EQ(seeded_site_subset(8, 8, 3), spread_site_subset(8, 8));
}
