// Double-precision EM step: new P rows and per-sample sums in one pass over G, the sums folded
// over chunks of markers, then new Q row by row. Both results come from the same input P and Q.
#include <vector>

#include "common/fold.hpp"
#include "stats/adamixture/admx.hpp"

namespace veskar::adamixture {

namespace {

using B = Bounds<double>;

inline double clipped_pq(const double* prow, const double* qrow, std::size_t k) {
  double pq = 0;
  for (std::size_t c = 0; c < k; ++c) pq += prow[c] * qrow[c];
  return clamp_keep_nan(pq, B::pq_lo, B::pq_hi);
}

struct SampleSums {
  std::vector<double> n, c;
};

}  // namespace

void em_step_f64(ThreadPool& pool, const StridedView<std::uint8_t>& g, const double* p, const double* q, std::size_t k,
                 double* p_em, double* q_em) {
  const std::size_t m = g.rows, ns = g.cols;

  // One pass over G: each marker's new P row (serially over the samples, so it does not
  // depend on the worker count) and its share of the per-sample sums, kept in one private
  // accumulator per chunk of markers and combined pairwise.
  const Chunking ch = em_marker_chunks(m);
  std::vector<SampleSums> parts(ch.count);
  for_each_chunk(pool, m, ch, [&](std::size_t idx, std::size_t b, std::size_t e) {
    SampleSums& s = parts[idx];
    s.n.assign(ns, 0.0);
    s.c.assign(ns * k, 0.0);
    std::vector<double> a(k), bb(k);
    for (std::size_t j = b; j < e; ++j) {
      std::fill(a.begin(), a.end(), 0.0);
      std::fill(bb.begin(), bb.end(), 0.0);
      const double* prow = p + j * k;
      for (std::size_t i = 0; i < ns; ++i) {
        const std::uint8_t gv = g.at(j, i);
        if (gv == kMissing) continue;
        s.n[i] += 2.0;
        const double* qrow = q + i * k;
        const double pq = clipped_pq(prow, qrow, k);
        const double x = gv;
        const double r = x / pq, ss = (2.0 - x) / (1.0 - pq);
        const double t = r - ss;
        double* crow = s.c.data() + i * k;
        for (std::size_t c = 0; c < k; ++c) {
          a[c] += r * qrow[c];
          bb[c] += ss * qrow[c];
          crow[c] += ss + t * prow[c];
        }
      }
      for (std::size_t c = 0; c < k; ++c) {
        const double den = bb[c] + prow[c] * (a[c] - bb[c]);
        const double v = std::fabs(den) < B::den_guard ? prow[c] : prow[c] * a[c] / den;
        p_em[j * k + c] = clamp_value(v);
      }
    }
  });
  combine_pairwise(parts, [](SampleSums& l, const SampleSums& r) {
    for (std::size_t i = 0; i < l.n.size(); ++i) l.n[i] += r.n[i];
    for (std::size_t i = 0; i < l.c.size(); ++i) l.c[i] += r.c[i];
  });
  const double* n_sum = parts.empty() ? nullptr : parts[0].n.data();
  const double* c_sum = parts.empty() ? nullptr : parts[0].c.data();

  pool.parallel_for(0, ns, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      em_q_row(q + i * k, n_sum ? n_sum[i] : 0.0, c_sum ? c_sum + i * k : nullptr, q_em + i * k, k);
  });
}

}  // namespace veskar::adamixture
