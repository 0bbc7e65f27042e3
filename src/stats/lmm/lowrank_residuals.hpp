// The weighted residual sum of the low-rank model (lowrank_model.hpp), shared by its two scans.
//
// The scans take a marker's term off the phenotype in different places, and each keeps its own:
// the fixed-ratio test (lowrank_scan) computes y − (x·β + g·bg), the per-marker REML fit
// (lowrank_reml) (y − x·β) − bg·g. The two round differently: with y = 1, x·β = 1 and
// g·bg = 1e-16, 1 − (1 + 1e-16) is 0 but (1 − 1) − 1e-16 is −1e-16. Each scan's results are
// fixed to its own order, so neither can take the other's without changing them. Without a
// marker both give y − x·β.
#pragma once

#include <cstddef>
#include <type_traits>

#include "common/matrix_view.hpp"

namespace veskar::lmm {

// Where a marker's term comes off the phenotype.
enum class ResidualOrder {
  FittedFirst,  // y − (x·β + g·bg): the fixed-ratio test
  MarkerLast,   // (y − x·β) − bg·g: the per-marker REML fit
};

// A marker part that is absent: the fit of the covariates alone.
struct NoMarker {};

// False for NoMarker and for a null pointer: the residual is then y − x·β.
template <class Marker>
constexpr bool has_marker(const Marker& g) {
  if constexpr (std::is_pointer_v<Marker>) return g != nullptr;
  return !std::is_same_v<Marker, NoMarker>;
}

// Σ_r w[r]·res[r]² over the rows of x in order (w null: unweighted), x[r]·β summed over the
// columns in order and res[r] taken in the given order. g is NoMarker, a pointer (null: no
// marker) or a span; each g[r] is widened to float64 as it is read.
template <ResidualOrder order, class Marker>
double weighted_residuals(RowMajorView<double> x, const double* y, const double* beta, const double* w, Marker g,
                          double bg) {
  const std::size_t p = x.cols;
  const bool marker = has_marker(g);
  double sum = 0.0;
  for (std::size_t r = 0; r < x.rows; ++r) {
    const double* xr = x.row(r);
    double xb = 0.0;
    for (std::size_t i = 0; i < p; ++i) xb += xr[i] * beta[i];
    double res = y[r] - xb;
    if constexpr (!std::is_same_v<Marker, NoMarker>) {
      if (marker) {
        const double gr = static_cast<double>(g[r]);
        if constexpr (order == ResidualOrder::FittedFirst) res = y[r] - (xb + gr * bg);
        else res -= bg * gr;
      }
    }
    sum += w ? w[r] * (res * res) : res * res;
  }
  return sum;
}

}  // namespace veskar::lmm
