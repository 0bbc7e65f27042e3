// The complete FaST-LMM scan on packed 2-bit genotype rows: the low-rank model of the selected
// samples built from the phenotype, the covariates (an intercept always first) and the
// kinship's eigenvectors, the null search of log10(λ), then every packed row decoded,
// recoded, centred, projected and tested at the null δ = λ + τ, in blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/call_context.hpp"
#include "common/matrix_view.hpp"
#include "stats/lmm/lowrank_model.hpp"
#include "stats/lmm/lowrank_scan.hpp"

namespace veskar::lmm {

struct FastLmmPackedInput {
  RowMajorView<std::uint8_t> packed;  // m rows of packed codes
  const bool* flip = nullptr;         // m flags
  const float* maf = nullptr;         // m fill frequencies
  RowMajorView<float> u;              // n_samples x c eigenvectors
  const float* s = nullptr;           // c eigenvalues
  const double* y = nullptr;          // n phenotypes of the selected samples
  std::size_t n = 0;
  RowMajorView<double> x;                  // n x q covariates (no columns: q = 0)
  const std::uint64_t* samples = nullptr;  // n sample indices, or null for 0 .. n-1
  GeneticModel genetic_model = GeneticModel::Add;
};

// The low-rank model of the selected samples: k = min(n − 1, c) leading eigenvectors,
// p = q + 1 columns. The caller ensures n > p + 1 and c >= 1.
class FastLmmPackedModel {
 public:
  explicit FastLmmPackedModel(const FastLmmPackedInput& in);
  FastLmmPackedModel(const FastLmmPackedModel&) = delete;
  FastLmmPackedModel& operator=(const FastLmmPackedModel&) = delete;

  std::size_t n, k, p;
  std::vector<float> u1;     // n x k: the selected rows of u
  std::vector<double> s1;    // k
  std::vector<double> u1tx;  // k x p
  std::vector<double> u1ty;  // k
  std::vector<double> x2;    // n x p
  std::vector<double> y2;    // n
  LowRankNullModel null;
  double c_reml = 0.0;  // c(n − p)
  double c_ml = 0.0;    // c(n)
};

// Searches log10(λ) over [low, high] and fits the null model at the optimum. Throws
// BoundaryError "failed to evaluate null model at optimum" when that fit fails.
FastLmmNullFit fastlmm_packed_null(const FastLmmPackedModel& model, double low, double high, double tol,
                                   std::uint64_t max_iter, double tau);

// Tests every packed row at the null fit; out is m x 4 (beta, se, p_wald, p_lrt), row-major.
// Rows run in blocks of `block` (0: one block), each block's tiles in parallel on the pool
// while the block loop stays on the calling thread. After each block, on the calling thread,
// hooks.check_interrupt() and then hooks.report(markers done, m) (either may throw to end
// the scan).
void fastlmm_packed_scan(const FastLmmPackedModel& model, const FastLmmNullFit& fit, double tau,
                         const FastLmmPackedInput& in, std::size_t block, const Pool& pool, const CallHooks& hooks,
                         double* out);

}  // namespace veskar::lmm
