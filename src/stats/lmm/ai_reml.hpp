// Average-information REML of the null mixed model.
//
//  - ai_reml_null: two components (genetic, residual) on data rotated by the eigenvectors of
//    the kernel, so that V = sg2 * diag(s) + se2 * I is diagonal and an iteration is O(n q^2).
//  - ai_reml_multi (ai_reml_multi.hpp): one component per dense kernel plus the residual.
//
// Both run on the calling thread, take Newton steps with the average-information matrix,
// halve a step (at most 24 times) until the restricted likelihood does not fall by more than
// 1e-12, and stop on a relative change below tol. Numeric trouble ends a fit normally with
// converged = false. `between` runs before every iteration after the first; it may throw to
// stop the fit (the binding's Ctrl+C check).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "stats/lmm/rotated_model.hpp"

namespace veskar::stats::lmm {

using IterationHook = std::function<void()>;

inline constexpr int kAiRemlStepTrials = 24;

// tol and min_var fall back to their defaults unless finite and > 0.
inline double positive_or(double v, double fallback) { return std::isfinite(v) && v > 0.0 ? v : fallback; }

// Sum of (y_i - mean)^2, both sums taken in index order (the start of both fits).
double centred_sum_of_squares(const double* y, std::size_t n);

struct AiRemlOptions {
  std::uint64_t max_iter = 100;
  double tol = 1e-6;
  double min_var = 1e-12;
};

struct AiRemlNullFit {
  double ratio;         // max(r * scale / scale, min_var), r = max(se2 / sg2, min_var)
  double ml;            // of the final state
  double reml;          // of the final state
  double scale;         // max(yPy / (n - q), min_var)
  double scaled_ratio;  // r * scale
  std::uint64_t iterations;
  bool converged;
};

// Fits (sg2, se2) on the rotated model (m.q0 covariate columns, n > q0 checked by the caller).
// Throws BoundaryError "AIREML init failed" when the starting values give no state.
AiRemlNullFit ai_reml_null(const RotatedModel& m, AiRemlOptions opt, const IterationHook& between);

}  // namespace veskar::stats::lmm
