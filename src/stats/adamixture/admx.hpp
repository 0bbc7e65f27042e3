// ADMIXTURE model kernels: EM steps, Adam steps, the Adam-EM optimiser, likelihoods,
// distances between Q matrices, projections and allele frequencies.
//
// Conventions (M markers, N samples, K ancestral populations):
//  - G is uint8 markers x samples: 0/1/2 copies of the counted allele, 3 = missing; every
//    other value is used as a dosage. G is read through its strides (any layout).
//  - P is M x K (allele frequency of marker j in population k), Q is N x K (ancestry
//    shares of sample i). Flat P/Q buffers are row-major; a StridedView reads any layout.
//  - Values produced by EM/Adam steps and projections are clamped to [1e-5, 0.99999]; a Q row
//    is then renormalised with normalise_q_row.
//  - Parallel loops run on the pool given (the process-wide pool for Python callers).
// Argument checks with the boundary's messages are made by the callers in src/module; the
// functions here check only what their own contracts state.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "common/fold.hpp"
#include "common/matrix_view.hpp"
#include "common/threads.hpp"

namespace veskar::adamixture {

inline constexpr std::uint8_t kMissing = 3;

template <class T>
struct Bounds;
template <>
struct Bounds<double> {
  static constexpr double pq_lo = 1e-12, pq_hi = 0.999999999999, den_guard = 1e-14, adam_guard = 1e-14;
  static constexpr double value_lo = 1e-5, value_hi = 0.99999;
};
template <>
struct Bounds<float> {
  static constexpr float pq_lo = 1e-6f, pq_hi = 0.999999f, den_guard = 1e-8f, adam_guard = 1e-8f;
  static constexpr float value_lo = 1e-5f, value_hi = 0.99999f;
};
// Clamp keeping NaN (comparisons with NaN are false).
template <class T>
inline T clamp_keep_nan(T x, T lo, T hi) {
  x = x < lo ? lo : x;
  return x > hi ? hi : x;
}
template <class T>
inline T clamp_value(T x) {
  return clamp_keep_nan<T>(x, Bounds<T>::value_lo, Bounds<T>::value_hi);
}

// Divides the row by its sum when that is finite and positive, else sets it to 1/max(K,1).
template <class T>
inline void normalise_q_row(T* row, std::size_t k) {
  T sum = 0;
  for (std::size_t c = 0; c < k; ++c) sum += row[c];
  if (std::isfinite(sum) && sum > 0) {
    for (std::size_t c = 0; c < k; ++c) row[c] /= sum;
  } else {
    const T v = T(1) / static_cast<T>(k == 0 ? 1 : k);
    for (std::size_t c = 0; c < k; ++c) row[c] = v;
  }
}

// New Q of one sample from its doubled observed-marker count n and sums c (K values): the
// old row clamped when the sample has no observation, else Q·C/n clamped; then renormalised.
template <class T>
inline void em_q_row(const T* q_row, T n, const T* c_row, T* out, std::size_t k) {
  if (n <= 0) {
    for (std::size_t c = 0; c < k; ++c) out[c] = clamp_value(q_row[c]);
  } else {
    const T inv = T(1) / n;
    for (std::size_t c = 0; c < k; ++c) out[c] = clamp_value(inv * (q_row[c] * c_row[c]));
  }
  normalise_q_row(out, k);
}

// The chunks of markers whose per-sample sums the EM steps fold: set by M alone (at most
// 64, of at least 64 markers, whole blocks of 8), so that the sums, and Q with them, are the
// same bits for any number of workers.
inline Chunking em_marker_chunks(std::size_t m) {
  constexpr std::size_t kMaxChunks = 64, kMinMarkers = 64, kBlock = 8;
  const std::size_t size = std::max(kMinMarkers, (m + kMaxChunks - 1) / kMaxChunks);
  return chunks_of(m, (size + kBlock - 1) / kBlock * kBlock);
}

// ---- EM steps -------------------------------------------------------------------------

// Double-precision EM step: p (M*K), q (N*K) row-major → p_em, q_em (same sizes). K >= 1.
// Outputs must not alias the inputs. Neither result depends on the worker count.
void em_step_f64(ThreadPool& pool, const StridedView<std::uint8_t>& g, const double* p, const double* q, std::size_t k,
                 double* p_em, double* q_em);

// Buffers reused across calls of em_kernel_f32 (the optimiser keeps one for its whole run).
struct EmWorkspace {
  std::vector<float> q_padded;  // Npad x K, zero rows past N
  std::vector<float> q_t;       // K x Npad
};

// Single-precision EM step into caller buffers, using n (N) and c (N*K) as scratch for the
// per-sample sums. tile >= N: one pass over G; tile < N: the sums in column tiles of `tile`
// samples. Returns false with `message` set when the buffers do not fit; M == 0 or N == 0
// returns true at once without writing anything.
bool em_kernel_f32(ThreadPool& pool, const StridedView<std::uint8_t>& g, std::span<const float> p,
                   std::span<const float> q, std::span<float> p_em, std::span<float> q_em, std::span<float> n,
                   std::span<float> c, std::size_t tile, std::string& message, EmWorkspace* workspace = nullptr);

// ---- Adam steps -----------------------------------------------------------------------

template <class T>
struct AdamParams {
  T alpha, beta1, beta2, epsilon;
  std::uint64_t t;
};

// One Adam step of `rows` x `k` values toward the target x1; x0/m/v may be the same buffers as
// x_out/m_out/v_out (in place). Q rows (q_rows) are renormalised after the step.
template <class T>
void adam_step(ThreadPool& pool, const T* x0, const T* x1, const T* m, const T* v, T* x_out, T* m_out, T* v_out,
               std::size_t rows, std::size_t k, const AdamParams<T>& a, bool q_rows);

// ---- optimiser ------------------------------------------------------------------------

struct OptimizeOptions {
  float lr = 0.005f, beta1 = 0.80f, beta2 = 0.88f, epsilon = 1e-8f;
  std::uint64_t max_iter = 1500, check_every = 5;
  float lr_decay = 0.5f, min_lr = 1e-6f;
  std::size_t tile = 0;  // 0: N
};
struct OptimizeResult {
  std::vector<float> p, q;
  double loglik = 0;
  std::uint64_t iterations = 0;
};
// Whole Adam-EM fit from p0 (M*K) and q0 (N*K); M, N, K >= 1. The interrupt hook is called
// before every EM pass and every log-likelihood.
OptimizeResult adam_optimize_f32(ThreadPool& pool, const StridedView<std::uint8_t>& g, const float* p0, const float* q0,
                                 std::size_t k, const OptimizeOptions& options, const CallHooks& hooks = {});

// ---- measures -------------------------------------------------------------------------
// out[i] = ln(x[i]) for i < n, within one unit in the last place, the same bits on every
// instruction set (the logarithms of the likelihoods).
void log_many(const double* x, double* out, std::size_t n);

double loglikelihood_f64(ThreadPool& pool, const StridedView<std::uint8_t>& g, const StridedView<double>& p,
                         const StridedView<double>& q);
double loglikelihood_f32(ThreadPool& pool, const StridedView<std::uint8_t>& g, const StridedView<float>& p,
                         const StridedView<float>& q);
float rmse_f32(const StridedView<float>& a, const StridedView<float>& b);
double rmse_f64(const StridedView<double>& a, const StridedView<double>& b);
double kl_divergence(const StridedView<double>& a, const StridedView<double>& b);

// ---- projections and frequencies ------------------------------------------------------

// out is row-major rows x cols.
void map_p_f32(const StridedView<float>& p, float* out);
void map_q_f32(const StridedView<float>& q, float* out);
// out has M values.
void allele_frequency(ThreadPool& pool, const StridedView<std::uint8_t>& g, float* out);

}  // namespace veskar::adamixture
