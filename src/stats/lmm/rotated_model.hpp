// Likelihoods of the mixed model y = X*b + g + e after rotation by the eigenvectors U' of the
// kinship K = U*diag(s)*U': the rotated samples are independent with variance proportional
// to s[i] + lbd, lbd the residual-to-genetic variance ratio. Every function here takes
// x = log10(lbd) and never throws: a numeric failure gives -1e8 (log-likelihoods) or NaN
// (the Wald pair), which the searches see as a very poor point.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace veskar::lmm {

// Borrowed inputs shared by every evaluation. xcov is n x q0 row-major (q0 may be 0).
struct RotatedModel {
  const double* s = nullptr;
  const double* xcov = nullptr;
  const double* y_rot = nullptr;
  std::size_t n = 0;
  std::size_t q0 = 0;
};

// An optional rotated marker column appended to the covariates (data null = none).
struct MarkerColumn {
  const double* data = nullptr;
  std::size_t len = 0;
};

inline constexpr double kLoglikeFailed = -1e8;

// True when lbd (10^x) is a usable ratio: not NaN, infinite or 0.
inline bool usable_lambda(double lbd) { return !(std::isnan(lbd) || std::isinf(lbd) || lbd == 0.0); }

// The part of the profile maximum log-likelihood that depends on n alone:
// 0.5·n·(ln n − 1 − ln 2π); the likelihood is this minus 0.5·(n·ln R + Σ ln(lbd + s[i])).
double ml_constant(std::size_t n);
// The same for m degrees of freedom given as a real: c(m) = (m/2)·(ln m − 1 − ln 2π).
double profile_constant(double m);

// Work buffers of one evaluation, kept between evaluations so that a search allocates once.
struct LikelihoodWork {
  std::vector<double> d, w, a, c, beta, e, v;
};

struct WaldResult {
  double beta, se, lbd;
};

// Profile maximum log-likelihood at x, or kLoglikeFailed.
double ml_loglike_rotated(const RotatedModel& m, MarkerColumn marker, double x, LikelihoodWork& work);
// Profile restricted log-likelihood at x, or kLoglikeFailed.
double reml_loglike_rotated(const RotatedModel& m, MarkerColumn marker, double x, LikelihoodWork& work);
// The marker's effect and standard error at x (marker: n entries). (NaN, NaN, NaN) when
// 10^x is unusable, (NaN, NaN, lbd) on any later failure.
WaldResult wald_at_lambda(const RotatedModel& m, const double* marker, double x, LikelihoodWork& work);

// The last steps of the evaluations, from the pieces of a weighted fit of p columns on n samples:
// the weighted residual sum r, sum of ln(lbd + s[i]) and the factor L of X'WX + ridge*I (p x p,
// lower triangle). Shared by the one-point evaluations above and the scans that batch them.
double reml_from_fit(std::size_t n, std::size_t p, const double* factor, double r, double logdet_v);
double ml_from_fit(std::size_t n, double r, double logdet_v);
// beta_p is the marker's (last) coefficient; work.e and work.v are used.
WaldResult wald_from_fit(std::size_t n, std::size_t p, const double* factor, double beta_p, double r, double lbd,
                         LikelihoodWork& work);
// Adds the ridge to the lower triangle a (p x p) of X'WX, factors it in place and solves for
// beta from c; false when X'WX + ridge*I is not positive definite.
bool factor_and_solve(double* a, const double* c, std::size_t p, double* beta);
// The slope and curvature of the profile ML log-likelihood in x = log10(lbd), at x: with R the
// weighted residual sum, Py = W r and a = (Py)'(Py), b = (Py)'P(Py),
// dl/dlbd = (n a / R - sum w) / 2 and d2l/dlbd2 = (n (a^2 - 2 b R) / R^2 + sum w^2) / 2, taken
// to x by lbd' = lbd ln 10. False where the likelihood itself fails (kLoglikeFailed).
struct MlSlope {
  double d1, d2;
};
bool ml_loglike_slope(const RotatedModel& m, MarkerColumn marker, double x, LikelihoodWork& work, MlSlope& out);

// The same with their own work buffers.
double ml_loglike_rotated(const RotatedModel& m, MarkerColumn marker, double x);
double reml_loglike_rotated(const RotatedModel& m, MarkerColumn marker, double x);
WaldResult wald_at_lambda(const RotatedModel& m, const double* marker, double x);

// Mixed-model p-values, clamped to [smallest normal float64, 1]; an undefined test gives 1.
// Wald: erfc(|beta/se| / sqrt 2), defined for finite beta and finite se > 0.
double wald_p_value(double beta, double se);
// Likelihood ratio of one degree of freedom: erfc(sqrt(stat / 2)), defined for a finite
// statistic > 0.
double lrt_p_value(double statistic);

}  // namespace veskar::lmm
