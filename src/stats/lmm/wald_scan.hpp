// The fixed-lambda Wald scan: everything that does not depend on the marker is computed once
// per call (FixedLambdaNull); each marker then costs one pass over the samples and one small
// triangular solve (the Schur complement of the marker in the weighted fit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "stats/lmm/marker_rows.hpp"
#include "stats/lmm/rotated_model.hpp"

namespace veskar::lmm {

struct FixedLambdaNull {
  std::vector<float> wt;      // 1/(lbd + s[i]) rounded to float32
  double logdet = 0.0;        // sum of ln(lbd + s[i])
  double constant = 0.0;      // 0.5 * n * (ln n - 1 - ln 2pi)
  std::vector<double> l0;     // q0 x q0 factor of X0'WX0 + 1e-6*I
  std::vector<double> c0;     // X0'Wy
  std::vector<double> beta0;  // null coefficients
  double ywy = 0.0;           // y'Wy
  double yxb = 0.0;           // c0 . beta0
  std::int64_t df = 0;        // n - q0 - 1
};

// True when 10^log10_lbd is a usable ratio (not NaN, infinite or 0).
bool usable_log10_lambda(double log10_lbd);

// Throws BoundaryError (RuntimeError) "non-positive s[i]+lbd", "X'WX not SPD" or "df <= 0".
FixedLambdaNull fixed_lambda_null(const RotatedModel& model, double log10_lbd);

// out is m x (nullml ? 4 : 3), row-major: beta, se, Wald p[, LRT p]. A marker with no
// variation left after the covariates gets NaN in its Wald columns and LRT p = 1.
void wald_chunk_scan(const RotatedModel& model, const FixedLambdaNull& null, std::optional<double> nullml,
                     const MarkerSource& markers, const Pool& pool, std::size_t rotate_block_rows, double* out);

}  // namespace veskar::lmm
