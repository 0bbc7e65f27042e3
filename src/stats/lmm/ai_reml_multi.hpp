// Average-information REML with several dense kernels: V = sum_k theta_k K_k + theta_res I on
// unrotated data (n samples, p covariate columns, q kernels), with the traces tr(V^-1 K_k)
// exact (n <= 768 or no probes) or, for the first steps, estimated from random +-1 probes
// drawn once per call; a fit with probes ends on exact traces.
//
// Memory: a kernel that is row-major and exactly symmetric is read in place; any other is
// symmetrised into a copy (K + K')/2. Beyond that one n x n buffer holds V, then its factor,
// then (exact traces) V^-1; the residual component is never built as a matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/matrix_view.hpp"
#include "stats/lmm/ai_reml.hpp"

namespace veskar::lmm {

inline constexpr std::size_t kExactTraceMaxSamples = 768;

struct AiRemlMultiOptions {
  std::uint64_t max_iter = 100;
  double tol = 1e-6;
  double min_var = 1e-12;
  std::uint64_t trace_probes = 8;
  std::uint64_t trace_seed = 42;
};

struct AiRemlMultiFit {
  std::vector<double> theta;  // q + 1 components, residual last
  double ml;                  // of the last accepted evaluation; NaN when none succeeded
  double reml;
  std::uint64_t iterations;
  bool converged;
};

// The probes of a stochastic fit: `count` vectors of n entries (vector after vector, entries in
// index order, in one n x count column-major block), each -1 when the stream's next uniform
// draw is below 0.5 and +1 otherwise.
std::vector<double> trace_probe_block(std::size_t n, std::size_t count, std::uint64_t seed);

// kernels: q >= 1 views of n x n; x: n x p row-major with 0 < p < n; y: n values. The caller
// checks the shapes.
AiRemlMultiFit ai_reml_multi(std::span<const StridedView<double>> kernels, RowMajorView<double> x, const double* y,
                             const AiRemlMultiOptions& opt, const CallHooks& hooks);

}  // namespace veskar::lmm
