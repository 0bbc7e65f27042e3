#include "stats/tree/nj/top_hits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "stats/tree/nj/distance.hpp"
#include "stats/tree/nj/nj.hpp"

namespace veskar::tree {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Below this many active rows the list passes run on the calling thread even with a pool.
constexpr std::size_t kParallelRows = 256;
// Target rows per task of a full rebuild: their column segments fill whole cache lines.
constexpr std::size_t kRebuildBlock = 64;

// A list entry keeps its distance: two active nodes' distance never changes.
struct Hit {
  double d;
  std::size_t id;
};

bool closer(const Hit& x, const Hit& y) { return x.d < y.d || (x.d == y.d && x.id < y.id); }

// The k nearest of a stream of candidates by (distance, id), kept in a max-heap.
class Nearest {
 public:
  explicit Nearest(std::size_t cap) : cap_(cap) {}
  void offer(double d, std::size_t id) {
    // Most candidates of a long stream lose against the current k-th: one compare.
    if (!(d < worst_.d || (d == worst_.d && id < worst_.id)) || !std::isfinite(d) || cap_ == 0) return;
    const Hit h{d, id};
    if (v_.size() < cap_) {
      v_.push_back(h);
      std::push_heap(v_.begin(), v_.end(), closer);
    } else {
      std::pop_heap(v_.begin(), v_.end(), closer);
      v_.back() = h;
      std::push_heap(v_.begin(), v_.end(), closer);
    }
    if (v_.size() == cap_) worst_ = v_.front();
  }
  std::vector<Hit> sorted() {
    std::sort_heap(v_.begin(), v_.end(), closer);
    return std::move(v_);
  }

 private:
  std::size_t cap_;
  std::vector<Hit> v_;
  Hit worst_{kInf, kNoNode};  // the k-th so far once full; beats nothing before
};

class TopHits final : public NjHooks {
 public:
  TopHits(std::size_t n, std::uint64_t k)
      : k_(k), refill_(std::max<std::uint64_t>(k, 4) / 4), lists_(2 * n), alive_(2 * n, 0) {
    for (std::size_t i = 0; i < n; ++i) alive_[i] = 1;
  }

  bool choose(const NjJoiner& J, std::size_t& sa, std::size_t& sb) override {
    if (!built_ || (joins_ > 0 && joins_ % 64 == 0)) rebuild(J);
    built_ = true;
    const std::size_t S = J.slots();
    const double scale = static_cast<double>(J.active_count() - 2);
    const auto& r = J.row_sums();
    // Per row: the first smallest Q over its list; rows combined in list order, the
    // earlier row kept on equal Q, which is the serial scan's result.
    best_q_.assign(S, kInf);
    best_b_.assign(S, kNoNode);
    run_rows(J, S, [&](std::size_t b, std::size_t e) {
      for (std::size_t s = b; s < e; ++s) {
        const std::size_t a = J.node(s);
        if (a == kNoNode) continue;
        double q = kInf;
        std::size_t arg = kNoNode;
        for (const Hit& h : lists_[a]) {
          if (h.id == a || !alive_[h.id]) continue;
          const std::size_t sx = J.slot(h.id);
          const double v = scale * h.d - r[s] - r[sx];
          if (v < q) q = v, arg = sx;
        }
        best_q_[s] = q;
        best_b_[s] = arg;
      }
    });
    double q = kInf;
    for (std::size_t s = 0; s < S; ++s)
      if (best_q_[s] < q) q = best_q_[s], sa = s, sb = best_b_[s];
    return std::isfinite(q);
  }

