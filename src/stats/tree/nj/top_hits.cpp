#include "stats/tree/nj/top_hits.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "stats/tree/nj/distance.hpp"
#include "stats/tree/nj/nj.hpp"

namespace veskar::tree::nj {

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

// Bit i set when d[i] + add[i] <= bar[i] (add: 0, or NaN to drop an entry), i < n <= 64.
// A candidate filter only: every hit is checked again exactly.
[[gnu::target("avx2")]] std::uint64_t le_mask_avx2(const double* d, const double* add, const double* bar,
                                                   std::size_t bar_step, std::size_t n) {
  std::uint64_t m = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_add_pd(_mm256_loadu_pd(d + i), _mm256_loadu_pd(add + i));
    const __m256d t = bar_step ? _mm256_loadu_pd(bar + i) : _mm256_broadcast_sd(bar);
    m |= static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(x, t, _CMP_LE_OQ))) << i;
  }
  for (; i < n; ++i) m |= static_cast<std::uint64_t>(d[i] + add[i] <= bar[i * bar_step]) << i;
  return m;
}

std::uint64_t le_mask(const double* d, const double* add, const double* bar, std::size_t bar_step, std::size_t n) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return le_mask_avx2(d, add, bar, bar_step, n);
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(d[i] + add[i] <= bar[i * bar_step]) << i;
  return m;
}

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
  // Candidates above this distance cannot enter (+inf until k are held).
  double bar() const { return worst_.d; }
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
  TopHits(std::size_t n, std::uint64_t k, const CallHooks& call)
      : k_(k), refill_(std::max<std::uint64_t>(k, 4) / 4), lists_(2 * n), alive_(2 * n, 0), call_(call) {
    for (std::size_t i = 0; i < n; ++i) alive_[i] = 1;
  }

  bool choose(const NjJoiner& J, std::size_t& sa, std::size_t& sb) override {
    if (!built_ || (joins_ > 0 && joins_ % 64 == 0)) rebuild(J);
    built_ = true;
    const std::size_t S = J.slots();
    const double scale = static_cast<double>(J.active_count() - 2);
    const auto& r = J.row_sums();
    double r_max = -kInf;
    for (std::size_t s = 0; s < S; ++s) r_max = r[s] > r_max ? r[s] : r_max;
    // The first smallest Q in (row, list) order. Lists are sorted by distance and no row sum
    // exceeds r_max, so a row's scan stops once (m - 2) d - r(a) - r_max reaches the best so
    // far: no later entry could replace it (equal Q never does).
    struct Best {
      double q = kInf;
      std::size_t sa = kNoNode, sb = kNoNode;
    };
    auto scan = [&](std::size_t lo, std::size_t hi) {
      Best best;
      for (std::size_t s = lo; s < hi; ++s) {
        const std::size_t a = J.node(s);
        if (a == kNoNode) continue;
        for (const Hit& h : lists_[a]) {
          if (h.id == a || !alive_[h.id]) continue;
          const double t = scale * h.d - r[s];
          if (t - r_max >= best.q) break;
          const std::size_t sx = J.slot(h.id);
          const double v = t - r[sx];
          if (v < best.q) best = {v, s, sx};
        }
      }
      return best;
    };
    Best best;
    if (!J.pool().serial() && J.active_count() >= kParallelRows) {
      // Chunks in row order, each with its own running best; combined keeping the earlier.
      const std::size_t parts = std::min<std::size_t>(8 * J.pool().workers(), S);
      std::vector<Best> part(parts);
      J.pool().parallel_for(0, parts, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) part[k] = scan(S * k / parts, S * (k + 1) / parts);
      });
      for (const Best& x : part)
        if (x.q < best.q) best = x;
    } else {
      best = scan(0, S);
    }
    sa = best.sa, sb = best.sb;
    return std::isfinite(best.q);
  }

  bool wants_old_rows() const override { return true; }

  void joined(const NjJoiner& J, std::size_t a, std::size_t b, std::size_t u, const double* unew, const double* olda,
              const double* oldb) override {
    alive_[a] = alive_[b] = 0;
    alive_[u] = 1;
    const std::size_t S = J.slots();
    run_rows(J, S, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t s = lo; s < hi; ++s) {
        const std::size_t x = J.node(s);
        if (x != kNoNode && x != u) follow(J, x, u, unew[s], a, olda[s], b, oldb[s]);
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
    if (!J.pool().serial() && J.active_count() >= kParallelRows) J.pool().parallel_for(0, S, rows, 16);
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
  // row by row (whole cache lines), then their own rows. A few blocks per worker at a time,
  // with the interrupt hook checked between them: a rebuild of a large tree takes seconds.
  void rebuild(const NjJoiner& J) {
    const std::size_t S = J.slots(), c = cap(J);
    const std::size_t blocks = (S + kRebuildBlock - 1) / kRebuildBlock;
    // 0 for active slots, NaN for holes: a hole's entry never passes the filter.
    std::vector<double> hole(S);
    for (std::size_t s = 0; s < S; ++s) hole[s] = J.node(s) == kNoNode ? std::numeric_limits<double>::quiet_NaN() : 0.0;
    auto body = [&](std::size_t b0, std::size_t b1) {
      std::vector<Nearest> near;
      double bar[kRebuildBlock];
      for (std::size_t blk = b0; blk < b1; ++blk) {
        const std::size_t j0 = blk * kRebuildBlock, j1 = std::min(S, j0 + kRebuildBlock);
        near.assign(j1 - j0, Nearest(c));
        for (std::size_t j = j0; j < j1; ++j) bar[j - j0] = J.node(j) == kNoNode ? -kInf : kInf;
        // Column segments: row s holds the distances of s to the block's rows j > s.
        for (std::size_t s = 0; s + 1 < j1; ++s) {
          const std::size_t id = J.node(s);
          if (id == kNoNode) continue;
          const std::size_t js = std::max(j0, s + 1);
          const double* row = J.upper_row(s) + js;
          const double zero[kRebuildBlock] = {};
          for (std::uint64_t m = le_mask(row, zero, bar + (js - j0), 1, j1 - js); m; m &= m - 1) {
            const std::size_t i = static_cast<std::size_t>(__builtin_ctzll(m)), j = js + i;
            near[j - j0].offer(row[i], id);
            bar[j - j0] = near[j - j0].bar();
          }
        }
        // Then each row's own entries.
        for (std::size_t j = j0; j < j1; ++j) {
          const std::size_t x = J.node(j);
          if (x == kNoNode) continue;
          Nearest& nr = near[j - j0];
          const double* row = J.upper_row(j);
          double b = nr.bar();
          for (std::size_t q0 = j + 1; q0 < S; q0 += 64) {
            const std::size_t len = std::min<std::size_t>(64, S - q0);
            for (std::uint64_t m = le_mask(row + q0, hole.data() + q0, &b, 0, len); m; m &= m - 1) {
              const std::size_t q = q0 + static_cast<std::size_t>(__builtin_ctzll(m));
              nr.offer(row[q], J.node(q));
              b = nr.bar();
            }
          }
          lists_[x] = nr.sorted();
        }
      }
    };
    const Pool serial(PoolPolicy::serial());
    const Pool& on = !J.pool().serial() && J.active_count() >= kParallelRows ? J.pool() : serial;
    parallel_for_checked(on, call_, 0, blocks, 4 * on.workers(), body);
  }

  // Drops y, at distance dy, from a list sorted by distance.
  static void drop(std::vector<Hit>& L, std::size_t y, double dy) {
    auto it = std::lower_bound(L.begin(), L.end(), dy, [](const Hit& h, double v) { return h.d < v; });
    for (; it != L.end() && it->d == dy; ++it)
      if (it->id == y) {
        L.erase(it);
        return;
      }
  }

  // Keeps row x's list current after a and b joined into u. The list is sorted by distance
  // before and after, and every other entry is alive (the lists follow every join), so only
  // a and b can have died, and each sits among the entries at its distance. u goes in after
  // the entries at its distance or closer, where a stable sort of the appended (or swapped
  // in) node would put it.
  void follow(const NjJoiner& J, std::size_t x, std::size_t u, double du, std::size_t a, double da, std::size_t b,
              double db) {
    auto& L = lists_[x];
    drop(L, a, da);
    drop(L, b, db);
    auto place = [&](std::size_t end) {
      return static_cast<std::size_t>(std::upper_bound(L.begin(), L.begin() + static_cast<std::ptrdiff_t>(end), du,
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
  std::uint64_t joins_ = 0;
  bool built_ = false;
  const CallHooks& call_;
};

}  // namespace

std::string top_hits_nj(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap,
                        const Pool& pool, std::uint64_t k, const CallHooks& call) {
  const std::size_t n = aln.rows;
  NjMatrix D(n);
  fill_distance_matrix(aln, n, min_overlap, pool, DistanceKind::Jc69, D.data(), D.stride(), call);
  std::vector<NjNode> nodes = nj_leaves_from_names(std::move(names));
  TopHits hooks(n, k, call);
  NjJoiner(D, nodes, pool, NjStyle::Exact, &hooks, nullptr, &call).run();
  std::string text = nj_newick(nodes, nodes.size() - 1);
  text.push_back(';');
  return text;
}

}  // namespace veskar::tree::nj
