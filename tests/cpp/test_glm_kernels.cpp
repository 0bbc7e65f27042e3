// Every build of the GLM accumulation kernels that the processor can run gives the bits of
// the plain per-marker fit, for dense and packed rows, any model width and ragged sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/packed_decode.hpp"
#include "stats/assoc/glm.hpp"
#include "stats/assoc/glm_kernel.hpp"

using namespace veskar::assoc;

namespace {

// What sink needs to finish each marker: the model, scratch reused across markers, the output base
// and the row width.
struct Ctx {
  const GlmModel* model;
  GlmScratch* scratch;
  double* out;
  std::size_t width;
};

// Called by the kernels for each marker with its accumulated lanes; the lanes from index 2 on,
// lanes[1] and lanes[0] are passed to finish_glm_marker, whose row lands at out + marker * width,
// where the plain fit writes the same marker.
void sink(void* p, std::size_t marker, const double* lanes) {
  auto& c = *static_cast<Ctx*>(p);
  finish_glm_marker(lanes + 2, lanes[1], lanes[0], *c.model, *c.scratch, c.out + marker * c.width, GlmLayout::Marker);
}

// Compares bit patterns, except that a NaN in both cells counts as equal whatever its sign or
// payload.
void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(double)), 0) << what << " cell " << i << ": " << a[i] << " vs " << b[i];
  }
}

// The generic build always runs; a vector build is added only when the processor reports each
// feature it requires, four of them for avx512.
std::vector<std::pair<const char*, glm_kernel::Kernels>> runnable_kernels() {
  std::vector<std::pair<const char*, glm_kernel::Kernels>> k{{"generic", glm_kernel::generic_kernels()}};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    k.emplace_back("avx2", glm_kernel::avx2_kernels());
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw"))
    k.emplace_back("avx512", glm_kernel::avx512_kernels());
  return k;
}

}  // namespace

TEST(GlmKernels, EveryBuildMatchesThePlainFit) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> normal;
  const std::size_t m = 19;
  // n neither a multiple of 8 nor of 32; 4500 samples span several cache tiles of the model
  for (auto [n, q0] : {std::pair<std::size_t, std::size_t>{77, 0},
                       {77, 1},
                       {77, 3},
                       {77, 11},
                       {77, 24},
                       {77, 28},
                       {4500, 2},
                       {4500, 11}}) {
    std::vector<double> y(n), x(n * q0), ixx(q0 * q0);
    for (auto& v : y) v = normal(rng);
    for (auto& v : x) v = normal(rng);
    // x[5] is 2^1023 only for q0 == 3, and the test expects model.fusable to be false in exactly
    // that case.
    if (q0 == 3) x[5] = 0x1p1023;  // a product with 2 would overflow: never fused
    for (std::size_t i = 0; i < q0; ++i)
      for (std::size_t j = 0; j < q0; ++j) ixx[i * q0 + j] = (i == j ? 0.05 : 0.001 * static_cast<double>(i + j));
    const GlmModel model = make_glm_model(y.data(), n, {x.data(), n, q0}, {ixx.data(), q0, q0});
    if (model.lanes > 32) continue;  // the plain loop serves such models
    // Each marker's output row holds q0 + 3 values.
    const std::size_t width = q0 + 3;
    const glm_kernel::SampleRows rows{model.lanes_by_sample.data(), n, model.lanes, q0 + 2, model.fusable};
    EXPECT_EQ(model.fusable, q0 != 3);

    // packed rows with flips, missing calls and fills; a dense copy of their dosages
    const std::size_t bpr = veskar::bed_bytes_per_snp(n);
    std::vector<std::uint8_t> packed(m * bpr);
    for (auto& b : packed) b = static_cast<std::uint8_t>(rng());
    // every third row without missing calls: only 0, 1 and 2 (fused stretches)
    for (std::size_t r = 0; r < m; r += 3)
      for (std::size_t j = 0; j < bpr; ++j) {
        // Each 2-bit field equal to 1 becomes 3 by OR-ing 2 into it; fields 0, 2 and 3 are left,
        // so code 1 never appears in these rows.
        std::uint8_t& b = packed[r * bpr + j];
        for (int k = 0; k < 4; ++k)
          if (((b >> (2 * k)) & 3u) == 1u) b = static_cast<std::uint8_t>(b | (2u << (2 * k)));
      }
    bool flip[m];
    float maf[m];
    static_assert(m > 3);
    for (std::size_t r = 0; r < m; ++r) {
      flip[r] = rng() % 2 == 0;
      // Row 3 gets a NaN maf; the others get r / 40.
      maf[r] = r == 3 ? NAN : static_cast<float>(r) / 40.0f;
    }
    std::vector<std::uint64_t> samples;
    // For n = 4500, (i * 7 + 3) % n is a permutation; for n = 77, which 7 divides, it gives 11
    // distinct samples, each 7 times.
    for (std::size_t i = 0; i < n; ++i) samples.push_back((i * 7 + 3) % n);

    for (const std::uint64_t* sel :
         {static_cast<const std::uint64_t*>(nullptr), static_cast<const std::uint64_t*>(samples.data())}) {
      std::vector<float> dense(m * n);
      for (std::size_t r = 0; r < m; ++r)
        veskar::decode_packed_row(packed.data() + r * bpr, flip[r], maf[r], sel, n, dense.data() + r * n);

      std::vector<double> expected(m * width);
      GlmScratch scratch(q0);
      std::vector<double> g(n);
      for (std::size_t r = 0; r < m; ++r) {
        for (std::size_t i = 0; i < n; ++i) g[i] = dense[r * n + i];
        fit_glm_marker(g.data(), model, scratch, expected.data() + r * width, GlmLayout::Marker);
      }
      for (const auto& [name, kernels] : runnable_kernels()) {
        const std::string what =
            std::string(name) + " n=" + std::to_string(n) + " q0=" + std::to_string(q0) + (sel ? " selected" : "");
        std::vector<double> got(m * width, 0.0);
        Ctx ctx{&model, &scratch, got.data(), width};
        // two ranges each: a ragged split must not matter
        if (sel == nullptr) {
          // Only without a selection: dense rows are already one value per sample. Ranges 0 to 5
          // and 5 to 19 test a split that is not a block multiple.
          for (auto [b, e] : {std::pair<std::size_t, std::size_t>{0, 5}, {5, m}})
            kernels.dense(rows, {dense.data(), n}, b, e, sink, &ctx);
          expect_same_bits(got, expected, what + " dense");
        }
        // Cleared so the packed check cannot pass on rows the dense run left behind.
        std::fill(got.begin(), got.end(), 0.0);
        // A different split, 0 to 11 and 11 to 19, for the packed rows.
        for (auto [b, e] : {std::pair<std::size_t, std::size_t>{0, 11}, {11, m}})
          kernels.packed(rows, {packed.data(), bpr, flip, maf, sel}, b, e, sink, &ctx);
        expect_same_bits(got, expected, what + " packed");
      }
    }
  }
}
