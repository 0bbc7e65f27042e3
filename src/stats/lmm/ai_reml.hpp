// Average-information REML of the null mixed model.
//
//  - ai_reml_null: two components (genetic, residual) on data rotated by the eigenvectors of
//    the kernel, so that V = sg2 * diag(s) + se2 * I is diagonal and an iteration is O(n q^2).
//  - ai_reml_multi (ai_reml_multi.hpp): one component per dense kernel plus the residual.
//
// Both run on the calling thread, take Newton steps with the average-information matrix,
// halve a step (at most 24 times) until the restricted likelihood does not fall
// (step_accepted), and stop on a relative change below tol. No component goes below its floor,
// min_var times var(y): one that the likelihood pushes below it is held on it (floored_ai_step),
// so that the others keep moving. Both run on y rescaled by a power of two to about unit
// variance (FitUnits), so that c * y gives c^2 times the variances of y in the same steps.
// Numeric trouble ends a fit normally with converged = false. The interrupt hook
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

// The lowest a component may go in one step: kAiRemlFall of its value, or the floor. A step
// straight onto the floor would land where V may be singular (a kernel of centred genotypes
// with the residual on its floor), and where the average information, of the order of
// 1 / theta^2, lets a component rise again only by about its own size a step.
inline constexpr double kAiRemlFall = 1e-3;
inline double step_floor(double theta, double min_var) { return std::max(kAiRemlFall * theta, min_var); }

// The step d that maximises the average-information model g'd - d'Ad/2 (A c x c, column-major,
// positive definite) subject to theta + d >= step_floor(theta). A component on the floor whose score
// points below it is held there, one that the step would carry across the floor is stopped on
// it, and a held one is freed again when the model gains by raising it. held[k] marks the
// components that end on the floor (d_k = min_var - theta_k). With none, d is the plain LU
// solve of A d = g. False when a system is singular or the step is not finite.
bool floored_ai_step(std::span<const double> a, std::span<const double> g, std::span<const double> theta,
                     double min_var, std::span<double> d, std::vector<char>& held);

// theta + t d floored at step_floor; at the full step a held component lands on it exactly
// (its sum would round about it).
inline double floored_trial(double theta, double d, double t, bool held, double min_var) {
  const double lo = step_floor(theta, min_var);
  return held && t == 1.0 ? lo : std::max(theta + t * d, lo);
}

// The floor of the components in the units of a fit: min_var times the phenotype's variance
// there (1 when that is not finite and > 0).
inline double fit_floor(double min_var, double var_in_fit) {
  return min_var * (std::isfinite(var_in_fit) && var_in_fit > 0.0 ? var_in_fit : 1.0);
}

// Whether a trial is taken: neither the restricted likelihood profiled over the scale (reml)
// nor the one at the variances as they are (lik, whose gradient the scores are) falls by more
// than its rounding (1e-10 of its size, a sum of n logarithms from a factorisation; 1e-12 at
// least for reml). The profiled value cannot see a common rescaling of the variances, so a
// step that only rescales them (every component but one held, or all pushed towards the floor
// from a poor start) is judged by lik; the last steps of a fit change either value by less
// than their rounding, and halving such a step only wastes factorisations.
inline bool step_accepted(double reml_new, double lik_new, double reml, double lik) {
  return std::isfinite(reml_new) && std::isfinite(lik_new) &&
         reml_new >= reml - std::max(1e-12, 1e-10 * std::max(1.0, std::fabs(reml))) &&
         lik_new >= lik - 1e-10 * std::max(1.0, std::fabs(lik));
}

struct AiRemlOptions {
  std::uint64_t max_iter = 100;
  double tol = 1e-6;
  double min_var = 1e-12;  // relative to var(y) for the components; as it is for the ratio and scale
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
