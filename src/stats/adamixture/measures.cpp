// Log-likelihoods of G under P and Q, distances between Q matrices, projections and allele
// frequencies.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/fold.hpp"
#include "stats/adamixture/admx.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace veskar::adamixture {

namespace {

constexpr std::size_t kLoglikChunk = 64;  // markers per partial sum

// ln(x) for a positive normal x: x = 2^k * m with m in [sqrt(1/2), sqrt(2)), f = m - 1,
// s = f / (2 + f), ln(1 + f) = f - f^2/2 + s (f^2/2 + R(s^2)) with a minimax R; error below
// one unit in the last place. Only basic operations, branch-free, so the loop over many
// values vectorises and every instruction set gives the same bits.
inline double log_normal(double x) {
  constexpr double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
  constexpr double lg1 = 6.666666666666735130e-01, lg2 = 3.999999999940941908e-01, lg3 = 2.857142874366239149e-01,
                   lg4 = 2.222219843214978396e-01, lg5 = 1.818357216161805012e-01, lg6 = 1.531383769920937332e-01,
                   lg7 = 1.479819860511658591e-01;
  const std::uint64_t u = std::bit_cast<std::uint64_t>(x);
  // Offsetting the high word moves the binade boundary to sqrt(2): its exponent field is then k.
  std::uint64_t hi = (u >> 32) + (0x3ff00000u - 0x3fe6a09eu);
  const std::uint64_t biased_k = hi >> 20;
  hi = (hi & 0x000fffffu) + 0x3fe6a09eu;
  const double f = std::bit_cast<double>((hi << 32) | (u & 0xffffffffu)) - 1.0;
  // k exactly, from its biased value placed in the low mantissa bits of 2^52.
  const double k = std::bit_cast<double>(0x4330000000000000u | biased_k) - (4503599627370496.0 + 1023.0);
  const double hfsq = 0.5 * f * f;
  const double s = f / (2.0 + f);
  const double z = s * s, w = z * z;
  const double t1 = w * (lg2 + w * (lg4 + w * lg6));
  const double t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
  return s * (hfsq + t2 + t1) + k * ln2_lo - hfsq + f + k * ln2_hi;
}

}  // namespace

__attribute__((target_clones("avx512f", "avx2", "default"))) void log_many(const double* x, double* out,
                                                                           std::size_t n) {
  // Positive normal numbers are the bit patterns from DBL_MIN's to DBL_MAX's.
  constexpr std::uint64_t lo = 0x0010000000000000u, span = 0x7fefffffffffffffu - lo;
  std::uint64_t outside = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = log_normal(x[i]);
    outside |= std::bit_cast<std::uint64_t>(x[i]) - lo > span;
  }
  if (outside == 0) return;
  // Zero, subnormal, negative, infinite and NaN arguments take the library's logarithm.
  for (std::size_t i = 0; i < n; ++i)
    if (!(x[i] >= DBL_MIN && x[i] <= DBL_MAX)) out[i] = std::log(x[i]);
}

