#include "stats/tree/nj/rapid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/float_order.hpp"
#include "common/saturating.hpp"
#include "common/zeroed_array.hpp"
#include "stats/tree/nj/distance.hpp"
#include "stats/tree/nj/nj.hpp"
#include "stats/tree/nj/pair_heap.hpp"

namespace veskar::tree::nj {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kNone = kNoNode;

// The builder's state. The distance matrix is square and symmetric over slots: a join's new
// node takes the slot of its left member, so the matrix never grows past n x n. Distances
// between two nodes never change once written, so a slot's old values are never needed
// after its node is joined away.
//
// Each row's candidates, sorted by (distance in total order, id), are the union of a list
// built once (the active nodes of that moment) and a heap of the nodes created since; both
// are read in that one order, so scans and bounds see exactly the sorted list of the nodes
// that are still active. Both keep the distances with the ids: scans never touch the matrix.
class Rapid {
 public:
  Rapid(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap, const Pool& pool,
        const RapidSettings& settings, const CallHooks& hooks)
      : n_(aln.rows), pool_(pool), set_(settings), hooks_(hooks) {
    if (n_ > (std::numeric_limits<std::uint32_t>::max() / 2)) value_error("distance matrix size overflow");
    M_ = zeroed_array<double>(square_cells(n_));
    fill_distance_matrix(aln, n_, min_overlap, pool, DistanceKind::Jc69, M_.get(), n_, hooks);
    mirror();
    nodes_ = nj_leaves_from_names(std::move(names));
    const std::size_t cap = 2 * n_ - 1;
    slot_.assign(cap, kNone);
    alive_.assign(cap, 0);
    r_.assign(cap, 0.0);
    base_.resize(cap);
    base_d_.resize(cap);
    cursor_.assign(cap, 0);
    built_.assign(cap, 0);
    newer_.resize(cap);
    purge_at_.assign(cap, 64);
    exact_epoch_.assign(cap, 0);
    stamp_.assign(cap, 0);
    active_.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) active_[i] = slot_[i] = i, alive_[i] = 1;
  }

  std::string run() {
    initial_row_sums();
    if (n_ > 2) build_leaf_lists();
    for (std::size_t x : active_) {
      ++stamp_[x];
      heap_.push({-kInf, x, 0, stamp_[x]});
    }
    std::uint64_t epoch = 1, j = 0;
    while (active_.size() > 2) {
      hooks_.check_interrupt();
      ++epoch;
      const std::size_t m = active_.size();
      auto [q, a, b] = search(epoch, m);
      if (!std::isfinite(q) || (set_.verify_every > 0 && j % set_.verify_every == 0)) {
        std::tie(q, a, b) = full_search(m);
        if (!std::isfinite(q)) value_error("failed to build NJ tree: no valid pair found");
      }
      join(a, b, m);
      ++j;
    }
    return nj_root_text(nodes_, active_[0], active_[1], dist(active_[0], active_[1]));
  }

 private:
  double dist(std::size_t x, std::size_t y) const { return M_[slot_[x] * n_ + slot_[y]]; }

