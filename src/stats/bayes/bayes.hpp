// Bayesian whole-genome regression: BayesA, BayesB and BayesCpi Gibbs samplers.
//
// Data, seen in place (the caller keeps it alive and unchanged for the call):
//   y  n phenotype values;
//   M  p x n marker matrix, row-major, one row per marker;
//   X  n x q covariate matrix, row-major, one row per sample (the intercept column is the caller's).
// Every sum runs in index order, so a seed, the inputs and the settings fix the result to
// the bit. Samplers run serially on the calling thread and throw BoundaryError (ValueError)
// with the message of the first failed check; nothing else is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/call_context.hpp"
#include "common/matrix_view.hpp"

namespace veskar::bayes {

enum class BayesMethod { A, B, Cpi };

struct BayesSettings {
  std::uint64_t n_iter = 200, burnin = 100, thin = 1;
  double r2 = 0.5, df0_b = 5.0, df0_e = 5.0;
  double shape0 = 1.1;                // A, B
  std::optional<double> rate0;        // A, B; derived from shape0 and S0_b when absent
  std::optional<double> s0_b, s0_e;   // derived from the data when absent
  double min_abs_beta = 1e-9;         // A only
  double prob_in = 0.5, counts = 10;  // B, Cpi
  std::optional<std::uint64_t> seed;  // absent: 32 bytes of OS entropy
};

// Posterior means over the kept iterations (BayesA, BayesB).
struct BayesResult {
  std::vector<double> beta, alpha, var_b;
  double var_e = 0, h2 = 0, h2_var = 0;
};
// BayesCpi: one common marker variance.
struct BayesCpiResult {
  std::vector<double> beta, alpha;
  double var_b = 0, var_e = 0, h2 = 0, h2_var = 0;
};

// The entry point's checks of the settings, in order: iterations, thin, min_abs_beta (A), R2,
// degrees of freedom, shape0 (A, B), prob_in and counts (B, Cpi), s0_b and s0_e (Cpi). The
// entry checks the shapes of y, m and x next, then the settings' finiteness.
void check_bayes_settings(BayesMethod method, const BayesSettings& s);
// The finiteness of every numeric setting the method uses.
void check_bayes_settings_finite(BayesMethod method, const BayesSettings& s);
// Refuses a NaN or infinite value in an input ("{what} must hold only finite values").
void check_finite_values(std::span<const double> v, const char* what);
void check_finite_values(const RowMajorView<double>& v, const char* what);

// n = y.size(), p = M.rows, q = X.cols.
BayesResult bayesa_sampler(std::span<const double> y, const RowMajorView<double>& M, const RowMajorView<double>& X,
                           const BayesSettings& s, const CallHooks& hooks = {});
BayesResult bayesb_sampler(std::span<const double> y, const RowMajorView<double>& M, const RowMajorView<double>& X,
                           const BayesSettings& s, const CallHooks& hooks = {});
BayesCpiResult bayescpi_sampler(std::span<const double> y, const RowMajorView<double>& M, const RowMajorView<double>& X,
                                const BayesSettings& s, const CallHooks& hooks = {});

// The sample variance of the genetic values g_i = y_i - e_i - sum_l X[i,l] * alpha_l,
// by the running (Welford) mean and sum of squares, divided by n - 1.
double bayes_genetic_variance(const double* y, const double* e, const double* X, const double* alpha, std::size_t n,
                              std::size_t q) noexcept;

}  // namespace veskar::bayes