namespace {

// One marker's terms g ln(pq) + (2 - g) ln(1 - pq) into t (0 for a missing call), with pq
// from its P row and the transposed Q (accumulated over k in increasing order, then clipped).
// A zero coefficient adds a signed zero, which changes no sum (both logarithms are finite or
// both NaN); a missing call's +0 is exact too, since a row sum starts at +0 and never
// becomes -0.
template <class T>
inline void marker_terms_body(const T* prow, const T* qt, std::size_t k, std::size_t ns, const std::uint8_t* g, T* pq,
                              double* x, double* y, double* lx, double* ly, double* t) {
  for (std::size_t i = 0; i < ns; ++i) pq[i] = T(0);
  for (std::size_t c = 0; c < k; ++c) {
    const T pjc = prow[c];
    const T* qc = qt + c * ns;
    for (std::size_t i = 0; i < ns; ++i) pq[i] += pjc * qc[i];
  }
  // Eight lanes at a time in vector types: a comparison of scalars is not if-converted
  // (it may trap), a lane-wise select is the same operation.
  typedef T vt __attribute__((vector_size(8 * sizeof(T))));
  typedef double vd __attribute__((vector_size(64)));
  typedef std::uint8_t vg __attribute__((vector_size(8)));
  const vt lo = vt{} + Bounds<T>::pq_lo, hi = vt{} + Bounds<T>::pq_hi;
  std::size_t i = 0;
  for (; i + 8 <= ns; i += 8) {
    vt v;
    std::memcpy(&v, pq + i, sizeof v);
    v = v < lo ? lo : v;
    v = v > hi ? hi : v;
    const vd xv = __builtin_convertvector(v, vd);
    const vd yv = 1.0 - xv;
    std::memcpy(x + i, &xv, sizeof xv);
    std::memcpy(y + i, &yv, sizeof yv);
  }
  for (; i < ns; ++i) {
    x[i] = clamp_keep_nan<T>(pq[i], Bounds<T>::pq_lo, Bounds<T>::pq_hi);
    y[i] = 1.0 - x[i];
  }
  log_many(x, lx, ns);
  log_many(y, ly, ns);
  typedef std::int64_t vl __attribute__((vector_size(64)));
  for (i = 0; i + 8 <= ns; i += 8) {
    vg gv;
    std::memcpy(&gv, g + i, sizeof gv);
    const vl gl = __builtin_convertvector(gv, vl);
    const vd d = __builtin_convertvector(gl, vd);
    vd a, b;
    std::memcpy(&a, lx + i, sizeof a);
    std::memcpy(&b, ly + i, sizeof b);
    const vd term = d * a + (2.0 - d) * b;
    const vd out = gl == static_cast<std::int64_t>(kMissing) ? vd{} : term;
    std::memcpy(t + i, &out, sizeof out);
  }
  for (; i < ns; ++i) {
    const double d = g[i];
    t[i] = g[i] == kMissing ? 0.0 : d * lx[i] + (2.0 - d) * ly[i];
  }
}
#define ADMX_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
ADMX_CLONES void marker_terms(const float* prow, const float* qt, std::size_t k, std::size_t ns, const std::uint8_t* g,
                              float* pq, double* x, double* y, double* lx, double* ly, double* t) {
  marker_terms_body(prow, qt, k, ns, g, pq, x, y, lx, ly, t);
}
ADMX_CLONES void marker_terms(const double* prow, const double* qt, std::size_t k, std::size_t ns,
                              const std::uint8_t* g, double* pq, double* x, double* y, double* lx, double* ly,
                              double* t) {
  marker_terms_body(prow, qt, k, ns, g, pq, x, y, lx, ly, t);
}
#undef ADMX_CLONES

// T: the type pq is accumulated and clipped in; the logarithms are always float64. The pq of
// one marker are formed for all samples at once from a transposed copy of Q (same operations,
// same order over k as the plain dot product, but in a loop the compiler vectorises).
template <class T>
double loglikelihood(ThreadPool& pool, const StridedView<std::uint8_t>& g, const StridedView<T>& p,
                     const StridedView<T>& q) {
  const std::size_t m = g.rows, ns = g.cols, k = p.cols;
  std::vector<T> qt(k * ns);
  for (std::size_t i = 0; i < ns; ++i)
    for (std::size_t c = 0; c < k; ++c) qt[c * ns + i] = q.at(i, c);
  const Chunking ch = chunks_of(m, kLoglikChunk);
  std::vector<double> parts(ch.count, 0.0);
  for_each_chunk(pool, m, ch, [&](std::size_t idx, std::size_t b, std::size_t e) {
    // Markers go kRows at a time: their logarithms in vector loops, then their row sums side
    // by side, each still over its samples in increasing order.
    constexpr std::size_t kRows = 4;
    std::vector<T> pq(ns), prow(k);
    std::vector<double> x(ns), y(ns), lx(ns), ly(ns), term(kRows * ns);
    std::vector<std::uint8_t> gbuf(g.col_stride != 1 ? ns : 0);
    double total = 0.0;
    for (std::size_t j0 = b; j0 < e; j0 += kRows) {
      const std::size_t rows = std::min(kRows, e - j0);
      for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t j = j0 + r;
        const std::uint8_t* grow = g.data + static_cast<std::ptrdiff_t>(j) * g.row_stride;
        if (g.col_stride != 1) {
          for (std::size_t i = 0; i < ns; ++i) gbuf[i] = grow[static_cast<std::ptrdiff_t>(i) * g.col_stride];
          grow = gbuf.data();
        }
        for (std::size_t c = 0; c < k; ++c) prow[c] = p.at(j, c);
        marker_terms(prow.data(), qt.data(), k, ns, grow, pq.data(), x.data(), y.data(), lx.data(), ly.data(),
                     term.data() + r * ns);
      }
      double row[kRows] = {};
      if (rows == kRows) {
        for (std::size_t i = 0; i < ns; ++i)
          for (std::size_t r = 0; r < kRows; ++r) row[r] += term[r * ns + i];
      } else {
        for (std::size_t r = 0; r < rows; ++r)
          for (std::size_t i = 0; i < ns; ++i) row[r] += term[r * ns + i];
      }
      for (std::size_t r = 0; r < rows; ++r) total += row[r];
    }
    parts[idx] = total;
  });
  combine_pairwise(parts, [](double& l, double r) { l += r; });
  return parts.empty() ? 0.0 : parts[0];
}

}  // namespace

