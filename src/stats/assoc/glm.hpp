// GLM scans: per marker, ordinary least squares of y on the caller's covariates X plus the
// marker's dosages g, with the marker's (q0+1)-coefficient inverse obtained as a rank-one
// extension of ixx = (X'X)^-1 (no inversion per marker).
//
// Inputs: y (n), x (n x q0, row-major), ixx (q0 x q0, symmetric, used as given), marker rows
// (m x n float32 dense, or packed 2-bit). Output: m rows of float64 in one of two layouts.
// All sums run in sample order in float64 (results are fixed to the bit, whatever the
// instruction set, step or worker count). Nothing fails once a scan has started: a marker
// collinear with the covariates gives NaN for its own entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/call_context.hpp"
#include "common/matrix_view.hpp"
#include "math/student_t.hpp"
#include "stats/assoc/marker_blocks.hpp"

namespace veskar::assoc {

enum class GlmLayout {
  // beta_snp, se_snp, p of the q0 covariates, p of the snp: q0 + 3 columns
  Marker,
  // beta_j, se_j, p_j for j = 0..q0 (q0 is the snp): 3·(q0 + 1) columns
  Full,
  // beta_snp, se_snp, t_snp = beta/se, p_snp: 4 columns, all NaN for a collinear marker and
  // no negative zero (a table's columns; no covariate p-value is computed)
  Table,
};

inline std::size_t glm_row_width(std::size_t q0, GlmLayout layout) {
  switch (layout) {
    case GlmLayout::Marker: return q0 + 3;
    case GlmLayout::Full: return 3 * (q0 + 1);
    case GlmLayout::Table: return 4;
  }
  return 0;
}

// Per-task workspace for q0 covariates; every marker fit rewrites all of it before reading.
struct GlmScratch {
  explicit GlmScratch(std::size_t q0)
      : xg(q0, 0.0),
        h(q0, 0.0),
        rhs(q0 + 1, 0.0),
        beta(q0 + 1, 0.0),
        inv((q0 + 1) * (q0 + 1), 0.0),
        stat(q0 + 1, 0.0),
        p(q0 + 1, 0.0) {}
  std::vector<double> xg;    // X'g
  std::vector<double> h;     // ixx·X'g
  std::vector<double> rhs;   // [X'y; g'y]
  std::vector<double> beta;  // coefficients
  std::vector<double> inv;   // augmented inverse, (q0+1)^2 row-major
  std::vector<double> stat;  // t statistics, then
  std::vector<double> p;     // their p-values
};

// The per-call quantities shared read-only by every marker fit.
struct GlmModel {
  const double* y = nullptr;
  RowMajorView<double> x;
  RowMajorView<double> ixx;
  std::size_t n = 0;
  std::size_t q0 = 0;
  std::vector<double> xty;  // X'y
  double yty = 0.0;         // y'y
  // p-value constants of the two possible degrees of freedom: n - q0 - 1 for a fitted
  // marker, n - q0 for a collinear one (n > q0 + 1 makes both at least 1).
  math::StudentT t_fit{1};
  math::StudentT t_collinear{1};
  // Sample rows laid out for the accumulation kernel: [y_i, 0, x_i0 .. x_i(q0-1), 0 ...],
  // `lanes` values per sample.
  std::vector<double> lanes_by_sample;
  std::size_t lanes = 0;
  // Every y and x value is finite and at most 2^1022 in magnitude (see glm_kernel.hpp).
  bool fusable = false;
};

// Precomputes X'y, y'y and the kernel's sample rows. x must have n rows and ixx be q0 x q0.
GlmModel make_glm_model(const double* y, std::size_t n, RowMajorView<double> x, RowMajorView<double> ixx);

// One marker from its n dosages (as float64): writes the whole output row.
void fit_glm_marker(const double* g, const GlmModel& model, GlmScratch& scratch, double* row, GlmLayout layout);

// Steps after the sums: from X'g (q0 values), g'g and g'y to the output row.
void finish_glm_marker(const double* xg, double gg, double gy, const GlmModel& model, GlmScratch& scratch, double* row,
                       GlmLayout layout);

// Dense scan: marker rows m x n float32, row-major. out: m x glm_row_width(q0, layout).
void glm_scan_dense(const GlmModel& model, RowMajorView<float> g, std::size_t step, const Pool& pool, double* out,
                    GlmLayout layout, const CallHooks& hooks = {});

// Packed rows with their flags and fill frequencies.
struct PackedMarkers {
  const std::uint8_t* data = nullptr;
  std::size_t rows = 0;
  std::size_t bytes_per_row = 0;
  const bool* flip = nullptr;
  const float* maf = nullptr;
};

// Packed scan: sample i of the model is packed sample samples[i] (sample i when null); a
// selection is gathered into rows of its own a run of markers at a time. Layout Marker or Table.
void glm_scan_packed(const GlmModel& model, const PackedMarkers& packed, const std::uint64_t* samples, std::size_t step,
                     const Pool& pool, double* out, GlmLayout layout = GlmLayout::Marker, const CallHooks& hooks = {});

}  // namespace veskar::assoc
