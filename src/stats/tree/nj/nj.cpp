#include "stats/tree/nj/nj.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "common/error.hpp"
#include "stats/tree/nj/distance.hpp"

namespace veskar::tree::nj {

namespace {

constexpr std::size_t kNone = kNoNode;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Below this many slots a pass runs on the calling thread even with a pool (same result).
constexpr std::size_t kParallelSlots = 256;
// The row sums are split over the pool from this many workers on, reading a mirrored matrix
// (twice the bytes of the upper triangle, which one thread reads at the rate memory gives a
// core): with fewer, the split was slower than one thread (5,000 taxa: 34 s on two workers
// against 21 s on one; the even split of the upper triangle by columns, slower still).
constexpr std::size_t kParallelSumWorkers = 6;
// Columns per chunk of the pair search's bounds.
constexpr std::size_t kChunk = 64;

typedef double v4d __attribute__((vector_size(32)));

// Eight consecutive rows of a matrix, from `first` on.
struct EightRows {
  const double *p0, *p1, *p2, *p3, *p4, *p5, *p6, *p7;
};
inline EightRows eight_rows(const double* first, std::size_t stride) {
  return {first,
          first + stride,
          first + 2 * stride,
          first + 3 * stride,
          first + 4 * stride,
          first + 5 * stride,
          first + 6 * stride,
          first + 7 * stride};
}

// Row sums over the upper triangle of an S-slot matrix (row k holds D[k][q] for q > k): r[s]
// adds D[k][s] for k < s, then D[s][q] for q > s, each in increasing order, which is the list
// order of the active nodes (holes add +0.0 and change nothing). Rows run eight at a time so
// that their serial sums overlap.
[[gnu::target_clones("arch=icelake-server", "avx2", "default")]] void upper_row_sums(const double* d,
                                                                                     std::size_t stride, std::size_t S,
                                                                                     double* __restrict r) {
  std::fill(r, r + S, 0.0);
  for (std::size_t k0 = 0; k0 < S; k0 += 8) {
    const std::size_t k1 = std::min(k0 + 8, S), nb = k1 - k0;
    // Inside the block: column terms from earlier block rows, then the row's own terms.
    for (std::size_t s = k0; s < k1; ++s) {
      double acc = r[s];
      for (std::size_t k = k0; k < s; ++k) acc += d[k * stride + s];
      for (std::size_t q = s + 1; q < k1; ++q) acc += d[s * stride + q];
      r[s] = acc;
    }
    if (nb == 8) {
      const auto [p0, p1, p2, p3, p4, p5, p6, p7] = eight_rows(d + k0 * stride, stride);
      double c0 = r[k0], c1 = r[k0 + 1], c2 = r[k0 + 2], c3 = r[k0 + 3];
      double c4 = r[k0 + 4], c5 = r[k0 + 5], c6 = r[k0 + 6], c7 = r[k0 + 7];
      std::size_t q = k1;
      for (; q + 4 <= S; q += 4) {
        v4d v0, v1, v2, v3, v4, v5, v6, v7, rq;
        std::memcpy(&v0, p0 + q, 32);
        std::memcpy(&v1, p1 + q, 32);
        std::memcpy(&v2, p2 + q, 32);
        std::memcpy(&v3, p3 + q, 32);
        std::memcpy(&v4, p4 + q, 32);
        std::memcpy(&v5, p5 + q, 32);
        std::memcpy(&v6, p6 + q, 32);
        std::memcpy(&v7, p7 + q, 32);
        std::memcpy(&rq, r + q, 32);
        rq = ((((((((rq + v0) + v1) + v2) + v3) + v4) + v5) + v6) + v7);
        std::memcpy(r + q, &rq, 32);
        for (int l = 0; l < 4; ++l) {
          c0 += v0[l], c1 += v1[l], c2 += v2[l], c3 += v3[l];
          c4 += v4[l], c5 += v5[l], c6 += v6[l], c7 += v7[l];
        }
      }
      for (; q < S; ++q) {
        const double x0 = p0[q], x1 = p1[q], x2 = p2[q], x3 = p3[q], x4 = p4[q], x5 = p5[q], x6 = p6[q], x7 = p7[q];
        c0 += x0, c1 += x1, c2 += x2, c3 += x3, c4 += x4, c5 += x5, c6 += x6, c7 += x7;
        r[q] = ((((((((r[q] + x0) + x1) + x2) + x3) + x4) + x5) + x6) + x7);
      }
      r[k0] = c0, r[k0 + 1] = c1, r[k0 + 2] = c2, r[k0 + 3] = c3;
      r[k0 + 4] = c4, r[k0 + 5] = c5, r[k0 + 6] = c6, r[k0 + 7] = c7;
    } else {
      for (std::size_t q = k1; q < S; ++q) {
        for (std::size_t k = k0; k < k1; ++k) {
          const double x = d[k * stride + q];
          r[k] += x;
          r[q] += x;
        }
      }
    }
  }
}

// The same sums as upper_row_sums, from a matrix whose lower triangle mirrors the upper one
// and whose diagonal is +0.0: r[s] adds row s left to right (the diagonal's +0.0 changes no sum
// that starts at +0.0). Rows run eight at a time so that their serial sums overlap, each
// reading its own row in order: no short segments of other rows.
[[gnu::target_clones("arch=icelake-server", "avx2", "default")]] void full_row_sums(const double* d, std::size_t stride,
                                                                                    std::size_t S, std::size_t q0,
                                                                                    std::size_t q1,
                                                                                    double* __restrict r) {
  std::size_t s = q0;
  for (; s + 8 <= q1; s += 8) {
    const auto [p0, p1, p2, p3, p4, p5, p6, p7] = eight_rows(d + s * stride, stride);
    double c0 = 0.0, c1 = 0.0, c2 = 0.0, c3 = 0.0, c4 = 0.0, c5 = 0.0, c6 = 0.0, c7 = 0.0;
    for (std::size_t q = 0; q < S; ++q) {
      c0 += p0[q], c1 += p1[q], c2 += p2[q], c3 += p3[q];
      c4 += p4[q], c5 += p5[q], c6 += p6[q], c7 += p7[q];
    }
    r[s] = c0, r[s + 1] = c1, r[s + 2] = c2, r[s + 3] = c3;
    r[s + 4] = c4, r[s + 5] = c5, r[s + 6] = c6, r[s + 7] = c7;
  }
  for (; s < q1; ++s) {
    const double* p = d + s * stride;
    double c = 0.0;
    for (std::size_t q = 0; q < S; ++q) c += p[q];
    r[s] = c;
  }
}

// Smallest Q over q in [begin, end) of row p: Q = (m - 2) * D[p][q] - r[p] - r[q]; holes carry
// r = -inf and so give +inf. The lanes keep elementwise minima; min has no rounding, so the
// lane split does not change the value.
[[gnu::target_clones("arch=icelake-server", "avx2", "default")]] double row_min(const double* __restrict row,
                                                                                const double* __restrict r,
                                                                                double scale, double rp,
                                                                                std::size_t begin, std::size_t end) {
  const v4d vs = {scale, scale, scale, scale}, vp = {rp, rp, rp, rp};
  v4d m0 = {kInf, kInf, kInf, kInf}, m1 = m0, m2 = m0, m3 = m0;
  std::size_t q = begin;
  for (; q + 16 <= end; q += 16) {
    v4d d0, d1, d2, d3, r0, r1, r2, r3;
    std::memcpy(&d0, row + q, 32);
    std::memcpy(&d1, row + q + 4, 32);
    std::memcpy(&d2, row + q + 8, 32);
    std::memcpy(&d3, row + q + 12, 32);
    std::memcpy(&r0, r + q, 32);
    std::memcpy(&r1, r + q + 4, 32);
    std::memcpy(&r2, r + q + 8, 32);
    std::memcpy(&r3, r + q + 12, 32);
    const v4d v0 = vs * d0 - vp - r0, v1 = vs * d1 - vp - r1, v2 = vs * d2 - vp - r2, v3 = vs * d3 - vp - r3;
    m0 = v0 < m0 ? v0 : m0;
    m1 = v1 < m1 ? v1 : m1;
    m2 = v2 < m2 ? v2 : m2;
    m3 = v3 < m3 ? v3 : m3;
  }
  m0 = m1 < m0 ? m1 : m0;
  m2 = m3 < m2 ? m3 : m2;
  m0 = m2 < m0 ? m2 : m0;
  double m = kInf;
  for (int l = 0; l < 4; ++l) m = m0[l] < m ? m0[l] : m;
  for (; q < end; ++q) {
    const double v = scale * row[q] - rp - r[q];
    m = v < m ? v : m;
  }
  return m;
}

}  // namespace

std::vector<NjNode> nj_leaves_from_names(std::vector<std::string> names) {
  std::vector<NjNode> nodes(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) nodes[i].name = std::move(names[i]);
  return nodes;
}

namespace {

std::size_t matrix_cap(std::size_t n) {
  const std::size_t extra = std::max<std::size_t>(16, n / 8);
  std::size_t cap = 0;
  if (__builtin_add_overflow(n, extra, &cap)) value_error("distance matrix size overflow");
  square_cells(cap);
  return cap;
}

}  // namespace

NjMatrix::NjMatrix(std::size_t n)
    : cap_(matrix_cap(n)), slots_(n), d_(zeroed_array<double>(cap_ * cap_)), slot_(2 * n, kNone), node_(cap_, kNone) {
  for (std::size_t i = 0; i < n; ++i) slot_[i] = node_[i] = i;
}

NjJoiner::NjJoiner(NjMatrix& D, std::vector<NjNode>& nodes, const Pool& pool, NjStyle style, NjHooks* hooks,
                   NjMatrix* companion, const CallHooks* call, NjSums sums)
    : D_(D), C_(companion), nodes_(nodes), pool_(pool), style_(style), hooks_(hooks), call_(call), sums_(sums) {}

void NjJoiner::run() {
  const std::size_t n = nodes_.size();
  if (n < 2) throw InternalAbort("neighbour joining needs two leaves");
  m_ = n;
  r_.assign(D_.cap_, 0.0);
  std::vector<double> newrow(D_.cap_), newc(C_ ? D_.cap_ : 0);
  const bool old_rows = hooks_ && hooks_->wants_old_rows();
  std::vector<double> olda(old_rows ? D_.cap_ : 0), oldb(old_rows ? D_.cap_ : 0);
  lo_.assign(D_.cap_, kInf);
  arg_.assign(D_.cap_, kNone);
  n_chunks_ = (D_.cap_ + kChunk - 1) / kChunk;
  chunk_lo_.assign(D_.cap_ * n_chunks_, kInf);
  chunk_rmax_.assign(n_chunks_, -kInf);
  for (std::size_t p = 0; p < D_.slots_; ++p) {
    if (call_ && p % 256 == 0) call_->check_interrupt();
    rescan_low(p);
    rescan_chunks(p);
  }
  // Hooks and a companion read the upper triangle only, but keep to the plain layout for them.
  mirror_ = !pool_.serial() && pool_.workers() >= kParallelSumWorkers && sums_ == NjSums::Recompute && !hooks_ && !C_ &&
            D_.slots_ >= kParallelSlots;
  if (mirror_) fill_mirror();
  bool sums_known = false;
  while (m_ > 2) {
    if (call_) call_->check_interrupt();
    if (D_.slots_ == D_.cap_ || (D_.slots_ - m_) * 4 > m_ + 32) compact();
    const std::size_t S = D_.slots_;
    const bool par = !pool_.serial() && S >= kParallelSlots;

    // Row sums. Each range [q0, q1) costs about (q1 - q0) * S reads, so equal widths balance.
    if (sums_known) {
      // kept up to date by the previous join
    } else if (par && mirror_) {
      const std::size_t parts = std::min<std::size_t>(S / 64, 8 * pool_.workers());
      pool_.parallel_for(0, parts, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t)
          full_row_sums(D_.data(), D_.cap_, S, S * t / parts, S * (t + 1) / parts, r_.data());
      });
    } else {
      upper_row_sums(D_.data(), D_.cap_, S, r_.data());
    }
    for (std::size_t s = 0; s < S; ++s)
      if (D_.node_[s] == kNone) r_[s] = -kInf;
    sums_known = sums_ == NjSums::Update;

