/*
 * Builds a neighbour-joining tree over a lower-triangular distance matrix whose rows are slots
 * that node ids map to, choosing each join's pair in three stages. A heap of per-row lower bounds
 * on Q is popped, and only rows whose bound can still beat the best pair get an exact scan of
 * their candidates. The pair found is then optionally rechecked, or replaced by an exhaustive
 * scan, before the join. Heap entries are checked against per-node version stamps and a per-join
 * epoch, so run must bump the epoch and recompute r_max_ before each pop loop. Joins update row
 * sums incrementally, reuse or protect slots, and offer the new node to other rows through
 * new_nodes_.
 */
#include "stats/tree/nj/rapid_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "common/error.hpp"
#include "common/float_order.hpp"
#include "common/saturating.hpp"
#include "stats/tree/nj/lower_tri.hpp"
#include "stats/tree/nj/nj.hpp"
#include "stats/tree/nj/pair_heap.hpp"
#include "stats/tree/nj/rapid_core_settings.hpp"

namespace veskar::tree::nj {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kNone = kTriNone;
// Serves as "no limit" for protect_ and as the value at which the epoch counter wraps.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Holds node ids, not slots; row equals partner only while no pair has been found and q is
// infinite.
struct BestPair {
  std::size_t row, partner;
  double q;
  // A candidate pair (lo, hi) with Q replaces this one: smaller Q, or equal Q and a pair
  // before (row, partner) as stored.
  bool beaten_by(double q2, std::size_t lo, std::size_t hi) const {
    // For example, with stored (3, 7) and equal Q, the candidate (3, 5) wins because 5 < 7; row
    // and partner are compared as stored, not reordered.
    return q2 < q || (q2 == q && (lo < row || (lo == row && hi < partner)));
  }
};

// lo <= hi for a real pair; best_pair_of_rows uses kNone in both to mark a skipped row.
struct Triple {
  std::size_t lo, hi;
  double q;
};

// A node's matrix row is a slot. A joined node takes a free slot; the slots of joined-away
// nodes are free again unless a later refresh may still read their distances (an internal
// node inside the new-node window while the extra cap can cut the row heaps: the dead
// entries then take their place in the cut). So the matrix has n rows in the modes without
// an extra cap, n plus the largest window otherwise, and never more than 2n - 1.
class RapidCore {
 public:
  RapidCore(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap, const Pool& pool,
            const RapidCoreSettings& settings, RapidCoreRows layout, const CallHooks& hooks)
      : n_(names.size()), cap_(2 * n_ - 1), pool_(pool), set_(settings), hooks_(hooks) {
    if (n_ > std::numeric_limits<std::uint32_t>::max() / 2) value_error("distance matrix size overflow");
    plain_ = layout == RapidCoreRows::plain;
    protect_ = plain_ ? kMax : protection_window();
    // Example: n = 100 and protect_ = 10 give 110 slots; plain mode (kMax) gives 2n - 1 = 199, one
    // per node ever made.
    slots_ = protect_ >= n_ - 1 ? cap_ : n_ + static_cast<std::size_t>(protect_);
    D_ = lower_tri_jc_distance_matrix(aln, n_, min_overlap, slots_, pool, hooks);
    nodes_ = nj_leaves_from_names(std::move(names));
    slot_.assign(cap_, kNone);
    id_of_slot_.assign(slots_, kNone);
    slot_active_.assign(slots_, 0);
    r_.assign(slots_, 0.0);
    active_flag_.assign(cap_, 0);
    active_.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      active_[i] = slot_[i] = id_of_slot_[i] = i;
      slot_active_[i] = active_flag_[i] = 1;
    }
    // Pushed from high to low so that free_.back() hands out the lowest free slot first: with 110
    // slots, slot 100 goes first.
    for (std::size_t s = slots_; s-- > n_;) free_.push_back(s);
    lower_tri_row_sums(active_, D_, r_, hooks_);
    rows_.resize(cap_);
    bound_.assign(cap_, 0.0);
    version_.assign(cap_, 0);
    seen_.assign(cap_, 0);
    // The scan cut and the dead-entry purge are used only when the extra cap cannot cut row heaps,
    // since dead entries then never count.
    use_cut_ = !plain_ && set_.get(RcVar::ExtraCap) == 0;
  }

