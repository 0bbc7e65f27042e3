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

#include "common/threads.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::tree {

class SampleBaseBits {
 public:
  // Bits of samples [0, n) of the alignment, on `pool` when given, else serially.
  SampleBaseBits(const AlignmentView& aln, std::size_t n, ThreadPool* pool);
  std::size_t words() const { return w_; }
  std::size_t samples() const { return n_; }
  const std::uint64_t* sample(std::size_t s) const { return bits_.data() + s * 3 * w_; }

 private:
  std::size_t n_, w_;
  std::vector<std::uint64_t> bits_;
};

// The pair's mismatch fraction in [0, 1] over the sites both samples call; nothing when the
// pair has no comparable site or fewer than min_overlap.
std::optional<double> pairwise_p_distance(const SampleBaseBits& bits, std::size_t i, std::size_t j,
                                          std::uint64_t min_overlap);

// JC69 distance of a mismatch fraction, with its clamps: finite, >= 0, at most ~20.5075.
double jc69_distance(double p);

enum class DistanceKind { Jc69, Mismatch };

// Fills the upper triangle (and the zero diagonal) of an n x n matrix (row stride `stride`
// values) with the distances of samples [0, n), 1.0 for pairs without a distance. Rows are computed in parallel on
// `pool` when given; every value comes from the same sequential formula.
void fill_distance_matrix(const AlignmentView& aln, std::size_t n, std::uint64_t min_overlap, ThreadPool* pool,
                          DistanceKind kind, double* out, std::size_t stride);

}  // namespace veskar::tree
