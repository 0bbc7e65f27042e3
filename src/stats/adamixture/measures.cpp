// Log-likelihoods of G under P and Q, distances between Q matrices, projections and allele
// frequencies.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/fold.hpp"
#include "stats/adamixture/admx.hpp"

namespace veskar::adamixture {

namespace {

constexpr std::size_t kLoglikChunk = 64;  // markers per partial sum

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
    std::vector<T> pq(ns);
    double total = 0.0;
    for (std::size_t j = b; j < e; ++j) {
      std::fill(pq.begin(), pq.end(), T(0));
      for (std::size_t c = 0; c < k; ++c) {
        const T pjc = p.at(j, c);
        const T* qc = qt.data() + c * ns;
        for (std::size_t i = 0; i < ns; ++i) pq[i] += pjc * qc[i];
      }
      double row = 0.0;
      for (std::size_t i = 0; i < ns; ++i) {
        const std::uint8_t gv = g.at(j, i);
        if (gv == kMissing) continue;
        const double x = clamp_keep_nan<T>(pq[i], Bounds<T>::pq_lo, Bounds<T>::pq_hi);
        // A zero coefficient contributes a signed zero: skipping its logarithm changes nothing.
        if (gv == 0) {
          row += 2.0 * std::log(1.0 - x);
        } else if (gv == 2) {
          row += 2.0 * std::log(x);
        } else {
          const double d = gv;
          row += d * std::log(x) + (2.0 - d) * std::log(1.0 - x);
        }
      }
      total += row;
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