  std::string run() {
    // Epoch 0 never equals epoch_, which is at least 2 in the loop, so the first pop loop
    // refreshes every leaf before any exact scan.
    for (std::size_t x = 0; x < n_; ++x) {
      bound_[x] = -kInf;
      heap_.push({-kInf, x, 0, ++version_[x]});
    }
    while (active_.size() >= 3) {
      hooks_.check_interrupt();
      const std::size_t m = active_.size();
      jv_ = rapid_core_join_values(set_, m, level_, c_);
      // seen_ holds the epoch of a row's last exact scan; on wrap it is cleared so that old marks
      // cannot match the restarted count.
      if (epoch_ == kMax) {
        std::fill(seen_.begin(), seen_.end(), 0);
        epoch_ = 1;
      } else {
        ++epoch_;
      }
      // Largest active row sum; bounds subtract it in place of the unknown partner's r, so they
      // never exceed a true Q.
      r_max_ = -kInf;
      for (std::size_t x : active_)
        if (r(x) > r_max_) r_max_ = r(x);
      BestPair best = pop_loop(m);
      recheck(best, m);
      join(best, m);
      ++c_;
    }
    const std::size_t u = active_[0], v = active_[1];
    std::string text = nj_root_text(nodes_, u, v, u == v ? 0.0 : dist(u, v));
    // The counters go to stderr only when Profile is on.
    if (set_.on(RcVar::Profile)) {
      const std::string line = rapid_core_profile_line(set_, cnt_);
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
    return text;
  }

 private:
  // list: the nearest active nodes when built, sorted; cursor: first possibly live entry;
  // new_seen: how many new_nodes_ entries this row was already offered; newer: later nodes keyed
  // by distance; purge_at: heap size that triggers a purge.
  struct Row {
    std::vector<std::uint32_t> list;
    std::size_t cursor = 0;
    bool built = false;
    std::size_t new_seen = 0;
    NodeKeyHeap<true> newer;
    std::size_t purge_at = 64;
  };

  // 0 without an extra cap, so slots are freed at once; kMax when NewWindow is 0, so every
  // internal node keeps its slot; otherwise the window, times DynamicMaxBoost under dynamic
  // rechecks (16 and 4 give 64).
  std::uint64_t protection_window() const {
    if (set_.get(RcVar::ExtraCap) == 0) return 0;
    const std::uint64_t nw = set_.get(RcVar::NewWindow);
    if (nw == 0) return kMax;
    return saturating_mul(nw, set_.on(RcVar::DynamicRecheck) ? set_.get(RcVar::DynamicMaxBoost) : 1);
  }

  double dist(std::size_t x, std::size_t y) const { return D_.at(slot_[x], slot_[y]); }
  double r(std::size_t x) const { return r_[slot_[x]]; }
  // The range check makes kNone and out-of-range ids count as dead.
  bool live(std::size_t v) const { return v < cap_ && active_flag_[v]; }

  // Built on each call because the active count changes every join.
  TriRows tri() const {
    TriRows t;
    t.D = &D_;
    t.slots = slots_;
    t.active = slot_active_.data();
    t.id = id_of_slot_.data();
    t.r = r_.data();
    t.m = active_.size();
    return t;
  }

  std::pair<std::size_t, double> best_partner(std::size_t u) const {
    const auto [s, q] = lower_tri_best_partner(tri(), slot_[u]);
    return {s == kNone ? kNone : id_of_slot_[s], q};
  }

  BestPair exhaustive() const {
    const TriPair p = lower_tri_best_pair(tri(), slot_[active_[0]], slot_[active_[1]], pool_);
    return {id_of_slot_[p.a], id_of_slot_[p.b], p.q};
  }

  // ---- per-row candidates ----

  void refresh(std::size_t row) {
    // The first call builds the row's list from all active nodes: k = max(min(m - 1, RowK), 1), so
    // m = 500 and RowK = 32 keep the 32 smallest finite distances via nth_element, then sort them
    // by (key, id).
    Row& R = rows_[row];
    const std::size_t N = new_nodes_.size();
    const std::uint64_t w = jv_.new_window;
    if (!R.built) {
      const std::size_t k =
          std::max<std::size_t>(std::min<std::uint64_t>(active_.size() - 1, set_.get(RcVar::RowK)), 1);
      tmp_.clear();
      for (std::size_t v : active_) {
        if (v == row) continue;
        const double d = dist(row, v);
        if (std::isfinite(d)) tmp_.emplace_back(total_order_key(d), static_cast<std::uint32_t>(v));
      }
      if (tmp_.size() > k) {
        std::nth_element(tmp_.begin(), tmp_.begin() + static_cast<std::ptrdiff_t>(k), tmp_.end());
        tmp_.resize(k);
      }
      std::sort(tmp_.begin(), tmp_.end());
      R.list.clear();
      R.list.reserve(std::min<std::size_t>(2 * k + 8, active_.size()));
      for (const auto& e : tmp_) R.list.push_back(e.second);
      R.built = true;
      R.cursor = 0;
      // With no window every node created so far was already among the active nodes; with window w
      // the newest w are offered again through the heap, e.g. N = 40 and w = 16 give 24.
      R.new_seen = w == 0 ? N : (N > w ? N - static_cast<std::size_t>(w) : 0);
      R.newer.clear();
      ++cnt_.row_builds;
      cnt_.row_seed_items += R.list.size();
      return;
    }
    // Offers only nodes not yet seen, but never older than the window: N = 50, new_seen = 10, w =
    // 16 start at 34, so nodes 10 to 33 are never offered.
    std::size_t t = std::min(N, R.new_seen);
    if (w != 0) t = std::max(t, N > w ? N - static_cast<std::size_t>(w) : 0);
    if (t >= N) return;
    for (std::size_t i = t; i < N; ++i) {
      const std::size_t g = new_nodes_[i];
      // Without an extra cap a dead node's entry is only ever discarded: leave it out.
      if (g == row || (use_cut_ && !active_flag_[g])) continue;
      const double d = dist(row, g);
      if (std::isfinite(d)) R.newer.push({d, static_cast<std::uint32_t>(g)});
    }
    // With a non-zero extra cap the heap is cut to that many entries.
    if (jv_.extra_cap != 0) R.newer.keep_first(static_cast<std::size_t>(std::min<std::uint64_t>(jv_.extra_cap, kMax)));
    if (use_cut_ && R.newer.size() >= R.purge_at) {
      // Entries of joined-away nodes are only ever discarded here: drop them in bulk so that a
      // row's heap stays near its live entries.
      R.newer.filter([&](std::uint32_t v) { return active_flag_[v] != 0; });
      // Example: 30 live entries left move the next purge to 124 entries.
      R.purge_at = 2 * R.newer.size() + 64;
    }
    R.new_seen = N;
  }

  void drop_dead_tops(std::size_t row) {
    auto& H = rows_[row].newer;
    while (!H.empty() && (H.top().node == row || !live(H.top().node))) H.pop();
  }

  // Smallest live distance e from the list head and the heap top; since Q(row, v) = (m - 2) d -
  // r(row) - r(v) >= (m - 2) e - r(row) - r_max_, this bounds every Q in the row; m = 10, e = 2, r
  // = 20, r_max_ = 30 give -34.
  double lower_bound(std::size_t row) {
    Row& R = rows_[row];
    std::size_t c = std::min(R.cursor, R.list.size());
    double e = kInf;
    while (c < R.list.size() && (R.list[c] == row || !live(R.list[c]))) ++c;
    // Dead nodes never return, so the cursor can advance for good.
    R.cursor = c;
    if (c < R.list.size()) {
      const double d = dist(row, R.list[c]);
      e = std::isfinite(d) ? d : kInf;
    }
    drop_dead_tops(row);
    if (!R.newer.empty() && R.newer.top().key < e) e = R.newer.top().key;
    return std::isfinite(e) ? (static_cast<double>(active_.size()) - 2.0) * e - r(row) - r_max_ : kInf;
  }

  // (partner, q, bound). `cut`: the join's best Q so far. Without an extra cap the scans also
  // stop once every later candidate's Q exceeds it: the row can then no longer change the
  // join's pair (its own minimum is above `cut`), and the heap entries a longer scan would
  // discard are dead ones that never count.
  std::tuple<std::size_t, double, double> evaluate(std::size_t row, double cut) {
    refresh(row);
    const double b = lower_bound(row);
    if (!std::isfinite(b)) return {row, kInf, kInf};
    if (!use_cut_) cut = kInf;
    Row& R = rows_[row];
    const double den = static_cast<double>(active_.size()) - 2.0;
    const double rr = r(row);
    double best = kInf;
    std::size_t partner = row;
    // Ties keep the smaller partner id.
    auto take = [&](std::size_t v, double q) {
      if (q < best || (q == best && v < partner)) best = q, partner = v;
    };
    for (std::size_t c = std::min(R.cursor, R.list.size()); c < R.list.size(); ++c) {
      const std::size_t v = R.list[c];
      if (v == row || !live(v)) continue;
      const double d = dist(row, v);
      if (!std::isfinite(d)) continue;
      const double t = den * d - rr;
      // Later list entries have no smaller distance, so t - r_max_ bounds all of their Q values
      // too.
      if (t - r_max_ >= best || t - r_max_ > cut) break;
      take(v, t - r(v));
    }
    auto& H = R.newer;
    aside_.clear();
    for (;;) {
      drop_dead_tops(row);
      if (H.empty()) break;
      const NodeKey top = H.top();
      const double t = den * top.key - rr - r_max_;
      if (t >= best || t > cut) break;
      // Popped entries are parked in aside_ and pushed back after the loop, so the scan only drops
      // dead tops from the heap.
      aside_.push_back(H.pop());
      const double d = dist(row, top.node);
      if (std::isfinite(d)) take(top.node, den * d - rr - r(top.node));
    }
    for (const NodeKey& e : aside_) H.push(e);
    return {partner, best, b};
  }

  // ---- the pop loop ----

  BestPair pop_loop(std::size_t m) {
    BestPair best{active_[0], active_[0], kInf};
    evaluated_.clear();
    set_aside_.clear();
    std::uint64_t u = m;
    const std::uint64_t A = jv_.refresh_allowance;
    while (auto top = heap_.pop()) {
      // The first join builds every row's candidate list: seconds for a large tree.
      if (cnt_.heap_pops % 64 == 0) hooks_.check_interrupt();
      ++cnt_.heap_pops;
      const std::size_t row = top->row;
      if (!live(row)) {
        ++cnt_.inactive_skips;
        continue;
      }
      // Each requeue raises version_, so only the latest entry of a row is acted on.
      if (top->stamp != version_[row]) {
        ++cnt_.token_skips;
        continue;
      }
      if (top->epoch != epoch_) {
        double key;
        if (u <= A) {
          key = top->key;
          ++cnt_.stale_promotions;
        } else {
          refresh(row);
          key = lower_bound(row);
          ++cnt_.refresh_calls;
          --u;
        }
        bound_[row] = key;
        heap_.push({key, row, epoch_, ++version_[row]});
        continue;
      }
      // The heap pops keys in order, so once the top key is no smaller than best.q the remaining
      // rows are left unscanned.
      if (u <= A && top->key >= best.q) {
        set_aside_.push_back(*top);
        ++cnt_.lb_breaks;
        break;
      }
      // A row already scanned this epoch is parked rather than scanned again; parked entries
      // return to the heap after the loop.
      if (seen_[row] == epoch_) {
        set_aside_.push_back(*top);
        ++cnt_.seen_skips;
        continue;
      }
      ++cnt_.eval_calls;
      auto [p, q, b] = evaluate(row, best.q);
      // A non-finite bound is stored as +inf so the row sorts last.
      if (!std::isfinite(b)) b = kInf;
      seen_[row] = epoch_;
      bound_[row] = b;
      heap_.push({b, row, epoch_, ++version_[row]});
      evaluated_.push_back(row);
      // The same tie-break as BestPair::beaten_by, with row and partner in the order evaluate
      // returned them.
      if (q < best.q || (q == best.q && (row < best.row || (row == best.row && p < best.partner)))) best = {row, p, q};
      if (u > A || evaluated_.size() < jv_.pop_cap || !std::isfinite(best.q)) continue;
      ++cnt_.popcap_breaks;
      break;
    }
    for (const PairCandidate& e : set_aside_) heap_.push(e);
    return best;
  }

  // ---- rechecks ----

  void sort_by_bound(std::vector<std::size_t>& rows) const {
    // total_order_key orders all doubles, infinities included; ties go by id, giving a fixed
    // order.
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t x, std::size_t y) {
      const std::int64_t kx = total_order_key(bound_[x]), ky = total_order_key(bound_[y]);
      return kx < ky || (kx == ky && x < y);
    });
  }

  static void append_absent(std::vector<std::size_t>& v, std::size_t x) {
    if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
  }

  template <class F>
  void for_rows(std::size_t count, F&& body) const {
    // Runs in parallel only on a non-serial pool, with at least 2 rows and 512 active nodes.
    if (!pool_.serial() && count >= 2 && active_.size() >= 512) pool_.parallel_for(0, count, body);
    else body(0, count);
  }

  std::vector<Triple> best_partners_of_rows(const std::vector<std::size_t>& rows) const {
    std::vector<Triple> out(rows.size());
    for_rows(rows.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const std::size_t u = rows[i];
        const auto [p, q] = best_partner(u);
        // A row with no partner yields (u, u, inf), which callers skip as non-finite.
        out[i] = p == kNone ? Triple{u, u, kInf} : Triple{std::min(u, p), std::max(u, p), q};
      }
    });
    return out;
  }

  Triple best_pair_of_rows(const std::vector<std::size_t>& rows) const {
    std::vector<Triple> cand(rows.size(), Triple{kNone, kNone, kInf});
    for_rows(rows.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const std::size_t u = rows[i];
        if (!live(u)) continue;
        const auto [p, q] = best_partner(u);
        if (p != kNone && std::isfinite(q)) cand[i] = {std::min(u, p), std::max(u, p), q};
      }
    });
    Triple best{active_[0], active_[0], kInf};
    for (const Triple& t : cand)
      if (t.lo != kNone && (t.q < best.q || (t.q == best.q && (t.lo < best.lo || (t.lo == best.lo && t.hi < best.hi)))))
        best = t;
    return best;
  }

  // A full scan replaces best when force_ was set by the previous join, on the verify period (v =
  // 10: joins 0, 10, 20) or the bootstrap period, or when no finite pair was found; otherwise
  // strict, batch, chains and replay run in that order, each free to replace best.
  void recheck(BestPair& best, std::size_t m) {
    bool changed = false;
    const std::uint64_t v = jv_.verify_period;
    const std::uint64_t boot_every = set_.get(RcVar::AccurateBootstrapEvery);
    const bool scheduled =
        force_ || (v != 0 && c_ % v == 0) || (jv_.bootstrap && boot_every != 0 && c_ % boot_every == 0);
    if (scheduled || !std::isfinite(best.q)) {
      if (scheduled) ++cnt_.mode_fullscan;
      if (scheduled && std::isfinite(best.q)) ++cnt_.fullscan_verify;
      else ++cnt_.fullscan_fallback;
      best = exhaustive();
    } else {
      strict(best, changed);
      batch(best, changed);
      chains(best, changed, m);
      replay(best, changed);
      if (jv_.accurate_recheck && changed && std::isfinite(best.q) && m >= set_.get(RcVar::AccurateRecheckActive)) {
        best = exhaustive();
        ++cnt_.fullscan_verify;
        changed = false;
      }
    }
    // level_ rises by one after a changed pair, capped at DynamicMaxBoost - 1, and falls by one
    // otherwise; it feeds the next join's values.
    if (set_.on(RcVar::DynamicRecheck)) {
      const std::uint64_t top = set_.get(RcVar::DynamicMaxBoost) - 1;
      level_ = changed ? std::min(level_ + 1, top) : (level_ > 0 ? level_ - 1 : 0);
    }
    // In Accurate mode a changed pair with enough active nodes forces a full scan at the next
    // join.
    force_ = set_.mode == RapidCoreMode::Accurate && changed && m >= set_.get(RcVar::AccurateRecheckActive);
  }

  // Breadth-first walk through best partners from both ends of the pair, visiting at most
  // StrictSteps rows; s = 3 visits best.row, best.partner and one partner found from them.
  void strict(BestPair& best, bool& changed) {
    const std::uint64_t s = set_.get(RcVar::StrictSteps);
    if (s == 0) return;
    ++cnt_.strict_rechecks;
    std::size_t lo = std::min(best.row, best.partner), hi = std::max(best.row, best.partner);
    double qb = best.q;
    std::vector<std::size_t> queue{best.row};
    if (best.partner != best.row) queue.push_back(best.partner);
    for (std::size_t i = 0; i < queue.size() && i < s; ++i) {
      const std::size_t row = queue[i];
      const auto [p, q] = best_partner(row);
      if (p == kNone || !std::isfinite(q)) continue;
      const std::size_t a = std::min(row, p), b = std::max(row, p);
      if (q < qb || (q == qb && (a < lo || (a == lo && b < hi)))) lo = a, hi = b, qb = q;
      append_absent(queue, p);
    }
    if (best.beaten_by(qb, lo, hi)) {
      best = {lo, hi, qb};
      ++cnt_.strict_updates;
      changed = true;
    }
  }

  // Re-scans exactly the rows evaluated this join plus the pair's own rows, lowest bounds first,
  // truncated to batch_size of the count offered.
  void batch(BestPair& best, bool& changed) {
    if (set_.get(RcVar::BatchRows) == 0 || !std::isfinite(best.q) || evaluated_.empty()) return;
    std::vector<std::size_t> rows = evaluated_;
    append_absent(rows, best.row);
    append_absent(rows, best.partner);
    sort_by_bound(rows);
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    const std::size_t offered = rows.size();
    rows.resize(static_cast<std::size_t>(jv_.batch_size(offered)));
    cnt_.strict_batch_rows += rows.size();
    if (offered < 2) return;
    for (const Triple& t : best_partners_of_rows(rows)) {
      if (std::isfinite(t.q) && best.beaten_by(t.q, t.lo, t.hi)) {
        best = {t.lo, t.hi, t.q};
        ++cnt_.strict_updates;
        changed = true;
      }
    }
  }

  // Follows best-partner links from each end for up to ChainSteps steps, stopping at a dead
  // partner or a mutual pair: 4 to 9, then 9 back to 4, stops on the second step.
  void chains(BestPair& best, bool& changed, std::size_t m) {
    const std::uint64_t s = set_.get(RcVar::ChainSteps);
    if (s == 0 || !std::isfinite(best.q)) return;
    cnt_.strict_rechecks += 2;
    const std::size_t starts[2] = {best.row, best.partner};
    for (std::size_t start : starts) {
      if (!(start < cap_ && m >= 2 && active_flag_[start])) continue;
      Triple cb{kNone, kNone, kInf};
      std::size_t cur = start, prev = kNone;
      for (std::uint64_t step = 0; step < s; ++step) {
        const auto [p, q] = best_partner(cur);
        ++cnt_.chain_eval_steps;
        if (!(p < cap_) || p == cur || !active_flag_[p]) break;
        const std::size_t a = std::min(cur, p), b = std::max(cur, p);
        if (q < cb.q || (q == cb.q && (a < cb.lo || (a == cb.lo && b < cb.hi)))) cb = {a, b, q};
        if (p == prev) {
          ++cnt_.chain_mutual;
          break;
        }
        prev = cur;
        cur = p;
      }
      if (std::isfinite(cb.q) && best.beaten_by(cb.q, cb.lo, cb.hi)) {
        best = {cb.lo, cb.hi, cb.q};
        ++cnt_.strict_updates;
        changed = true;
      }
    }
  }

  // Runs every HybridReplayEvery joins or on a change (only on a change when 0); changed is read
  // but not set here.
  void replay(BestPair& best, bool changed) {
    if (!jv_.replay || !std::isfinite(best.q)) return;
    const std::uint64_t e = set_.get(RcVar::HybridReplayEvery);
    if (!(e != 0 ? (c_ % e == 0 || changed) : changed)) return;
    std::vector<std::size_t> rows = evaluated_;
    append_absent(rows, best.row);
    append_absent(rows, best.partner);
    const std::uint64_t g = set_.get(RcVar::LowmemGlobalRows), local = set_.get(RcVar::LowmemLocalEvery);
    // On the LowmemLocalEvery schedule, adds up to LowmemGlobalRows active rows with the lowest
    // finite bounds, then rows with infinite bounds, to the replayed set.
    if (g != 0 && changed && (local == 0 || c_ % local == 0)) {
      std::vector<std::size_t> finite;
      for (std::size_t x : active_)
        if (std::isfinite(bound_[x])) finite.push_back(x);
      sort_by_bound(finite);
      std::uint64_t added = 0;
      for (std::size_t i = 0; i < finite.size() && added < g; ++i, ++added) rows.push_back(finite[i]);
      for (std::size_t x : active_) {
        if (added >= g) break;
        if (!std::isfinite(bound_[x])) rows.push_back(x), ++added;
      }
    }
    sort_by_bound(rows);
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    rows.resize(static_cast<std::size_t>(jv_.replay_size(rows.size())));
    if (rows.empty()) return;
    ++cnt_.hybrid_replays;
    cnt_.hybrid_replay_rows += rows.size();
    const Triple t = best_pair_of_rows(rows);
    if (std::isfinite(t.q) && best.beaten_by(t.q, t.lo, t.hi)) {
      best = {t.lo, t.hi, t.q};
      ++cnt_.strict_updates;
    }
  }

  // ---- the join ----

  void release(std::size_t x) {
    const std::size_t s = slot_[x];
    slot_active_[s] = 0;
    r_[s] = 0.0;
    if (plain_) return;
    if (x < n_ || protect_ == 0) free_.push_back(s);
    else if (protect_ != kMax) protected_.push_back(x);
  }

  // New distances and row sums are computed before release, because the new slot may be one that a
  // or b just gave up.
  void join(const BestPair& best, std::size_t m) {
    if (!std::isfinite(best.q)) value_error("failed to build rapid lower-tri NJ tree: no valid pair found");
    const std::size_t a = std::min(best.row, best.partner), b = std::max(best.row, best.partner);
    const double d = a == b ? 0.0 : dist(a, b);
    if (m <= 2) value_error("failed to build rapid lower-tri NJ tree: invalid denominator");
    const std::size_t k = nodes_.size();
    if (k >= cap_) value_error("node index overflow in rapid lower-tri NJ");
    newd_.clear();
    double sum = 0.0;
    for (std::size_t t : active_) {
      if (t == a || t == b) continue;
      const double dat = dist(a, t), dbt = dist(b, t);
      const double nd = clamp_length(((dat + dbt) - d) * 0.5);
      newd_.push_back(nd);
      r_[slot_[t]] = ((r(t) - dat) - dbt) + nd;
      sum += nd;
    }
    // Reads r(a) and r(b) before release zeroes them: d = 4, r(a) = 10, r(b) = 6, m = 4 give la =
    // (4 + 2) / 2 = 3 and 1 for b.
    const double la = (d + (r(a) - r(b)) / static_cast<double>(m - 2)) * 0.5;
    nodes_.push_back(nj_join_node(a, b, clamp_length(la), clamp_length(d - la)));
    active_flag_[a] = active_flag_[b] = 0;
    release(a);
    release(b);
    const std::size_t sk = free_.back();
    free_.pop_back();
    slot_[k] = sk;
    id_of_slot_[sk] = k;
    slot_active_[sk] = 1;
    active_flag_[k] = 1;
    r_[sk] = sum;
    // A window may offer the new node joined-away nodes whose slots are still kept; its row
    // reads 0 towards them, as a row of its own would, not what the slot's last occupant left.
    for (std::size_t x : protected_) D_.set(sk, slot_[x], 0.0);
    std::size_t w = 0, i = 0;
    for (std::size_t t : active_) {
      if (t == a || t == b) continue;
      D_.set(sk, slot_[t], newd_[i++]);
      active_[w++] = t;
    }
    active_.resize(w);
    active_.push_back(k);
    new_nodes_.push_back(static_cast<std::uint32_t>(k));
    // Dead internal nodes that no window can offer any more give their slots back.
    const std::size_t N = new_nodes_.size();
    std::size_t keep = 0;
    for (std::size_t x : protected_) {
      // x - n_ is x's index in new_nodes_; with n = 100, x = 105 and protect_ = 10 the slot is
      // freed once N reaches 16, ten joins after x was made.
      if (N - (x - n_) > protect_) free_.push_back(slot_[x]);
      else protected_[keep++] = x;
    }
    protected_.resize(keep);
    for (std::size_t x : {a, b}) rows_[x] = Row();
    rows_[k].new_seen = N;
    seen_[k] = 0;
    // Dead rows sort last; the new row has no bound yet and, with epoch 0, is refreshed at the
    // next pop loop.
    bound_[a] = bound_[b] = kInf;
    bound_[k] = -kInf;
    ++version_[a];
    ++version_[b];
    heap_.push({-kInf, k, 0, ++version_[k]});
  }

  std::size_t n_, cap_;
  const Pool& pool_;
  RapidCoreSettings set_;
  const CallHooks& hooks_;
  RapidCoreJoin jv_;
  RapidCoreCounters cnt_;
  std::uint64_t protect_ = 0;
  std::size_t slots_ = 0;
  bool use_cut_ = true;
  bool plain_ = false;
  LowerTriMatrix D_;
  std::vector<NjNode> nodes_;
  // slot_ maps id to slot and id_of_slot_ slot to id; free_ is a stack of free slots; protected_
  // holds dead internal nodes whose slots are kept; evaluated_ lists rows scanned in the current
  // join.
  std::vector<std::size_t> slot_, id_of_slot_, active_, free_, protected_, evaluated_;
  std::vector<std::uint8_t> slot_active_, active_flag_;
  std::vector<double> r_, bound_, newd_;
  std::vector<std::uint64_t> version_, seen_;
  std::vector<Row> rows_;
  // Joined node ids in creation order; node x sits at index x - n_.
  std::vector<std::uint32_t> new_nodes_;
  PairCandidateHeap heap_;
  std::vector<PairCandidate> set_aside_;
  std::vector<NodeKey> aside_;
  std::vector<std::pair<std::int64_t, std::uint32_t>> tmp_;
  // epoch_ advances once per join; c_ counts joins and drives the periodic rechecks.
  std::uint64_t epoch_ = 1, c_ = 0, level_ = 0;
  bool force_ = false;
  double r_max_ = -kInf;
};

}  // namespace

std::string rapid_core_nj(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap,
                          const Pool& pool, const RapidCoreSettings& settings, RapidCoreRows rows,
                          const CallHooks& hooks) {
  // An empty name list would make n_ - 1 and 2n - 1 wrap in the constructor.
  if (names.empty()) value_error("node count overflow in rapid lower-tri NJ");
  return RapidCore(aln, std::move(names), min_overlap, pool, settings, rows, hooks).run();
}

}  // namespace veskar::tree::nj