    std::size_t sa = kNone, sb = kNone;
    if (!(hooks_ && hooks_->choose(*this, sa, sb)) && !full_search(sa, sb)) {
      if (style_ == NjStyle::Exact) value_error(hooks_ ? hooks_->no_pair_message() : NjHooks().no_pair_message());
      sa = first_active(0);
      sb = first_active(sa + 1);
    }
    const std::size_t a = D_.node_[sa], b = D_.node_[sb];
    const double d = at(sa, sb);
    const double L = style_ == NjStyle::Exact
                         ? (d + (r_[sa] - r_[sb]) / static_cast<double>(m_ - 2)) * 0.5
                         : 0.5 * d + (r_[sa] - r_[sb]) / (2.0 * static_cast<double>(std::max<std::size_t>(m_ - 2, 1)));
    const double left = clamp_length(L), right = clamp_length(d - L);

    // New distances to the other active nodes (0 in holes and in the joined slots).
    std::fill(newrow.begin(), newrow.begin() + S, 0.0);
    if (C_) std::fill(newc.begin(), newc.begin() + S, 0.0);
    if (!(hooks_ && hooks_->new_rows(*this, sa, sb, d, left, right, newrow.data(), newc.data()))) {
      for (std::size_t k = 0; k < S; ++k)
        if (D_.node_[k] != kNone && k != sa && k != sb) newrow[k] = clamp_length(((at(sa, k) + at(sb, k)) - d) * 0.5);
    }
    if (old_rows) {
      for (std::size_t k = 0; k < S; ++k) {
        const bool other = D_.node_[k] != kNone && k != sa && k != sb;
        olda[k] = other ? at(sa, k) : 0.0;
        oldb[k] = other ? at(sb, k) : 0.0;
      }
    }
    double r_new = 0.0;
    if (sums_known) {
      for (std::size_t k = 0; k < S; ++k) {
        if (D_.node_[k] == kNone || k == sa || k == sb) continue;
        r_[k] = newrow[k] + ((r_[k] - at(sa, k)) - at(sb, k));
        r_new += newrow[k];
      }
    }
    remove_slot(sa);
    remove_slot(sb);
    const std::size_t top = std::max(sa, sb);
    for (std::size_t p = 0; p < top; ++p)
      if (D_.node_[p] != kNone && (arg_[p] == sa || arg_[p] == sb)) rescan_low(p);
    const std::size_t u = nodes_.size();
    nodes_.push_back(nj_join_node(a, b, left, right));
    const std::size_t su = D_.slots_++;
    if (mirror_) std::copy(newrow.begin(), newrow.begin() + S, D_.row(su));
    double* clo = chunk_lo_.data() + su / kChunk;
    for (std::size_t k = 0; k < S; ++k) {
      D_.row(k)[su] = newrow[k];
      if (C_) C_->row(k)[su] = newc[k];
      if (D_.node_[k] != kNone && newrow[k] < clo[k * n_chunks_]) clo[k * n_chunks_] = newrow[k];
      if (D_.node_[k] != kNone && newrow[k] < lo_[k]) lo_[k] = newrow[k], arg_[k] = su;
    }
    lo_[su] = kInf;
    arg_[su] = kNone;
    if (sums_known) r_[sa] = r_[sb] = -kInf, r_[su] = r_new;
    D_.slot_[u] = su;
    D_.node_[su] = u;
    --m_;
    if (hooks_)
      hooks_->joined(*this, a, b, u, newrow.data(), old_rows ? olda.data() : nullptr, old_rows ? oldb.data() : nullptr);
  }
  // Last join: the root, half the remaining distance on each side.
  const std::size_t s0 = first_active(0), s1 = first_active(s0 + 1);
  const double d = D_.row(s0)[s1];
  const double h = style_ == NjStyle::Exact ? clamp_length(d) * 0.5 : clamp_length(0.5 * d);
  nodes_.push_back(nj_join_node(D_.node_[s0], D_.node_[s1], h, h));
}