  void joined(const NjJoiner& J, std::size_t a, std::size_t b, std::size_t u, const double* unew) override {
    alive_[a] = alive_[b] = 0;
    alive_[u] = 1;
    const std::size_t S = J.slots();
    run_rows(J, S, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t s = lo; s < hi; ++s) {
        const std::size_t x = J.node(s);
        if (x != kNoNode && x != u) follow(J, x, u, unew[s]);
      }
    });
    const std::size_t su = J.slot(u);
    Nearest near(cap(J));
    for (std::size_t s = 0; s < S; ++s)
      if (J.node(s) != kNoNode && s != su) near.offer(unew[s], J.node(s));
    lists_[u] = near.sorted();
    ++joins_;
  }

 private:
  template <class F>
  void run_rows(const NjJoiner& J, std::size_t S, F&& rows) {
    if (J.pool() && J.active_count() >= kParallelRows) J.pool()->parallel_for(0, S, rows, 16);
    else rows(0, S);
  }

  std::size_t cap(const NjJoiner& J) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(k_, J.active_count()));
  }

  // The row's nearest active nodes with a finite distance: at most k, by (distance, id).
  std::vector<Hit> row_list(const NjJoiner& J, std::size_t row) const {
    Nearest near(cap(J));
    const std::size_t S = J.slots(), sr = J.slot(row);
    for (std::size_t s = 0; s < S; ++s)
      if (J.node(s) != kNoNode && s != sr) near.offer(J.at(sr, s), J.node(s));
    return near.sorted();
  }

  // Every active row's list. A task takes a block of rows and reads their column segments
  // row by row (whole cache lines), then their own rows.
  void rebuild(const NjJoiner& J) {
    const std::size_t S = J.slots(), c = cap(J);
    const std::size_t blocks = (S + kRebuildBlock - 1) / kRebuildBlock;
    auto body = [&](std::size_t b0, std::size_t b1) {
      std::vector<Nearest> near;
      for (std::size_t blk = b0; blk < b1; ++blk) {
        const std::size_t j0 = blk * kRebuildBlock, j1 = std::min(S, j0 + kRebuildBlock);
        near.assign(j1 - j0, Nearest(c));
        for (std::size_t s = 0; s + 1 < j1; ++s) {
          const std::size_t id = J.node(s);
          if (id == kNoNode) continue;
          const double* row = J.upper_row(s);
          for (std::size_t j = std::max(j0, s + 1); j < j1; ++j)
            if (J.node(j) != kNoNode) near[j - j0].offer(row[j], id);
        }
        for (std::size_t j = j0; j < j1; ++j) {
          const std::size_t x = J.node(j);
          if (x == kNoNode) continue;
          const double* row = J.upper_row(j);
          for (std::size_t q = j + 1; q < S; ++q)
            if (J.node(q) != kNoNode) near[j - j0].offer(row[q], J.node(q));
          lists_[x] = near[j - j0].sorted();
        }
      }
    };
    if (J.pool() && J.active_count() >= kParallelRows) J.pool()->parallel_for(0, blocks, body);
    else body(0, blocks);
  }

  // Keeps row x's list current after u joined the active set. The list is sorted by
  // distance before and after: dead entries leave in order, and u goes in after the
  // entries at its distance or closer, where a stable sort of the appended (or swapped
  // in) node would put it.
  void follow(const NjJoiner& J, std::size_t x, std::size_t u, double du) {
    auto& L = lists_[x];
    std::size_t w = 0;
    for (const Hit& h : L)
      if (h.id != x && alive_[h.id]) L[w++] = h;
    L.resize(w);
    auto place = [&](std::size_t end) {
      return static_cast<std::size_t>(
          std::upper_bound(L.begin(), L.begin() + static_cast<std::ptrdiff_t>(end), du,
                           [](double v, const Hit& h) { return v < h.d; }) -
          L.begin());
    };
    if (L.size() < k_) {
      L.insert(L.begin() + static_cast<std::ptrdiff_t>(place(L.size())), Hit{du, u});
    } else if (!L.empty()) {
      const double dmax = L.back().d;
      if (std::isfinite(du) && du < dmax) {
        // The first entry at the largest distance gives way to u.
        std::size_t first_max = L.size() - 1;
        while (first_max > 0 && L[first_max - 1].d == dmax) --first_max;
        L.erase(L.begin() + static_cast<std::ptrdiff_t>(first_max));
        L.insert(L.begin() + static_cast<std::ptrdiff_t>(place(first_max)), Hit{du, u});
      }
    }
    if (L.size() < refill_) L = row_list(J, x);
  }

  std::uint64_t k_, refill_;
  std::vector<std::vector<Hit>> lists_;  // by node id
  std::vector<std::uint8_t> alive_;
  std::vector<double> best_q_;
  std::vector<std::size_t> best_b_;
  std::uint64_t joins_ = 0;
  bool built_ = false;
};

}  // namespace

std::string top_hits_nj(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap,
                        ThreadPool* pool, std::uint64_t k) {
  const std::size_t n = aln.rows;
  NjMatrix D(n);
  fill_distance_matrix(aln, n, min_overlap, pool, DistanceKind::Jc69, D.data(), D.stride());
  std::vector<NjNode> nodes = nj_leaves_from_names(std::move(names));
  TopHits hooks(n, k);
  NjJoiner(D, nodes, pool, NjStyle::Exact, &hooks).run();
  std::string text = nj_newick(nodes, nodes.size() - 1);
  text.push_back(';');
  return text;
}

}  // namespace veskar::tree
