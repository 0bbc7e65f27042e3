// REML on the low-rank model (lowrank_model.hpp): the normal equations at one x = log10(δ),
// the restricted and maximum log-likelihoods built on them, the null search and the
// per-marker scan that searches δ afresh for every marker. Nothing here throws or allocates
// per evaluation: failures show as the objective 1e100 or the likelihood NaN, which the
// searches see as very poor points.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/call_context.hpp"
#include "common/matrix_view.hpp"
#include "stats/lmm/lowrank_model.hpp"

namespace veskar::lmm {

inline constexpr double kObjectiveFailed = 1e100;

// Buffers of one fit with d fixed-effect columns (d = p, or p + 1 with a marker), reused for
// every evaluation of one task.
struct LowRankWorkspace {
  LowRankWorkspace(std::size_t k, std::size_t d);
  std::size_t d;
  std::vector<double> a;     // d x d, factorised in place
  std::vector<double> b;     // right-hand side
  std::vector<double> beta;  // solution
  std::vector<double> w;     // k weights 1/(s[j] + δ)
  std::vector<double> e;     // unit vector of the marker column
  std::vector<double> z;     // solution for e
};

// One marker's parts: g1 = U1'g (k) and g2, its complement in sample space (n), with the
// complement cross-products X2'g2 (p), g2'g2 and y2'g2.
struct MarkerProjection {
  const float* g1 = nullptr;
  const float* g2 = nullptr;
  const double* x2g2 = nullptr;
  double g2g2 = 0.0;
  double g2y2 = 0.0;
};

struct LowRankFit {
  bool ok = false;
  double logdet_h = 0.0;  // Σ ln(s[j] + δ) + (n − k)·ln δ
  double inv = 0.0;       // 1/δ
};

// Fills a (ridge on the diagonal, full symmetric), b and w of the workspace at x; a null
// marker fits the covariates alone (workspace for d = p).
LowRankFit lowrank_normal_equations(const LowRankNullModel& model, const MarkerProjection* marker, LowRankWorkspace& ws,
                                    double x);

// Minus the restricted log-likelihood of m degrees of freedom (c = c(m)) with σ² profiled
// out; 1e100 on every failure.
double lowrank_reml_objective(const LowRankNullModel& model, const MarkerProjection* marker, LowRankWorkspace& ws,
                              double x, double m, double c);

// The maximum log-likelihood (m = n, c = c(n)) at the ridge-regularised GLS estimate; NaN on
// every failure.
double lowrank_ml_loglike(const LowRankNullModel& model, const MarkerProjection* marker, LowRankWorkspace& ws, double x,
                          double m, double c);

struct LowRankNullResult {
  double delta;  // 10^x at the REML optimum
  double ml;     // maximum log-likelihood there (NaN when it fails)
  double reml;   // the restricted log-likelihood of the search (-1e100 when every point failed)
};

// The covariates-only search of log10(δ) over [low, high].
LowRankNullResult lowrank_reml_null(const LowRankNullModel& model, double low, double high, double tol,
                                    std::uint64_t max_iter);

// The raw markers of a chunk scan: m rows of n float32 values, and the eigenvectors U1' (k x n).
struct LowRankMarkers {
  RowMajorView<float> snp;
  RowMajorView<float> u1t;
  GeneticModel genetic_model = GeneticModel::Add;
};

struct LowRankSearch {
  double low = 0.0, high = 0.0, tol = 1e-2;
  std::uint64_t max_iter = 50;
  double m_reml = 0.0, c_reml = 0.0;  // n − p − 1 and c(n − p − 1)
  double n = 0.0, c_n = 0.0;          // n and c(n)
  std::optional<double> nullml;
};

// Per-task buffers of the marker scan. u1 is U1 (n x k): the transposed eigenvectors that let
// U1'g accumulate every eigenvector at once, each still summed over the samples in order.
struct MarkerWorkspace {
  MarkerWorkspace(std::size_t k, std::size_t n, std::size_t p);
  LowRankWorkspace fit;
  std::vector<double> x2g2;
  std::vector<float> g, g1, g2;
};

// (beta, se, p_wald, p_lrt) of marker i: recoded, projected, its δ searched by REML, tested by
// Wald and (with nullml) by the likelihood ratio at that δ. p_lrt is 0 without nullml.
// u1 is U1 (n x k row-major), the transpose of markers.u1t.
std::array<double, 4> lowrank_marker_test(const LowRankNullModel& model, const LowRankMarkers& markers, const float* u1,
                                          const LowRankSearch& search, MarkerWorkspace& ws, std::size_t i);

// Every marker of the chunk on the pool; out is m x (nullml ? 4 : 3), row-major. Runs inside a
// private pool; with the global pool the loop stays on the calling thread.
void lowrank_reml_chunk_scan(const LowRankNullModel& model, const LowRankMarkers& markers, const LowRankSearch& search,
                             const Pool& pool, double* out, const CallHooks& hooks = {});

}  // namespace veskar::lmm