// Pair search: first smallest Q in scan order (row, then column); NaN never wins.
// Q(p, q) >= fl(fl(fl((m - 2) * lo[p]) - r[p]) - max r) for every q of row p (max over the
// columns after p), since every
// rounding step is monotone; lo[p] is the row's smallest distance to an active column.
// One row with the smallest bound gives a value Q0 >= the minimum; only rows whose bound
// is at most Q0 can hold the minimum (or tie with it), so only they are scanned, and
// the rows' minima are combined in row order exactly as a full scan would.
bool NjJoiner::full_search(std::size_t& sa, std::size_t& sb) {
  const std::size_t S = D_.slots_;
  const bool par = !pool_.serial() && S >= kParallelSlots;
  const double scale = static_cast<double>(m_ - 2);
  // Row p pairs only with the columns after it: its bound takes the largest row sum among
  // them (holes hold -inf), tighter than the largest of all.
  bound_.assign(S, kInf);
  double rmax = -kInf;
  for (std::size_t p = S; p-- > 0;) {
    if (D_.node_[p] != kNone) bound_[p] = (scale * lo_[p] - r_[p]) - rmax;
    rmax = r_[p] > rmax ? r_[p] : rmax;
  }
  std::size_t first = kNone;
  double first_bound = kInf;
  for (std::size_t p = 0; p < S; ++p)
    if (D_.node_[p] != kNone && bound_[p] < first_bound) first_bound = bound_[p], first = p;
  const double q0 = first == kNone ? kInf : row_min(D_.row(first), r_.data(), scale, r_[first], first + 1, S);
  rows_.clear();
  rowmin_.assign(S, kInf);
  for (std::size_t p = 0; p < S; ++p)
    if (D_.node_[p] != kNone && p + 1 < S && (bound_[p] <= q0 || !(q0 < kInf))) rows_.push_back(p);
  for (std::size_t c = 0; c * kChunk < S; ++c) {
    double m = -kInf;
    for (std::size_t q = c * kChunk; q < std::min(S, (c + 1) * kChunk); ++q) m = r_[q] > m ? r_[q] : m;
    chunk_rmax_[c] = m;
  }
  // A row's minimum is exact whenever it is at most q0 (the chunk holding it is scanned), and
  // above the true minimum otherwise; the pair found below is that of the full scan.
  auto scan = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t p = rows_[i];
      rowmin_[p] = q0 < kInf ? chunked_row_min(p, scale, q0) : row_min(D_.row(p), r_.data(), scale, r_[p], p + 1, S);
    }
  };
  if (par && rows_.size() >= 64) pool_.parallel_for(0, rows_.size(), scan, 8);
  else scan(0, rows_.size());
  double win = kInf;
  sa = sb = kNone;
  for (std::size_t p = 0; p < S; ++p) {
    if (!(rowmin_[p] < win)) continue;
    const double* row = D_.row(p);
    for (std::size_t q = p + 1; q < S; ++q)
      if (scale * row[q] - r_[p] - r_[q] == rowmin_[p]) {
        win = rowmin_[p], sa = p, sb = q;
        break;
      }
  }
  return sa != kNone;
}

