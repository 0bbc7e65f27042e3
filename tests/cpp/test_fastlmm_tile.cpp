// Every build of the FaST-LMM tile projection that the processor can run gives the bits of the
// plain per-marker loops (g1 summed over the samples in order, the correction of g2 over the
// eigenvectors in order, no fused steps), for ragged sizes around the register blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "stats/assoc/fastlmm_tile.hpp"

using namespace veskar::stats::fastlmm_tile;

namespace {

std::vector<std::pair<const char*, ProjectFn>> runnable() {
  std::vector<std::pair<const char*, ProjectFn>> v{{"generic", generic_project()}};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) v.emplace_back("avx2", avx2_project());
  if (__builtin_cpu_supports("avx512f")) v.emplace_back("avx512", avx512_project());
  return v;
}

// The plain loops of one marker (lane t).
void reference(const std::vector<double>& u1, std::size_t n, std::size_t k, std::vector<double>& g,
               std::vector<double>& g1, std::size_t t) {
  for (std::size_t j = 0; j < k; ++j) {
    volatile double acc = 0.0;  // one rounding per product and per sum
    for (std::size_t i = 0; i < n; ++i) {
      const double prod = g[i * kTile + t] * u1[i * k + j];
      acc = acc + prod;
    }
    g1[j * kTile + t] = acc;
  }
  for (std::size_t i = 0; i < n; ++i) {
    volatile double acc = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double prod = g1[j * kTile + t] * u1[i * k + j];
      acc = acc + prod;
    }
    g[i * kTile + t] = g[i * kTile + t] - acc;
  }
}

TEST(FastLmmTile, EveryBuildGivesThePlainLoopsBits) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  for (const auto& [n, k] : {std::pair<std::size_t, std::size_t>{1, 1}, {3, 2}, {37, 29}, {50, 12}, {24, 25}, {5, 40}}) {
    std::vector<double> u1(n * k), g(n * kTile);
    for (auto& v : u1) v = static_cast<double>(static_cast<float>(normal(rng)));  // widened float32
    for (auto& v : g) v = normal(rng) - 0.37;
    std::vector<double> want_g = g, want_g1(k * kTile);
    for (std::size_t t = 0; t < kTile; ++t) reference(u1, n, k, want_g, want_g1, t);
    for (const auto& [name, project] : runnable()) {
      std::vector<double> got_g = g, got_g1(k * kTile, 123.0);
      project(u1.data(), n, k, got_g.data(), got_g1.data());
      const std::string what = std::string(name) + " n=" + std::to_string(n) + " k=" + std::to_string(k);
      ASSERT_EQ(std::memcmp(got_g1.data(), want_g1.data(), want_g1.size() * sizeof(double)), 0) << what << " g1";
      ASSERT_EQ(std::memcmp(got_g.data(), want_g.data(), want_g.size() * sizeof(double)), 0) << what << " g2";
    }
  }
}

TEST(FastLmmTile, LanesDoNotMix) {
  // A lane's results do not depend on what the other lanes hold (idle lanes of a short tile).
  const std::size_t n = 19, k = 13;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::vector<double> u1(n * k), g(n * kTile);
  for (auto& v : u1) v = uni(rng);
  for (auto& v : g) v = uni(rng);
  auto project = best_project();
  std::vector<double> a = g, a1(k * kTile);
  project(u1.data(), n, k, a.data(), a1.data());
  std::vector<double> b = g, b1(k * kTile);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t t = 1; t < kTile; ++t) b[i * kTile + t] = 0.0;
  project(u1.data(), n, k, b.data(), b1.data());
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(a[i * kTile], b[i * kTile]);
  for (std::size_t j = 0; j < k; ++j) EXPECT_EQ(a1[j * kTile], b1[j * kTile]);
}

}  // namespace
