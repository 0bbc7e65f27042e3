// The packed lower-triangular distance matrix and the scans the lower-triangle builders share.
//
// Rows are slots: entry (i, j), i != j, lives at hi*(hi-1)/2 + lo (hi = max, lo = min); row i
// holds columns 0..i-1 contiguously, column i of later rows is strided. There is no diagonal.
// A builder maps its node ids onto slots; every scan below takes a TriRows describing which
// slots are active, the node id of each slot (ties are broken by ids) and the row sums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/call_context.hpp"
#include "common/zeroed_array.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::tree::nj {

inline constexpr std::size_t kTriNone = std::numeric_limits<std::size_t>::max();

class LowerTriMatrix {
 public:
  LowerTriMatrix() = default;
  // Zero-filled room for `cap` rows; ValueError "distance matrix size overflow" when
  // cap*(cap-1) does not fit in 64 bits (so no index below ever overflows).
  explicit LowerTriMatrix(std::size_t cap);
  std::size_t cap() const { return cap_; }
  static std::size_t index(std::size_t i, std::size_t j) {
    const std::size_t hi = i > j ? i : j, lo = i > j ? j : i;
    return hi * (hi - 1) / 2 + lo;
  }
  double at(std::size_t i, std::size_t j) const { return data_[index(i, j)]; }
  void set(std::size_t i, std::size_t j, double v) { data_[index(i, j)] = v; }
  const double* row(std::size_t i) const { return data_.get() + i * (i - 1) / 2; }
  double* row(std::size_t i) { return data_.get() + i * (i - 1) / 2; }

 private:
  std::size_t cap_ = 0;
  ZeroedArray<double> data_;
};

// JC69 distances of taxa [0, n_taxa) in the first rows (1.0 for pairs without a distance).
// ValueError "invalid lower-tri capacity: cap_nodes={} < n_taxa={}" or "distance matrix size
// overflow". hooks.interrupt is called between groups of rows.
LowerTriMatrix lower_tri_jc_distance_matrix(const AlignmentView& aln, std::size_t n_taxa, std::uint64_t min_overlap,
                                            std::size_t cap_nodes, const Pool& pool, const CallHooks& hooks = {});

// What the scans see of a builder's state, all by slot over [0, slots).
struct TriRows {
  const LowerTriMatrix* D = nullptr;
  std::size_t slots = 0;
  const std::uint8_t* active = nullptr;
  const std::size_t* id = nullptr;   // node id of a slot; null: the slot is the id
  const std::size_t* pos = nullptr;  // list position of a slot; null: list order is id order
  const double* r = nullptr;
  std::size_t m = 0;  // active count
  std::size_t id_of(std::size_t s) const { return id ? id[s] : s; }
};

// Row sums in list order over the active list (slots), into r (by slot, others 0).
// hooks.interrupt is called between groups of rows.
void lower_tri_row_sums(const std::vector<std::size_t>& active, const LowerTriMatrix& D, std::vector<double>& r,
                        const CallHooks& hooks = {});

// The active slot v != u with the smallest Q(u, v) = (m - 2) D - r(u) - r(v); equal Q goes
// to the smaller id; NaN is never taken, +inf only when nothing finite exists. Returns
// (slot, Q), or (kTriNone, +inf) when no other slot is active.
std::pair<std::size_t, double> lower_tri_best_partner(const TriRows& t, std::size_t u);

// The smallest Q over all active pairs, each taken in list order (a before b), equal Q going
// to the smaller (id a, id b); starts from (first, second, +inf) of the list. Returns slots.
struct TriPair {
  std::size_t a, b;
  double q;
};
TriPair lower_tri_best_pair(const TriRows& t, std::size_t first, std::size_t second, const Pool& pool);

}  // namespace veskar::tree::nj