std::size_t NjJoiner::first_active(std::size_t from) const {
  for (std::size_t s = from; s < D_.slots_; ++s)
    if (D_.node_[s] != kNone) return s;
  throw InternalAbort("neighbour joining ran out of active nodes");
}

// Smallest distance from row p to an active column on its right, and that column.
void NjJoiner::rescan_low(std::size_t p) {
  lo_[p] = kInf;
  arg_[p] = kNone;
  if (D_.node_[p] == kNone) return;
  const double* row = D_.row(p);
  for (std::size_t q = p + 1; q < D_.slots_; ++q)
    if (D_.node_[q] != kNone && row[q] < lo_[p]) lo_[p] = row[q], arg_[p] = q;
}

// The chunk bounds of row p from its active columns after p.
void NjJoiner::rescan_chunks(std::size_t p) {
  double* clo = chunk_lo_.data() + p * n_chunks_;
  std::fill(clo, clo + n_chunks_, kInf);
  if (D_.node_[p] == kNone) return;
  const double* row = D_.row(p);
  for (std::size_t q = p + 1; q < D_.slots_; ++q)
    if (D_.node_[q] != kNone && row[q] < clo[q / kChunk]) clo[q / kChunk] = row[q];
}

// Row p's smallest Q over the chunks whose bound (every Q of the chunk is at least it, each
// rounding step being monotone) is not above q0; NaN bounds are scanned.
double NjJoiner::chunked_row_min(std::size_t p, double scale, double q0) const {
  const std::size_t S = D_.slots_;
  const double* clo = chunk_lo_.data() + p * n_chunks_;
  const double* row = D_.row(p);
  const double rp = r_[p];
  double m = kInf;
  for (std::size_t c = (p + 1) / kChunk; c * kChunk < S; ++c) {
    if ((scale * clo[c] - rp) - chunk_rmax_[c] > q0) continue;
    const double v = row_min(row, r_.data(), scale, rp, std::max(p + 1, c * kChunk), std::min(S, (c + 1) * kChunk));
    m = v < m ? v : m;
  }
  return m;
}