double loglikelihood_f64(ThreadPool& pool, const StridedView<std::uint8_t>& g, const StridedView<double>& p,
                         const StridedView<double>& q) {
  return loglikelihood<double>(pool, g, p, q);
}
double loglikelihood_f32(ThreadPool& pool, const StridedView<std::uint8_t>& g, const StridedView<float>& p,
                         const StridedView<float>& q) {
  return loglikelihood<float>(pool, g, p, q);
}

float rmse_f32(const StridedView<float>& a, const StridedView<float>& b) {
  const std::size_t count = a.rows * a.cols;
  if (count == 0) return 0.0f;
  double s = 0.0;
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t k = 0; k < a.cols; ++k) {
      const double d = static_cast<double>(a.at(i, k) - b.at(i, k));
      s += d * d;
    }
  return std::sqrt(static_cast<float>(s) / static_cast<float>(count));
}

double rmse_f64(const StridedView<double>& a, const StridedView<double>& b) {
  const std::size_t count = a.rows * a.cols;
  if (count == 0) return 0.0;
  double s = 0.0;
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t k = 0; k < a.cols; ++k) {
      const double d = a.at(i, k) - b.at(i, k);
      s += d * d;
    }
  return std::sqrt(s / static_cast<double>(count));
}

double kl_divergence(const StridedView<double>& a, const StridedView<double>& b) {
  if (a.rows == 0) return 0.0;
  double s = 0.0;
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t k = 0; k < a.cols; ++k) {
      const double x = a.at(i, k), y = b.at(i, k);
      s += x * std::log(x / ((x + y) * 0.5) + 1e-10);
    }
  return (1.0 / static_cast<double>(a.rows)) * s;
}

void map_p_f32(const StridedView<float>& p, float* out) {
  for (std::size_t i = 0; i < p.rows; ++i)
    for (std::size_t k = 0; k < p.cols; ++k) out[i * p.cols + k] = clamp_value(p.at(i, k));
}

void map_q_f32(const StridedView<float>& q, float* out) {
  const std::size_t k = q.cols;
  for (std::size_t i = 0; i < q.rows; ++i) {
    float* row = out + i * k;
    float sum = 0.0f;
    for (std::size_t c = 0; c < k; ++c) {
      row[c] = clamp_value(q.at(i, c));
      sum += row[c];
    }
    // A NaN sum fails this test and divides: such a row stays NaN.
    if (sum <= 0.0f) {
      const float v = 1.0f / static_cast<float>(k == 0 ? 1 : k);
      for (std::size_t c = 0; c < k; ++c) row[c] = v;
    } else {
      for (std::size_t c = 0; c < k; ++c) row[c] /= sum;
    }
  }
}

void allele_frequency(ThreadPool& pool, const StridedView<std::uint8_t>& g, float* out) {
  pool.parallel_for(0, g.rows, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      float sum = 0.0f, count = 0.0f;
      for (std::size_t i = 0; i < g.cols; ++i) {
        const std::uint8_t v = g.at(j, i);
        if (v == kMissing) continue;
        sum += static_cast<float>(v);
        count += 2.0f;
      }
      out[j] = count > 0.0f ? sum / count : 0.0f;
    }
  });
}

}  // namespace veskar::adamixture