  void mirror() {
    auto rows = [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i)
        for (std::size_t j = 0; j < i; ++j) M_[i * n_ + j] = M_[j * n_ + i];
    };
    parallel_for_checked(pool_, hooks_, 0, n_, 256 * pool_.workers(), rows, 16);
  }

  // Row sums in list order (the leaves' ids); the zero diagonal adds nothing.
  void initial_row_sums() {
    auto rows = [&](std::size_t b, std::size_t e) {
      for (std::size_t a = b; a < e; ++a) {
        const double* row = M_.get() + a * n_;
        double s = 0.0;
        for (std::size_t k = 0; k < n_; ++k)
          if (k != a) s += row[k];
        r_[a] = s;
      }
    };
    parallel_for_checked(pool_, hooks_, 0, n_, 256 * pool_.workers(), rows, 16);
  }

  // The sorted candidate list of x over the active nodes.
  void build_list(std::size_t x, std::vector<std::pair<std::int64_t, std::uint32_t>>& tmp) {
    tmp.clear();
    for (std::size_t y : active_)
      if (y != x) tmp.emplace_back(total_order_key(dist(x, y)), static_cast<std::uint32_t>(y));
    std::sort(tmp.begin(), tmp.end());
    auto& L = base_[x];
    auto& Ld = base_d_[x];
    L.resize(tmp.size());
    Ld.resize(tmp.size());
    for (std::size_t i = 0; i < tmp.size(); ++i) L[i] = tmp[i].second, Ld[i] = dist(x, tmp[i].second);
    built_[x] = 1;
    cursor_[x] = 0;
  }

  // Every leaf's list at once (each leaf's list would be built at its first use anyway, and a
  // list built early sees the same active nodes once the newer ones are added).
  void build_leaf_lists() {
    auto rows = [&](std::size_t b, std::size_t e) {
      std::vector<std::pair<std::int64_t, std::uint32_t>> tmp;
      tmp.reserve(n_);
      for (std::size_t x = b; x < e; ++x) build_list(x, tmp);
    };
    parallel_for_checked(pool_, hooks_, 0, n_, 64 * pool_.workers(), rows, 4);
  }

  void prepare(std::size_t x) {
    if (built_[x]) return;
    std::vector<std::pair<std::int64_t, std::uint32_t>> tmp;
    tmp.reserve(active_.size());
    build_list(x, tmp);
  }

  bool usable(std::size_t x, std::size_t y) const { return y != x && alive_[y]; }

  // Moves the list cursor and the heap top of x to their first active entries; the first
  // candidate of x in the sorted order, or kNone.
  std::size_t first_candidate(std::size_t x) {
    auto& L = base_[x];
    std::size_t c = cursor_[x];
    while (c < L.size() && !usable(x, L[c])) ++c;
    cursor_[x] = c;
    auto& H = newer_[x];
    while (!H.empty() && !usable(x, H.top().node)) H.pop();
    const bool in_list = c < L.size();
    if (H.empty()) return in_list ? L[c] : kNone;
    if (!in_list) return H.top().node;
    const std::int64_t kl = total_order_key(base_d_[x][c]), kh = total_order_key(H.top().key);
    return (kl < kh || (kl == kh && L[c] < H.top().node)) ? L[c] : H.top().node;
  }

  double lower_bound(std::size_t x, double scale, double r_max) {
    prepare(x);
    const std::size_t y = first_candidate(x);
    if (y == kNone) return kInf;
    const std::size_t c = cursor_[x];
    const double d = c < base_[x].size() && base_[x][c] == y ? base_d_[x][c] : newer_[x].top().key;
    return std::isfinite(d) ? scale * d - r_[x] - r_max : kInf;
  }

  // The exact best partner of x: candidates in sorted order until the bound cannot improve.
  // `cut` is the search's best Q so far: once every later candidate's Q exceeds it, the row
  // can no longer change the search's pair, so the scan stops there too (the row's own
  // minimum is then above `cut` and the search ignores it).
  std::pair<double, std::size_t> row_best(std::size_t x, double scale, double r_max, double cut) {
    prepare(x);
    if (first_candidate(x) == kNone) return {kInf, x};
    const auto& L = base_[x];
    const auto& Ld = base_d_[x];
    auto& H = newer_[x];
    std::size_t c = cursor_[x];
    aside_.clear();
    double best = kInf;
    std::size_t partner = x;
    for (;;) {
      while (c < L.size() && !usable(x, L[c])) ++c;
      while (!H.empty() && !usable(x, H.top().node)) H.pop();
      std::size_t y;
      double d;
      if (c < L.size() && !H.empty()) {
        const std::int64_t kl = total_order_key(Ld[c]), kh = total_order_key(H.top().key);
        if (kl < kh || (kl == kh && L[c] < H.top().node)) {
          y = L[c], d = Ld[c], ++c;
        } else {
          y = H.top().node, d = H.top().key;
          aside_.push_back(H.pop());
        }
      } else if (c < L.size()) {
        y = L[c], d = Ld[c], ++c;
      } else if (!H.empty()) {
        y = H.top().node, d = H.top().key;
        aside_.push_back(H.pop());
      } else {
        break;
      }
      if (!std::isfinite(d)) continue;
      const double t = scale * d - r_[x];
      if (t - r_max >= best || t - r_max > cut) break;
      const double q = t - r_[y];
      if (q < best || (q == best && y < partner)) best = q, partner = y;
    }
    for (const NodeKey& e : aside_) H.push(e);
    return {best, best < kInf ? partner : x};
  }

  std::tuple<double, std::size_t, std::size_t> search(std::uint64_t epoch, std::size_t m) {
    const double scale = static_cast<double>(m - 2);
    double r_max = -kInf;
    for (std::size_t x : active_)
      if (r_[x] > r_max) r_max = r_[x];
    double best_q = kInf;
    std::size_t best_a = active_[0], best_b = active_[0];
    set_aside_.clear();
    std::uint64_t e = 0, u_count = m;
    const std::uint64_t budget = std::max<std::uint64_t>(saturating_mul(m, set_.pop_mult), 64);
    const std::uint64_t cap = std::min<std::uint64_t>(m, set_.unrefreshed);
    for (;;) {
      const auto top = heap_.pop();
      if (!top) break;
      const std::size_t row = top->row;
      if (!alive_[row] || top->stamp != stamp_[row]) continue;
      if (top->epoch != epoch) {
        const double lb = lower_bound(row, scale, r_max);
        u_count = u_count > 0 ? u_count - 1 : 0;
        heap_.push({lb, row, epoch, ++stamp_[row]});
        continue;
      }
      if (u_count <= cap && top->key >= best_q) {
        set_aside_.push_back(*top);
        break;
      }
      if (exact_epoch_[row] == epoch) {
        set_aside_.push_back(*top);
        continue;
      }
      const auto [q, y] = row_best(row, scale, r_max, best_q);
      exact_epoch_[row] = epoch;
      const double lb = lower_bound(row, scale, r_max);
      heap_.push({lb, row, epoch, ++stamp_[row]});
      if (q < best_q || (q == best_q && (row < best_a || (row == best_a && y < best_b))))
        best_q = q, best_a = row, best_b = y;
      ++e;
      if (u_count <= cap && e >= budget && std::isfinite(best_q)) break;
    }
    for (const PairCandidate& c : set_aside_) heap_.push(c);
    return {best_q, best_a, best_b};
  }

  // The first smallest Q over all active pairs in list order (pairs a before b).
  std::tuple<double, std::size_t, std::size_t> full_search(std::size_t m) {
    const double scale = static_cast<double>(m - 2);
    std::vector<double> rq(m, kInf);
    std::vector<std::size_t> rb(m, kNone);
    auto rows = [&](std::size_t b, std::size_t e) {
      for (std::size_t p = b; p < e; ++p) {
        const std::size_t a = active_[p];
        const double* row = M_.get() + slot_[a] * n_;
        double best = kInf;
        std::size_t arg = kNone;
        for (std::size_t q = p + 1; q < m; ++q) {
          const std::size_t y = active_[q];
          const double v = scale * row[slot_[y]] - r_[a] - r_[y];
          if (v < best) best = v, arg = y;
        }
        rq[p] = best;
        rb[p] = arg;
      }
    };
    if (!pool_.serial() && m >= 256) pool_.parallel_for(0, m, rows, 8);
    else rows(0, m);
    double best = kInf;
    std::size_t a = active_[0], b = active_[0];
    for (std::size_t p = 0; p < m; ++p)
      if (rq[p] < best) best = rq[p], a = active_[p], b = rb[p];
    return {best, a, b};
  }

  void join(std::size_t a, std::size_t b, std::size_t m) {
    const double d = dist(a, b);
    const double L = (d + (r_[a] - r_[b]) / static_cast<double>(m - 2)) * 0.5;
    const double left = clamp_length(L), right = clamp_length(d - L);
    const std::size_t u = nodes_.size();
    // New distances and row sums from the old rows, before u takes a's slot.
    newd_.clear();
    double s = 0.0;
    for (std::size_t k : active_) {
      if (k == a || k == b) continue;
      const double dak = dist(k, a), dbk = dist(k, b);
      const double x = clamp_length(((dist(a, k) + dist(b, k)) - d) * 0.5);
      newd_.push_back(x);
      r_[k] = x + ((r_[k] - dak) - dbk);
      s += x;
    }
    r_[u] = s;
    r_[a] = r_[b] = 0.0;
    nodes_.push_back(nj_join_node(a, b, left, right));
    const std::size_t su = slot_[a];
    slot_[u] = su;
    slot_[a] = slot_[b] = kNone;
    double* urow = M_.get() + su * n_;
    std::size_t w = 0, i = 0;
    for (std::size_t k : active_) {
      if (k == a || k == b) continue;
      const std::size_t sk = slot_[k];
      urow[sk] = M_[sk * n_ + su] = newd_[i++];
      active_[w++] = k;
    }
    urow[su] = 0.0;
    active_.resize(w);
    active_.push_back(u);
    alive_[a] = alive_[b] = 0;
    alive_[u] = 1;
    // Rows with a list learn of u; u's own list is built at its first use.
    for (std::size_t x : active_) {
      if (x == u || !built_[x]) continue;
      auto& H = newer_[x];
      H.push({dist(x, u), static_cast<std::uint32_t>(u)});
      if (H.size() >= purge_at_[x]) {
        H.filter([&](std::uint32_t y) { return alive_[y] != 0; });
        purge_at_[x] = 2 * H.size() + 64;
      }
    }
    for (std::size_t x : {a, b}) {
      std::vector<std::uint32_t>().swap(base_[x]);
      std::vector<double>().swap(base_d_[x]);
      newer_[x].clear();
    }
    ++stamp_[a];
    ++stamp_[b];
    heap_.push({-kInf, u, 0, ++stamp_[u]});
  }

  std::size_t n_;
  const Pool& pool_;
  RapidSettings set_;
  const CallHooks& hooks_;
  ZeroedArray<double> M_;
  std::vector<NjNode> nodes_;
  std::vector<std::size_t> slot_, active_;
  std::vector<std::uint8_t> alive_, built_;
  std::vector<double> r_, newd_;
  std::vector<std::vector<std::uint32_t>> base_;
  std::vector<std::vector<double>> base_d_;  // the distances of base_, read without the matrix
  std::vector<std::size_t> cursor_, purge_at_;
  std::vector<NodeKeyHeap<false>> newer_;
  std::vector<std::uint64_t> exact_epoch_, stamp_;
  PairCandidateHeap heap_;
  std::vector<PairCandidate> set_aside_;
  std::vector<NodeKey> aside_;
};

}  // namespace

RapidSettings read_rapid_settings(const EnvSnapshot& env) {
  RapidSettings s;
  s.pop_mult = std::max<std::uint64_t>(env.uint("VESKAR_RAPID_POP_MULT", 8), 1);
  s.unrefreshed = env.uint("VESKAR_RAPID_UNREFRESHED", 0);
  s.verify_every = env.uint("VESKAR_RAPID_VERIFY_EVERY", 0);
  return s;
}

std::string rapid_nj(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap,
                     const Pool& pool, const RapidSettings& settings, const CallHooks& hooks) {
  return Rapid(aln, std::move(names), min_overlap, pool, settings, hooks).run();
}

}  // namespace veskar::tree::nj
