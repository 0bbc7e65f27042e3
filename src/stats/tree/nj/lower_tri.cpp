/*
 * Sizes the packed matrix and fills its taxon rows with JC69 distances, computed in parallel
 * tiles. It also computes list-order row sums and runs the two Q searches, one for the best
 * partner of one row and one over all active pairs. The searches read a builder's state through
 * TriRows and break equal Q by node ids, so their result follows from that state alone, whatever
 * the thread count.
 */
#include "stats/tree/nj/lower_tri.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/error.hpp"
#include "stats/tree/nj/distance.hpp"

namespace veskar::tree::nj {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Ordered by (q, id a, id b); a NaN q2 fails every comparison and never wins.
struct Best {
  double q = kInf;
  std::size_t ia = kTriNone, ib = kTriNone;  // ids, for the tie rule
  std::size_t sa = kTriNone, sb = kTriNone;  // slots
  bool beaten_by(double q2, std::size_t a2, std::size_t b2) const {
    return q2 < q || (q2 == q && (a2 < ia || (a2 == ia && b2 < ib)));
  }
};

}  // namespace

LowerTriMatrix::LowerTriMatrix(std::size_t cap) : cap_(cap) {
  std::size_t prod = 0;
  // cap * (cap - 1) is checked before halving, so an overflow cannot hide; e.g. cap = 4 gives 12,
  // so 6 cells, and cap 0 or 1 gives none.
  if (cap > 0 && __builtin_mul_overflow(cap, cap - 1, &prod)) value_error("distance matrix size overflow");
  if (prod / 2 > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double)) value_error("distance matrix size overflow");
  data_ = zeroed_array<double>(prod / 2);
}

LowerTriMatrix lower_tri_jc_distance_matrix(const AlignmentView& aln, std::size_t n_taxa, std::uint64_t min_overlap,
                                            std::size_t cap_nodes, const Pool& pool, const CallHooks& hooks) {
  if (cap_nodes < n_taxa)
    value_error("invalid lower-tri capacity: cap_nodes=" + std::to_string(cap_nodes) +
                " < n_taxa=" + std::to_string(n_taxa));
  const SampleBaseBits bits(aln, n_taxa, pool);
  LowerTriMatrix D(cap_nodes);
  // Each pair a < j falls in exactly one segment, so every cell is written once by one task; a
  // pair without a distance stores 1.0 itself, not jc69_distance(1.0).
  for_each_pair_tiled(n_taxa, pool, hooks, [&](std::size_t a, std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j) {
      const auto p = pairwise_p_distance(bits, a, j, min_overlap);
      D.set(j, a, p ? jc69_distance(*p) : 1.0);
    }
  });
  return D;
}

void lower_tri_row_sums(const std::vector<std::size_t>& active, const LowerTriMatrix& D, std::vector<double>& r,
                        const CallHooks& hooks) {
  std::fill(r.begin(), r.end(), 0.0);
  // Pair (p, q), p < q in list order, adds to both rows: row q takes its terms p < q in order
  // while q is visited, and its later terms as the p of later visits: list order for each.
  for (std::size_t q = 0; q < active.size(); ++q) {
    if (q % 256 == 0) hooks.check_interrupt();
    const std::size_t b = active[q];
    double s = 0.0;
    for (std::size_t p = 0; p < q; ++p) {
      const double d = D.at(active[p], b);
      s += d;
      r[active[p]] += d;
    }
    // Assigning is safe because row b gains terms only at later visits. Example: active [5, 2, 9]
    // gives r[2] = D(5,2) here and then D(2,9) when 9 is visited.
    r[b] = s;
  }
}

std::pair<std::size_t, double> lower_tri_best_partner(const TriRows& t, std::size_t u) {
  const double scale = static_cast<double>(t.m) - 2.0;
  const double ru = t.r[u];
  double best = kInf;
  std::size_t arg = kTriNone, arg_id = kTriNone;
  auto take = [&](std::size_t s, double d) {
    const double q = scale * d - ru - t.r[s];
    // An infinite Q still ties with the initial +inf and wins on an id below kTriNone, so +inf is
    // returned only when no finite Q exists.
    if (q < best || (q == best && t.id_of(s) < arg_id)) best = q, arg = s, arg_id = t.id_of(s);
  };
  // Columns below u lie contiguously in row u; columns above are column u of later rows, read
  // strided.
  const double* row = t.D->row(u);
  for (std::size_t s = 0; s < u && s < t.slots; ++s)
    if (t.active[s]) take(s, row[s]);
  for (std::size_t s = u + 1; s < t.slots; ++s)
    if (t.active[s]) take(s, t.D->row(s)[u]);
  return {arg, best};
}

TriPair lower_tri_best_pair(const TriRows& t, std::size_t first, std::size_t second, const Pool& pool) {
  const double scale = static_cast<double>(t.m) - 2.0;
  auto earlier = [&](std::size_t x, std::size_t y) { return t.pos ? t.pos[x] < t.pos[y] : t.id_of(x) < t.id_of(y); };
  auto rows = [&](std::size_t b, std::size_t e) {
    Best best;
    for (std::size_t q = b; q < e; ++q) {
      if (!t.active[q]) continue;
      const double* row = t.D->row(q);
      for (std::size_t p = 0; p < q; ++p) {
        if (!t.active[p]) continue;
        const bool pq = earlier(p, q);
        const std::size_t sa = pq ? p : q, sb = pq ? q : p;
        const double v = scale * row[p] - t.r[sa] - t.r[sb];
        const std::size_t ia = t.id_of(sa), ib = t.id_of(sb);
        if (best.beaten_by(v, ia, ib)) best = Best{v, ia, ib, sa, sb};
      }
    }
    return best;
  };
  Best best{kInf, t.id_of(first), t.id_of(second), first, second};
  auto merge = [&](const Best& x) {
    // A part with no active pair keeps sa = kTriNone and is skipped.
    if (x.sa != kTriNone && best.beaten_by(x.q, x.ia, x.ib)) best = x;
  };
  if (!pool.serial() && t.m >= 512) {
    // Equal shares of pairs: row q holds q of them.
    const std::size_t parts = std::min<std::size_t>(8 * pool.workers(), t.slots);
    std::vector<std::size_t> cut(parts + 1, t.slots);
    cut[0] = 0;
    // Rows below q hold about q*q/2 pairs, so these cuts give equal shares: parts = 4 and slots =
    // 1000 give cuts 0, 500, 707, 866, 1000.
    for (std::size_t k = 1; k < parts; ++k)
      cut[k] = static_cast<std::size_t>(std::sqrt(static_cast<double>(k) / static_cast<double>(parts)) *
                                        static_cast<double>(t.slots));
    std::vector<Best> part(parts);
    pool.parallel_for(0, parts, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) part[k] = rows(cut[k], cut[k + 1]);
    });
    for (const Best& x : part) merge(x);  // a total order: the merge order does not matter
  } else {
    merge(rows(0, t.slots));
  }
  return {best.sa, best.sb, best.q};
}

}  // namespace veskar::tree::nj
