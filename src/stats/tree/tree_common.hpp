// Services shared by the distance and maximum-likelihood tree builders.
//
// Alignments are samples x sites of letter bytes, read through AlignmentView with arbitrary
// strides (in bytes). Tree pools: a resolved worker count of 2 or more gives a private pool for
// the call; 1 gives none: the distance and joining loops then run on the calling thread, and
// the likelihood site loops that reach their size thresholds on the global pool.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/threads.hpp"

namespace veskar::tree {

struct AlignmentView {
  const std::uint8_t* data = nullptr;
  std::size_t rows = 0;  // samples
  std::size_t cols = 0;  // sites
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;
  std::uint8_t at(std::size_t r, std::size_t c) const {
    return data[static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride];
  }
};

// The private pool of a tree call for `threads` (0 = available parallelism), or null for one
// worker. A pool that cannot be built fails with ValueError "failed to create thread pool: {}".
PoolHandle tree_pool(std::uint64_t threads);

// The input checks shared by the tree entries, in their order: at least 2 samples, at least
// one site, one name per sample, 0 < n_samples <= max_taxa. `bound_note` ends the max_taxa
// message ("NJ in phase-1 is O(N^3)" ...).
void check_tree_input(std::size_t n_samples, std::size_t n_sites, std::size_t n_names, std::uint64_t max_taxa,
                      std::string_view bound_note);

// Selector words are compared after lower-casing ASCII letters only (no trimming).
std::string ascii_lower(std::string s);

// Leaf label: the name itself when it holds only ASCII letters, digits, '-', '.', '_';
// otherwise the name in single quotes with inner single quotes turned into '_'.
std::string newick_label(std::string_view name);

// A branch length or support as fixed-point text with `decimals` digits, correctly rounded.
// Never prints a sign for zero.
void append_fixed(std::string& out, double value, int decimals);

// a * b, or the largest value when the product does not fit (settings multiply freely).
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p;
  return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

// max(x, 0) for a finite x, else 0; never -0.0.
inline double clamp_length(double x) { return x > 0.0 && std::isfinite(x) ? x : 0.0; }

}  // namespace veskar::tree
