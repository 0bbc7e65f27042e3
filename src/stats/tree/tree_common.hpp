// Services shared by the distance and maximum-likelihood tree builders.
//
// Alignments are samples x sites of letter bytes, read through AlignmentView with arbitrary
// strides (in bytes). Tree pools (PoolPolicy::bounded_from_threads): a resolved worker count
// of 2 or more gives the calling thread's cached pool of that many workers; 1 gives a
// serial pool: the distance and joining loops then run on the calling thread, and the
// likelihood site loops that reach their size thresholds on the global pool.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/call_context.hpp"
#include "common/matrix_view.hpp"
#include "common/number_text.hpp"

namespace veskar::tree {

// Samples x sites letters.
using AlignmentView = StridedView<std::uint8_t>;

// The options every tree entry takes, read once at the boundary.
struct TreeOptions {
  std::uint64_t min_overlap = 1;  // comparable sites a pair needs for a distance; 0 counts as 1
  std::uint64_t max_taxa = 2000;
  std::uint64_t threads = 0;  // 0 = available parallelism
};

// The overlap the distances use: min_overlap, at least 1.
inline std::uint64_t effective_min_overlap(const TreeOptions& opt) {
  return std::max<std::uint64_t>(opt.min_overlap, 1);
}

// The Pool of a tree call (policy PoolPolicy::bounded_from_threads); one that cannot be built
// fails with ValueError "failed to create thread pool: {}".
Pool tree_call_pool(const PoolPolicy& policy);

// The input checks shared by the tree entries, in their order: at least 2 samples, at least
// one site, one name per sample, 0 < n_samples <= max_taxa. `bound_note` ends the max_taxa
// message ("NJ in phase-1 is O(N^3)" ...).
void check_tree_input(std::size_t n_samples, std::size_t n_sites, std::size_t n_names, std::uint64_t max_taxa,
                      std::string_view bound_note);

// ValueError naming the first name given twice: two leaves of one name could not be told apart.
void check_distinct_names(const std::vector<std::string>& names);

// Leaf label: the name itself when it holds only ASCII letters, digits, '-', '.', '_';
// otherwise the name in single quotes with inner single quotes doubled ('' as Newick writes one).
std::string newick_label(std::string_view name);

// Branch lengths and supports are written as fixed-point text (common/number_text.hpp).
using veskar::append_fixed;

// max(x, 0) for a finite x, else 0; never -0.0.
inline double clamp_length(double x) { return x > 0.0 && std::isfinite(x) ? x : 0.0; }

}  // namespace veskar::tree
