#include "stats/tree/nj/distance.hpp"

#include <algorithm>
#include <cmath>

namespace veskar::tree {

namespace {

void encode_sample(const AlignmentView& aln, std::size_t s, std::size_t w, std::uint64_t* out) {
  std::uint64_t* called = out;
  std::uint64_t* lo = out + w;
  std::uint64_t* hi = out + 2 * w;
  for (std::size_t i = 0; i < aln.cols; ++i) {
    std::uint8_t c = aln.at(s, i);
    if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 32);
    std::uint64_t code;
    switch (c) {
      case 'A': code = 0; break;
      case 'C': code = 1; break;
      case 'G': code = 2; break;
      case 'T': code = 3; break;
      default: continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << (i & 63);
    called[i >> 6] |= bit;
    if (code & 1) lo[i >> 6] |= bit;
    if (code & 2) hi[i >> 6] |= bit;
  }
}

// Comparable sites and mismatches of one pair.
[[gnu::target_clones("arch=icelake-server", "avx2", "default")]]
void pair_counts(const std::uint64_t* a, const std::uint64_t* b, std::size_t w, std::uint64_t& comparable,
                 std::uint64_t& mismatched) {
  std::uint64_t comp = 0, mis = 0;
  for (std::size_t k = 0; k < w; ++k) {
    const std::uint64_t both = a[k] & b[k];
    comp += static_cast<std::uint64_t>(__builtin_popcountll(both));
    const std::uint64_t diff = ((a[w + k] ^ b[w + k]) | (a[2 * w + k] ^ b[2 * w + k])) & both;
    mis += static_cast<std::uint64_t>(__builtin_popcountll(diff));
  }
  comparable = comp;
  mismatched = mis;
}

double kind_value(const SampleBaseBits& bits, std::size_t i, std::size_t j, std::uint64_t min_overlap,
                  DistanceKind kind) {
  const auto pd = pairwise_p_distance(bits, i, j, min_overlap);
  if (!pd) return 1.0;
  return kind == DistanceKind::Jc69 ? jc69_distance(pd->p) : pd->p;
}

}  // namespace

SampleBaseBits::SampleBaseBits(const AlignmentView& aln, std::size_t n, ThreadPool* pool)
    : n_(n), w_((aln.cols + 63) / 64), bits_(n * 3 * w_, 0) {
  auto body = [&](std::size_t b, std::size_t e) {
    for (std::size_t s = b; s < e; ++s) encode_sample(aln, s, w_, bits_.data() + s * 3 * w_);
  };
  if (pool) pool->parallel_for(0, n, body);
  else body(0, n);
}

std::optional<PairDistance> pairwise_p_distance(const SampleBaseBits& bits, std::size_t i, std::size_t j,
                                                std::uint64_t min_overlap) {
  const std::size_t w = bits.words();
  if (w == 0) return std::nullopt;
  std::uint64_t comparable, mismatched;
  pair_counts(bits.sample(i), bits.sample(j), w, comparable, mismatched);
  if (comparable == 0 || comparable < min_overlap) return std::nullopt;
  const double p = std::min(static_cast<double>(mismatched) / static_cast<double>(comparable), 1.0);
  return PairDistance{p, comparable};
}

double jc69_distance(double p) {
  double q = p;
  if (q < 0.0) q = 0.0;
  if (q > 0.749999999999) q = 0.749999999999;
  double x = ((q * -4.0) / 3.0) + 1.0;
  x = x > 1e-12 ? x : 1e-12;
  const double d = std::log(x) * -0.75;
  if (!std::isfinite(d)) return 1.0;
  return clamp_length(d);
}

std::vector<double> distance_row(const SampleBaseBits& bits, std::size_t a, std::size_t n, std::uint64_t min_overlap,
                                 DistanceKind kind) {
  std::vector<double> row(n, 0.0);
  for (std::size_t j = a + 1; j < n; ++j) row[j] = kind_value(bits, a, j, min_overlap, kind);
  return row;
}

void fill_distance_matrix(const AlignmentView& aln, std::size_t n, std::uint64_t min_overlap, ThreadPool* pool,
                          DistanceKind kind, double* out, std::size_t stride) {
  const SampleBaseBits bits(aln, n, pool);
  // Tiles of samples keep both sides of a block of pairs in cache.
  constexpr std::size_t kTile = 32;
  const std::size_t tiles = (n + kTile - 1) / kTile;
  auto rows = [&](std::size_t tb, std::size_t te) {
    for (std::size_t t = tb; t < te; ++t) {
      const std::size_t a0 = t * kTile, a1 = std::min(n, a0 + kTile);
      for (std::size_t a = a0; a < a1; ++a) out[a * stride + a] = 0.0;
      for (std::size_t j0 = a0; j0 < n; j0 += kTile) {
        const std::size_t j1 = std::min(n, j0 + kTile);
        for (std::size_t a = a0; a < a1; ++a) {
          double* row = out + a * stride;
          for (std::size_t j = std::max(j0, a + 1); j < j1; ++j) row[j] = kind_value(bits, a, j, min_overlap, kind);
        }
      }
    }
  };
  if (pool) pool->parallel_for(0, tiles, rows);
  else rows(0, tiles);
}

}  // namespace veskar::tree
