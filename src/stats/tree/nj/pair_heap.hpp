// Row heaps of the rapid builders: per-row lower bounds on Q, smallest first.
//
// Keys are compared by the IEEE-754 total order (-NaN < -inf < ... < -0 < +0 < ... < +inf <
// +NaN), so a NaN bound still has a place and never breaks the heap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/float_order.hpp"

namespace veskar::tree::nj {

// One row's entry: a lower bound on the row's best Q, pushed in `epoch`, current while
// `stamp` equals the row's update counter.
struct PairCandidate {
  double key = 0.0;
  std::uint64_t row = 0;
  std::uint64_t epoch = 0;
  std::uint64_t stamp = 0;
};

// True when x pops before y: smaller key, then larger row, larger epoch, larger stamp.
inline bool pops_before(const PairCandidate& x, const PairCandidate& y) {
  const std::int64_t kx = total_order_key(x.key), ky = total_order_key(y.key);
  if (kx != ky) return kx < ky;
  if (x.row != y.row) return x.row > y.row;
  if (x.epoch != y.epoch) return x.epoch > y.epoch;
  return x.stamp > y.stamp;
}

// A binary heap of PairCandidate entries under pops_before.
class PairCandidateHeap {
 public:
  void push(const PairCandidate& e) {
    v_.push_back(e);
    std::push_heap(v_.begin(), v_.end(), later);
  }
  std::optional<PairCandidate> pop() {
    if (v_.empty()) return std::nullopt;
    std::pop_heap(v_.begin(), v_.end(), later);
    PairCandidate e = v_.back();
    v_.pop_back();
    return e;
  }
  std::size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  void reserve(std::size_t n) { v_.reserve(n); }

 private:
  static bool later(const PairCandidate& x, const PairCandidate& y) { return pops_before(y, x); }
  std::vector<PairCandidate> v_;
};

// A distance to a node, for the per-row heaps of newer nodes: the smaller key first, by the
// total order; `larger_index_first` picks the order among equal keys.
struct NodeKey {
  double key = 0.0;
  std::uint32_t node = 0;
};

template <bool LargerIndexFirst>
struct NodeKeyHeap {
  static bool before(const NodeKey& x, const NodeKey& y) {
    const std::int64_t kx = total_order_key(x.key), ky = total_order_key(y.key);
    if (kx != ky) return kx < ky;
    return LargerIndexFirst ? x.node > y.node : x.node < y.node;
  }
  static bool later(const NodeKey& x, const NodeKey& y) { return before(y, x); }

  void push(const NodeKey& e) {
    v.push_back(e);
    std::push_heap(v.begin(), v.end(), later);
  }
  const NodeKey& top() const { return v.front(); }
  NodeKey pop() {
    std::pop_heap(v.begin(), v.end(), later);
    NodeKey e = v.back();
    v.pop_back();
    return e;
  }
  bool empty() const { return v.empty(); }
  std::size_t size() const { return v.size(); }
  // Keeps the entries for which keep(node) holds, as a valid heap.
  template <class Keep>
  void filter(Keep&& keep) {
    v.erase(std::remove_if(v.begin(), v.end(), [&](const NodeKey& e) { return !keep(e.node); }), v.end());
    std::make_heap(v.begin(), v.end(), later);
  }
  // Keeps the c entries that pop first.
  void keep_first(std::size_t c) {
    if (v.size() <= c) return;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(c), v.end(), before);
    v.resize(c);
    std::make_heap(v.begin(), v.end(), later);
  }
  void clear() {
    v.clear();
    v.shrink_to_fit();
  }

  std::vector<NodeKey> v;
};

}  // namespace veskar::tree::nj
