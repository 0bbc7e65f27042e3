// Null-model REML search and the per-marker REML chunk scans on eigen-rotated data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "stats/lmm/marker_rows.hpp"
#include "stats/lmm/rotated_model.hpp"

namespace veskar::lmm {

struct RemlSearch {
  double low = 0.0;  // bracket of log10(lbd)
  double high = 0.0;
  std::uint64_t max_iter = 50;
  double tol = 1e-2;
  // The ML log-likelihood of a likelihood-ratio test taken at its own maximum over [low, high]
  // (ml_maximum_from the REML point) rather than at the REML point.
  bool ml_max = false;
};

struct RemlNullFit {
  double lbd;   // 10^x at the REML point found
  double ml;    // ML log-likelihood there (covariates only), or its maximum with ml_max
  double reml;  // restricted log-likelihood as the search last evaluated it
};

// Maximises the restricted log-likelihood of the covariates-only model over [low, high].
RemlNullFit reml_null_search(const RotatedModel& model, const RemlSearch& search);

// The largest ML log-likelihood over [low, high] of the model with the marker column (none:
// covariates only): the larger of the maximum searched from x0, a point close to it (the REML
// point), and the values at low and high (as GEMMA compares them). The search is Newton's
// method on the slope in log10(lbd), kept inside the interval its slopes bracket, until a step
// is below tol * (|x| + 1); Brent's method in that bracket when a slope fails. -1e8 when the
// likelihood cannot be evaluated anywhere it looked.
double ml_maximum_from(const RotatedModel& model, MarkerColumn marker, const RemlSearch& search, double x0,
                       LikelihoodWork& work);

// Per-marker scan: each marker's lbd re-estimated by REML with the marker in the model, then
// the Wald test at that lbd and, with nullml, the likelihood-ratio test against it.
// out is m x (nullml ? 4 : 3), row-major, columns beta, se, Wald p[, LRT p]; every cell of
// every row is written.
void reml_chunk_scan(const RotatedModel& model, const RemlSearch& search, std::optional<double> nullml,
                     const MarkerSource& markers, const Pool& pool, std::size_t rotate_block_rows, double* out,
                     const CallHooks& hooks = {});

}  // namespace veskar::lmm
