// Average-information REML of the null mixed model.
//
//  - ai_reml_null: two components (genetic, residual) on data rotated by the eigenvectors of
//    the kernel, so that V = sg2 * diag(s) + se2 * I is diagonal and an iteration is O(n q^2).
//  - ai_reml_multi (ai_reml_multi.hpp): one component per dense kernel plus the residual.
//
// Both run on the calling thread, take Newton steps with the average-information matrix,
// halve a step (at most 24 times) until the restricted likelihood does not fall
// (step_accepted), and stop on a relative change below tol. No component goes below min_var:
// one that the likelihood pushes below it is held on it (floored_ai_step), so that the others
// keep moving. Both run on y rescaled by a power of two to about unit variance (FitUnits), so
// that c * y gives c^2 times the variances of y in the same steps; min_var stays a variance in
// the units of y. Numeric trouble ends a fit normally with converged = false. The interrupt hook
// runs before every iteration after the first; it may throw to stop the fit (the binding's
// Ctrl+C check).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "common/call_context.hpp"
#include "stats/lmm/rotated_model.hpp"

namespace veskar::lmm {

inline constexpr int kAiRemlStepTrials = 24;

// The units a fit runs in: y / 2^k, with 4^k the power of four nearest var(y) (var / 4^k in
// [0.5, 2), |k| <= 256; k = 0 when var is not finite and > 0). The iteration's ridges, its
// determinant test and its starting fallback are sizes for a phenotype of about unit variance;
// in these units they are relative to var(y), so that c * y takes the steps of y, and a power
// of two rescales every value without rounding. A phenotype near unit variance has k = 0.
struct FitUnits {
  int k = 0;

  explicit FitUnits(double var);
  double value_to_fit(double v) const { return std::ldexp(v, -k); }
  double variance_to_fit(double v) const { return std::ldexp(v, -2 * k); }
  double variance_from_fit(double v) const { return std::ldexp(v, 2 * k); }
  // A log-likelihood of m degrees of freedom (a density of y) back in the units of y.
  double loglik_from_fit(double v, double m) const { return v - m * (static_cast<double>(k) * std::numbers::ln2); }
};

// tol and min_var fall back to their defaults unless finite and > 0.
inline double positive_or(double v, double fallback) { return std::isfinite(v) && v > 0.0 ? v : fallback; }

// The step d that maximises the average-information model g'd - d'Ad/2 (A c x c, column-major,
// positive definite) subject to theta + d >= min_var. A component on the floor whose score
// points below it is held there, one that the step would carry across the floor is stopped on
// it, and a held one is freed again when the model gains by raising it. held[k] marks the
// components that end on the floor (d_k = min_var - theta_k). With none, d is the plain LU
// solve of A d = g. False when a system is singular or the step is not finite.
bool floored_ai_step(std::span<const double> a, std::span<const double> g, std::span<const double> theta,
                     double min_var, std::span<double> d, std::vector<char>& held);

// theta + t d floored at min_var; at the full step a held component lands on min_var exactly
// (its sum would round about it).
inline double floored_trial(double theta, double d, double t, bool held, double min_var) {
  return held && t == 1.0 ? min_var : std::max(theta + t * d, min_var);
}

// Whether a trial is taken. The restricted likelihood profiled over the scale (reml) must not
// fall by more than 1e-12, or else by no more than its rounding (1e-10 of its size; a sum of
// n logarithms from a factorisation) while the restricted likelihood at the variances as they
// are (lik, whose gradient the scores are) does not fall by more than its own. The profiled
// value cannot see a common rescaling of the variances, which is all that a step does once
// every component but one is held on the floor, and the last steps of a fit change either
// value by less than their rounding; halving such a step only wastes factorisations.
inline bool step_accepted(double reml_new, double lik_new, double reml, double lik) {
  if (!std::isfinite(reml_new)) return false;
  if (reml_new >= reml - 1e-12) return true;
  return reml_new >= reml - 1e-10 * std::max(1.0, std::fabs(reml)) && std::isfinite(lik_new) &&
         lik_new >= lik - 1e-10 * std::max(1.0, std::fabs(lik));
}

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
AiRemlNullFit ai_reml_null(const RotatedModel& m, AiRemlOptions opt, const CallHooks& hooks);

}  // namespace veskar::lmm
