/*
 * Builds a neighbour-joining tree on a lower-triangular JC69 matrix whose rows are slots. A joined
 * node takes slot a and slot b is retired, so the matrix never grows. Each active slot caches a
 * best partner and its Q. Between joins select refreshes only those cached Q values, and climb
 * walks the best cached pair towards a mutually best pair. exhaustive scans every pair when the
 * climb fails or a refine round asks for it. join then updates distances, row sums and partners in
 * place.
 */
#include "stats/tree/nj/lazyq.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/env.hpp"
#include "common/error.hpp"
#include "stats/tree/nj/lower_tri.hpp"
#include "stats/tree/nj/nj.hpp"

namespace veskar::tree::nj {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kNone = kTriNone;
// Below this many active rows the row searches run on the calling thread even with a pool.
constexpr std::size_t kParallelRows = 512;

class LazyQ {
 public:
  // D_ is initialized from n_, which works only because n_ is declared before D_; every slot
  // starts as its own leaf, active in id order, and these row sums are the only full ones: join
  // keeps them up to date afterwards.
  LazyQ(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap, const Pool& pool,
        const LazyQSettings& settings, const CallHooks& hooks)
      : n_(names.size()),
        pool_(pool),
        set_(settings),
        hooks_(hooks),
        D_(lower_tri_jc_distance_matrix(aln, n_, min_overlap, n_, pool, hooks)) {
    nodes_ = nj_leaves_from_names(std::move(names));
    row_node_.resize(n_);
    active_.resize(n_);
    position_.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) row_node_[i] = active_[i] = position_[i] = i;
    alive_.assign(n_, 1);
    r_.assign(n_, 0.0);
    partner_.assign(n_, kNone);
    best_q_.assign(n_, kInf);
    lower_tri_row_sums(active_, D_, r_, hooks_);
  }

  std::string run() {
    // A setting of 0 still allows one climb move.
    const std::uint64_t steps = std::max<std::uint64_t>(set_.hill_steps, 1);
    research_all(active_);
    for (std::uint64_t c = 0; active_.size() >= 3; ++c) {
      hooks_.check_interrupt();
      const std::size_t m = active_.size();
      auto [x, y] = select();
      climb(x, y, steps);
      std::size_t a, b;
      // climb leaves kNone when a row has no usable partner (for example when only NaN Q values
      // remain); the exhaustive scan decides then.
      if (x == kNone || y == kNone || x == y || !alive_[x] || !alive_[y]) {
        std::tie(a, b) = exhaustive();
      } else {
        a = std::min(x, y), b = std::max(x, y);
      }
      // With refine_every = k > 0, joins 0, k, 2k, … replace the climbed pair with the exhaustive
      // one; 0 disables this.
      if (set_.refine_every > 0 && c % set_.refine_every == 0) std::tie(a, b) = exhaustive();
      join(a, b, m);
    }
    const std::size_t u = active_[0], v = active_[1];
    return nj_root_text(nodes_, row_node_[u], row_node_[v], u == v ? 0.0 : D_.at(u, v));
  }

 private:
  // id stays null, so a slot is its own tie-break id, while pos makes list order follow active_,
  // which join reorders by swap-removal.
  TriRows rows() const {
    TriRows t;
    t.D = &D_;
    t.slots = n_;
    t.active = alive_.data();
    t.pos = position_.data();
    t.r = r_.data();
    t.m = active_.size();
    return t;
  }

  // Uses the current active count, so every cached Q goes stale after a join.
  double q_of(std::size_t u, std::size_t v) const {
    return (static_cast<double>(active_.size()) - 2.0) * D_.at(u, v) - r_[u] - r_[v];
  }

  bool usable(std::size_t u, std::size_t p) const { return p != kNone && p != u && alive_[p]; }

  void research(std::size_t u) { std::tie(partner_[u], best_q_[u]) = lower_tri_best_partner(rows(), u); }