void NjJoiner::remove_slot(std::size_t s) {
  const std::size_t S = D_.slots_;
  std::fill(D_.row(s) + (mirror_ ? 0 : s + 1), D_.row(s) + S, 0.0);
  for (std::size_t k = 0; k < (mirror_ ? S : s); ++k) D_.row(k)[s] = 0.0;
  D_.node_[s] = kNone;
}

// Copies the upper triangle into the lower one, row by row, and clears the diagonal.
void NjJoiner::fill_mirror() {
  const std::size_t S = D_.slots_;
  // The first writes to the lower triangle's pages: in rounds that answer Ctrl+C.
  parallel_for_rounds(
      pool_, call_ ? *call_ : CallHooks{}, 0, S,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          double* row = D_.row(i);
          for (std::size_t j = 0; j < i; ++j) row[j] = D_.row(j)[i];
          row[i] = 0.0;
        }
      },
      16);
}

namespace {

// Moves the kept slots of an upper triangle (the whole matrix with `full`) down in place,
// keeping their order.
void compact_matrix(NjMatrix& M, const std::vector<std::size_t>& keep, std::size_t S, bool full = false) {
  const std::size_t K = keep.size();
  for (std::size_t i = 0; i < K; ++i) {
    const double* src = M.row(keep[i]);
    double* dst = M.row(i);
    // keep[j] >= j, and row keep[i] >= i is not yet overwritten: safe in place.
    for (std::size_t j = full ? 0 : i + 1; j < K; ++j) dst[j] = src[keep[j]];
    std::fill(dst + K, dst + S, 0.0);
  }
  for (std::size_t i = K; i < S; ++i) std::fill(M.row(i), M.row(i) + S, 0.0);
}

}  // namespace

