// Pairwise distances between the samples of an alignment.
//
// SampleBaseBits holds, per sample, which sites carry one of A, C, G, T and which base: three
// planes of W = ceil(n_sites / 64) words (called, low bit, high bit of the base code A=0, C=1,
// G=2, T=3). Every other letter is not called. Two samples compare on the sites both call;
// the counts are exact integers, so any word order gives the same result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/call_context.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::tree::nj {

class SampleBaseBits {
 public:
  // Bits of samples [0, n) of the alignment, on `pool`.
  SampleBaseBits(const AlignmentView& aln, std::size_t n, const Pool& pool);
  std::size_t words() const { return w_; }
  std::size_t samples() const { return n_; }
  const std::uint64_t* sample(std::size_t s) const { return bits_.data() + s * 3 * w_; }

 private:
  std::size_t n_, w_;
  std::vector<std::uint64_t> bits_;
};

// The mismatch fraction of a pair in [0, 1] and the number of sites both samples call.
struct PairDistance {
  double p = 0.0;
  std::uint64_t comparable = 0;
};

// The pair's distance; nothing when the pair has no comparable site or fewer than min_overlap.
std::optional<PairDistance> pair_distance(const SampleBaseBits& bits, std::size_t i, std::size_t j,
                                          std::uint64_t min_overlap);
// Its mismatch fraction alone.
std::optional<double> pairwise_p_distance(const SampleBaseBits& bits, std::size_t i, std::size_t j,
                                          std::uint64_t min_overlap);

// JC69 distance of a mismatch fraction, with its clamps: finite, >= 0, at most ~20.5075.
double jc69_distance(double p);

enum class DistanceKind { Jc69, Mismatch };

// Calls seg(a, j0, j1) for the pairs (a, j), j in [j0, j1), covering every pair a < j of
// [0, n) once. Tiles of 32 samples keep both sides of a block of pairs in cache; tiles of
// rows run in parallel on `pool`, in rounds of about a tenth of a second with the interrupt
// hook checked between them (a fixed count of tiles takes seconds on a slow machine).
template <class Seg>
void for_each_pair_tiled(std::size_t n, const Pool& pool, const CallHooks& hooks, Seg&& seg) {
  constexpr std::size_t kTile = 32;
  const std::size_t tiles = (n + kTile - 1) / kTile;
  auto rows = [&](std::size_t tb, std::size_t te) {
    for (std::size_t t = tb; t < te; ++t) {
      const std::size_t a0 = t * kTile, a1 = a0 + kTile < n ? a0 + kTile : n;
      for (std::size_t j0 = a0; j0 < n; j0 += kTile) {
        const std::size_t j1 = j0 + kTile < n ? j0 + kTile : n;
        for (std::size_t a = a0; a < a1; ++a)
          if (a + 1 < j1) seg(a, j0 > a + 1 ? j0 : a + 1, j1);
      }
    }
  };
  parallel_for_rounds(pool, hooks, 0, tiles, rows);
}

// Number of float64 cells of an n x n matrix; ValueError "distance matrix size overflow" when
// it cannot be addressed.
std::size_t square_cells(std::size_t n);

// Fills the upper triangle (and the zero diagonal) of an n x n matrix (row stride `stride`
// values) with the distances of samples [0, n), 1.0 for pairs without a distance. Rows are computed in parallel on
// `pool`; every value comes from the same sequential formula. hooks.interrupt is checked on the
// calling thread between groups of rows.
void fill_distance_matrix(const AlignmentView& aln, std::size_t n, std::uint64_t min_overlap, const Pool& pool,
                          DistanceKind kind, double* out, std::size_t stride, const CallHooks& hooks = {});

}  // namespace veskar::tree::nj
