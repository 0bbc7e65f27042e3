// Every build of the FaST-LMM tile projection that the processor can run gives the bits of the
// plain per-marker loops (g1 summed over the samples in order, the correction of g2 over the
// eigenvectors in order, each step one fused multiply-add), for ragged sizes around the register and sample
// blocks, whatever the other lanes of the tile hold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "stats/lmm/lowrank_tile.hpp"

using namespace veskar::lmm::lowrank_tile;

namespace {

std::vector<std::pair<const char*, Projector>> runnable() {
  std::vector<std::pair<const char*, Projector>> v{{"generic", generic_projector()}};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) v.emplace_back("avx2", avx2_projector());
  if (__builtin_cpu_supports("avx512f")) v.emplace_back("avx512", avx512_projector());
  return v;
}

// The plain loops of one marker: its n values, k values of g1 out, n values of g2 out.
void reference(const std::vector<float>& u1, std::size_t n, std::size_t k, const std::vector<double>& g,
               std::vector<double>& g1, std::vector<double>& g2) {
  g1.assign(k, 0.0);
  g2.assign(n, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    volatile double acc = 0.0;  // one rounding per step
    for (std::size_t i = 0; i < n; ++i) acc = std::fma(g[i], static_cast<double>(u1[i * k + j]), acc);
    g1[j] = acc;
  }
  for (std::size_t i = 0; i < n; ++i) {
    volatile double acc = 0.0;
    for (std::size_t j = 0; j < k; ++j) acc = std::fma(g1[j], static_cast<double>(u1[i * k + j]), acc);
    g2[i] = g[i] - acc;
  }
}

TEST(FastLmmTile, EveryBuildGivesThePlainLoopsBits) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  const std::pair<std::size_t, std::size_t> sizes[] = {{1, 1},  {3, 2},  {37, 29}, {50, 12}, {97, 25},
                                                       {5, 40}, {49, 7}, {9, 130}, {250, 11}};
  for (const auto& [n, k] : sizes) {
    std::vector<float> u1(n * k);
    for (auto& v : u1) v = static_cast<float>(normal(rng));
    for (const auto& [name, proj] : runnable()) {
      const std::size_t w = proj.tile;
      ASSERT_EQ(w % 8, 0u) << name;
      std::vector<double> g(n * w);
      for (auto& v : g) v = normal(rng) - 0.37;
      std::vector<double> got_g = g, got_g1(k * w, 123.0);
      proj.project(u1.data(), n, k, got_g.data(), got_g1.data());
      for (std::size_t t = 0; t < w; ++t) {
        std::vector<double> lane(n), want_g1, want_g2;
        for (std::size_t i = 0; i < n; ++i) lane[i] = g[i * w + t];
        reference(u1, n, k, lane, want_g1, want_g2);
        const std::string what =
            std::string(name) + " n=" + std::to_string(n) + " k=" + std::to_string(k) + " lane " + std::to_string(t);
        for (std::size_t j = 0; j < k; ++j)
          ASSERT_EQ(std::memcmp(&got_g1[j * w + t], &want_g1[j], sizeof(double)), 0) << what << " g1[" << j << "]";
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_EQ(std::memcmp(&got_g[i * w + t], &want_g2[i], sizeof(double)), 0) << what << " g2[" << i << "]";
      }
    }
  }
}

TEST(FastLmmTile, LanesDoNotMix) {
  // A lane's results do not depend on what the other lanes hold (idle lanes of a short tile).
  const std::size_t n = 19, k = 13;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::vector<float> u1(n * k);
  for (auto& v : u1) v = static_cast<float>(uni(rng));
  for (const auto& [name, proj] : runnable()) {
    const std::size_t w = proj.tile;
    std::vector<double> g(n * w);
    for (auto& v : g) v = uni(rng);
    std::vector<double> a = g, a1(k * w);
    proj.project(u1.data(), n, k, a.data(), a1.data());
    std::vector<double> b = g, b1(k * w);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t t = 1; t < w; ++t) b[i * w + t] = 0.0;
    proj.project(u1.data(), n, k, b.data(), b1.data());
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(a[i * w], b[i * w]) << name;
    for (std::size_t j = 0; j < k; ++j) EXPECT_EQ(a1[j * w], b1[j * w]) << name;
  }
}

}  // namespace