  // Full searches of the listed rows; each writes only its own slots. The first search of all
  // rows of a large tree takes seconds on a slow machine: it runs in rounds that answer Ctrl+C.
  void research_all(const std::vector<std::size_t>& list) {
    // Each research writes only its own row's partner_ and best_q_, so rows can run concurrently.
    auto body = [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) research(list[i]);
    };
    if (active_.size() >= kParallelRows) parallel_for_rounds(pool_, hooks_, 0, list.size(), body, 8);
    else body(0, list.size());
  }

  // The best cached pair, with the cached Q values refreshed (dead partners searched again).
  std::pair<std::size_t, std::size_t> select() {
    // The search starts from the first two active slots at +inf: an infinite Q replaces them only
    // on smaller ids, NaN never, so with nothing usable those two are returned.
    std::size_t lo = active_[0], hi = active_[1];
    double best = kInf;
    for (std::size_t u : active_) {
      std::size_t p = partner_[u];
      double q;
      // The cached partner is kept even when another slot now gives a lower Q; only a dead or
      // missing partner forces a full search.
      if (usable(u, p)) {
        q = q_of(u, p);
      } else {
        research(u);
        p = partner_[u];
        q = best_q_[u];
      }
      best_q_[u] = q;
      if (!usable(u, p)) continue;
      const std::size_t a = std::min(u, p), b = std::max(u, p);
      if (q < best || (q == best && (a < lo || (a == lo && b < hi)))) best = q, lo = a, hi = b;
    }
    return {lo, hi};
  }

  // Towards a mutually best pair, at most `steps` moves.
  void climb(std::size_t& x, std::size_t& y, std::uint64_t steps) {
    // Example: select gives (3, 7); row 3's best is 5, so y = 5 after one move; row 3 still picks
    // 5 and row 5 picks 3, so the climb stops at (3, 5). If steps run out, the pair need not be
    // mutually best.
    std::uint64_t moves = 0;
    while (moves < steps && x != kNone && y != kNone) {
      research(x);
      if (partner_[x] != y) {
        y = partner_[x];
        ++moves;
        continue;
      }
      research(y);
      if (partner_[y] == x) break;
      x = partner_[y];
      ++moves;
    }
  }

  std::pair<std::size_t, std::size_t> exhaustive() const {
    const TriPair p = lower_tri_best_pair(rows(), active_[0], active_[1], pool_);
    return {p.a, p.b};
  }

  void join(std::size_t a, std::size_t b, std::size_t m) {
    const double d = a == b ? 0.0 : D_.at(a, b);
    // m - 2 is the divisor below; run calls join only with m >= 3.
    if (m <= 2) value_error("failed to build NJ tree: invalid denominator");
    // e.g. d = 0.4, r_a = 2, r_b = 1, m = 4 gives la = (0.4 + 0.5) / 2 = 0.45 and lb = -0.05, both
    // then passed to clamp_length; lb is taken from the unclamped la.
    const double la = (d + (r_[a] - r_[b]) / static_cast<double>(m - 2)) * 0.5;
    const double lb = d - la;
    nodes_.push_back(nj_join_node(row_node_[a], row_node_[b], clamp_length(la), clamp_length(lb)));
    row_node_[a] = nodes_.size() - 1;
    row_node_[b] = kNone;
    double sum = 0.0;
    for (std::size_t t : active_) {
      if (t == a || t == b) continue;
      // dat and dbt must be read before D_.set overwrites D(a, t).
      const double dat = D_.at(a, t), dbt = D_.at(b, t);
      const double nd = clamp_length(((dat + dbt) - d) * 0.5);
      // Swaps the two old terms of r_t for the new one instead of summing the row again.
      r_[t] = ((r_[t] - dat) - dbt) + nd;
      D_.set(a, t, nd);
      sum += nd;
    }
    r_[a] = sum;
    r_[b] = 0.0;
    alive_[b] = 0;
    // Swap-removal: the last active slot takes b's list position, which changes the list order
    // that exhaustive uses for orientation and ties.
    const std::size_t pb = position_[b], moved = active_.back();
    active_[pb] = moved;
    position_[moved] = pb;
    active_.pop_back();
    position_[b] = kNone;
    // Partners after the join: row a afresh; every other row keeps its partner unless a is
    // better, or searches again when its partner is gone.
    research(a);
    auto body = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::size_t o = active_[i];
        if (o == a) continue;
        const std::size_t p = partner_[o];
        if (!usable(o, p)) {
          research(o);
          continue;
        }
        // Only the old partner and a are compared, both at the new Q with one fewer active slot; a
        // tie goes to the smaller slot.
        const double qa = q_of(o, a), qp = q_of(o, p);
        if (qa < qp || (qa == qp && a < p)) partner_[o] = a, best_q_[o] = qa;
        else best_q_[o] = qp;
      }
    };
    if (!pool_.serial() && active_.size() >= kParallelRows) pool_.parallel_for(0, active_.size(), body, 64);
    else body(0, active_.size());
  }

  std::size_t n_;
  const Pool& pool_;
  LazyQSettings set_;
  const CallHooks& hooks_;
  LowerTriMatrix D_;
  std::vector<NjNode> nodes_;
  std::vector<std::size_t> row_node_, active_, position_, partner_;
  std::vector<std::uint8_t> alive_;
  std::vector<double> r_, best_q_;
};

}  // namespace

LazyQSettings read_lazyq_settings(const EnvSnapshot& env) {
  LazyQSettings s;
  s.refine_every = env.uint("VESKAR_LT_LAZYQ_REFINE_EVERY", 0);
  s.hill_steps = env.uint("VESKAR_LT_LAZYQ_HILL_STEPS", 64);
  return s;
}

std::string lt_lazyq_nj(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap,
                        const Pool& pool, const LazyQSettings& settings, const CallHooks& hooks) {
  return LazyQ(aln, std::move(names), min_overlap, pool, settings, hooks).run();
}

}  // namespace veskar::tree::nj
