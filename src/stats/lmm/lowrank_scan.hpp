// FaST-LMM tests at one fixed variance ratio of the low-rank model (stats/lmm/lowrank_model.hpp):
// the covariates-only fit at x = log10(λ) with a nugget τ (δ = λ + τ), the objective of the
// null search, and the bordered generalised-least-squares test of one marker at the null δ.
// Nothing here throws or allocates per marker; failures show only in the returned values.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/call_context.hpp"
#include "common/matrix_view.hpp"
#include "stats/lmm/lowrank_model.hpp"

namespace veskar::lmm {

// The covariates-only fit at one δ.
struct FastLmmNullFit {
  std::vector<double> w;     // k weights 1/(s[j] + δ)
  std::vector<double> xtvx;  // p x p, X'V⁻¹X without ridge, full symmetric
  std::vector<double> xtvy;  // p, X'V⁻¹y
  double lambda = 0.0;       // 10^x, without τ
  double ll_ml = 0.0;
  double ll_reml = 0.0;
  double logdet_v = 0.0;  // Σ ln(s[j] + δ) + (n − k)·ln δ
};

// None when 10^x or δ is unusable, some s[j] + δ is not positive and finite, the
// factorisation fails or the residual sum is not positive and finite. c_reml = c(n − p),
// c_ml = c(n).
std::optional<FastLmmNullFit> fastlmm_null_fit(const LowRankNullModel& model, double x, double tau, double c_reml,
                                               double c_ml);

// What the null search minimises: −ll_reml, or 1e100 when the fit fails or is not finite.
double fastlmm_null_objective(const LowRankNullModel& model, double x, double tau, double c_reml, double c_ml);

// The per-marker constants of one call.
struct FastLmmSettings {
  double inv_delta = 0.0;  // 1/δ
  double df = 0.0;         // n − p − 1
  double n = 0.0;
  double c_n = 0.0;  // c(n)
  double logdet_v = 0.0;
  std::optional<double> l0;  // the reference log-likelihood of the likelihood-ratio test
};

// Per-task buffers for p covariates (d = p + 1 with the marker).
struct FastLmmScratch {
  explicit FastLmmScratch(std::size_t p);
  std::size_t d;
  std::vector<double> m, r, beta, e, z, a1, a2;
};

// (beta, se, p_wald, p_lrt) of a marker with parts g1 (k values, U1'g) and g2 (n values, its
// complement), each value widened to float64 as it is read. p_lrt is 1 when the test is
// undefined and 0 without l0.
template <class T>
std::array<double, 4> fastlmm_marker_test(const LowRankNullModel& model, const FastLmmNullFit& fit,
                                          const FastLmmSettings& settings, std::span<const T> g1, std::span<const T> g2,
                                          FastLmmScratch& scratch);

extern template std::array<double, 4> fastlmm_marker_test<float>(const LowRankNullModel&, const FastLmmNullFit&,
                                                                 const FastLmmSettings&, std::span<const float>,
                                                                 std::span<const float>, FastLmmScratch&);
extern template std::array<double, 4> fastlmm_marker_test<double>(const LowRankNullModel&, const FastLmmNullFit&,
                                                                  const FastLmmSettings&, std::span<const double>,
                                                                  std::span<const double>, FastLmmScratch&);

// The null quantities of the chunk scan at λ (τ = 0): weights, X'V⁻¹X, X'V⁻¹y and log|V|; the
// likelihood fields stay 0. Throws BoundaryError "non-positive s[i]+lbd" at the first
// s[j] + λ <= 0 (a NaN passes and gives a NaN weight). λ must be usable.
FastLmmNullFit fastlmm_fixed_lambda(const LowRankNullModel& model, double lambda);

// Tests every marker of the chunk: rows of u1t_chunk (m x k) and u2t_chunk (m x n). out is
// m x (settings.l0 ? 4 : 3), row-major. Runs inside a private pool; with the global pool the
// loop stays on the calling thread.
void fastlmm_chunk_scan(const LowRankNullModel& model, const FastLmmNullFit& fit, const FastLmmSettings& settings,
                        RowMajorView<float> u1t_chunk, RowMajorView<float> u2t_chunk, const Pool& pool, double* out,
                        const CallHooks& hooks = {});

}  // namespace veskar::lmm