// Drops the holes, keeping the slot order (= node id order) of the active nodes.
void NjJoiner::compact() {
  const std::size_t S = D_.slots_;
  std::vector<std::size_t> keep;
  for (std::size_t s = 0; s < S; ++s)
    if (D_.node_[s] != kNone) keep.push_back(s);
  const std::size_t K = keep.size();
  compact_matrix(D_, keep, S, mirror_);
  if (C_) compact_matrix(*C_, keep, S);
  std::vector<std::size_t> moved(S, kNone);
  for (std::size_t i = 0; i < K; ++i) moved[keep[i]] = i;
  for (std::size_t i = 0; i < K; ++i) {
    lo_[i] = lo_[keep[i]];
    arg_[i] = arg_[keep[i]] == kNone ? kNone : moved[arg_[keep[i]]];
  }
  for (std::size_t i = K; i < S; ++i) lo_[i] = kInf, arg_[i] = kNone;
  for (std::size_t i = 0; i < K; ++i) r_[i] = r_[keep[i]];
  for (std::size_t i = K; i < S; ++i) r_[i] = -kInf;
  for (std::size_t i = 0; i < K; ++i) {
    const std::size_t node = D_.node_[keep[i]];
    D_.node_[i] = node;
    D_.slot_[node] = i;
  }
  for (std::size_t i = K; i < S; ++i) D_.node_[i] = kNone;
  D_.slots_ = K;
  for (std::size_t p = 0; p < S; ++p) rescan_chunks(p);
}

void nj_join_all(NjMatrix& D, std::vector<NjNode>& nodes, const Pool& pool, NjStyle style, const CallHooks& hooks,
                 NjSums sums) {
  NjJoiner(D, nodes, pool, style, nullptr, nullptr, &hooks, sums).run();
}

std::string nj_root_text(std::vector<NjNode>& nodes, std::size_t a, std::size_t b, double d) {
  const double h = clamp_length(d) * 0.5;
  nodes.push_back(nj_join_node(a, b, h, h));
  std::string text = nj_newick(nodes, nodes.size() - 1);
  text.push_back(';');
  return text;
}

std::string nj_newick(const std::vector<NjNode>& nodes, std::size_t index) {
  std::string out;
  // (node, next step): 0 = open, 1 = after left, 2 = after right.
  std::vector<std::pair<std::size_t, int>> stack{{index, 0}};
  while (!stack.empty()) {
    auto& [v, step] = stack.back();
    const NjNode& node = nodes[v];
    if (node.leaf) {
      out += newick_label(node.name);
      stack.pop_back();
      continue;
    }
    if (step == 0) {
      out.push_back('(');
      step = 1;
      stack.emplace_back(node.left, 0);
    } else if (step == 1) {
      out.push_back(':');
      append_fixed(out, node.left_len, 10);
      out.push_back(',');
      step = 2;
      stack.emplace_back(node.right, 0);
    } else {
      out.push_back(':');
      append_fixed(out, node.right_len, 10);
      out.push_back(')');
      stack.pop_back();
    }
  }
  return out;
}

}  // namespace veskar::tree::nj
