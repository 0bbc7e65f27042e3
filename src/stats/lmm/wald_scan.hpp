// The fixed-lambda Wald scan: everything that does not depend on the marker is computed once
// per call (FixedLambdaNull); each marker then costs one pass over the samples and one small
// triangular solve (the Schur complement of the marker in the weighted fit). The marker model's
// residual sum is the null model's explicit one less the marker's reduction, so the
// likelihood-ratio statistic compares like with like: the null likelihood sums the same
// residuals with the same weights, and the ridge on X0'WX0 moves neither side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "stats/lmm/marker_rows.hpp"
#include "stats/lmm/rotated_model.hpp"

namespace veskar::lmm {

struct FixedLambdaNull {
  std::vector<double> w;      // 1/(lbd + s[i])
  double logdet = 0.0;        // sum of ln(lbd + s[i])
  double constant = 0.0;      // 0.5 * n * (ln n - 1 - ln 2pi)
  std::vector<double> l0;     // q0 x q0 factor of X0'WX0 + 1e-6*I
  std::vector<double> beta0;  // null coefficients
  std::vector<double> e0;     // null residual y - X0*beta0
  std::vector<double> delta;  // (X0'WX0 + 1e-6*I)^-1 X0'We0: what the ridge left in e0
  double r0 = 0.0;            // sum of w * e0^2, as the null likelihood sums it
  std::int64_t df = 0;        // n - q0 - 1
};

// True when 10^log10_lbd is a usable ratio (not NaN, infinite or 0).
bool usable_log10_lambda(double log10_lbd);

// Throws BoundaryError (RuntimeError) "non-positive s[i]+lbd", "X'WX not SPD" or "df <= 0".
FixedLambdaNull fixed_lambda_null(const RotatedModel& model, double log10_lbd);

// out is m x (nullml ? 4 : 3), row-major: beta, se, Wald p[, LRT p]. A marker with no
// variation left after the covariates gets NaN in its Wald columns and LRT p = 1.
void wald_chunk_scan(const RotatedModel& model, const FixedLambdaNull& null, std::optional<double> nullml,
                     const MarkerSource& markers, const Pool& pool, std::size_t rotate_block_rows, double* out,
                     const CallHooks& hooks = {});

}  // namespace veskar::lmm
