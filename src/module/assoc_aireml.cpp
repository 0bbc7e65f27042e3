// Average-information REML: one kernel on eigen-rotated data, several dense kernels. Both
// keep the interpreter lock and run on the calling thread; a pending Ctrl+C ends a fit
// between two iterations.
#include <cstdint>
#include <vector>

#include "common/call_context.hpp"
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "module/lmm_args.hpp"
#include "stats/lmm/ai_reml.hpp"
#include "stats/lmm/ai_reml_multi.hpp"

namespace veskar::py {

// Model inputs are checked before the fit, and the fit needs more samples than covariate columns.
// For example, n=5 with 5 columns is refused. The 7-tuple ends with iterations and a bool, whose
// reference is taken over through the "N" code.
VESKAR_FUNCTION(ai_reml_null_f64) {
  ModelArgs in(args);
  lmm::AiRemlOptions opt;
  opt.max_iter = args.u64("max_iter", 100);
  opt.tol = args.f64("tol", 1e-6);
  opt.min_var = args.f64("min_var", 1e-12);
  in.check();
  if (in.n <= in.xcov.shape(1)) runtime_error("n must be > p_cov");
  const RowMajor<const double> x(in.xcov);
  const lmm::AiRemlNullFit fit = lmm::ai_reml_null(in.model(x), opt, CallHooks{.interrupt = interrupt_hook()});
  return own(Py_BuildValue("(dddddKN)", fit.ratio, fit.ml, fit.reml, fit.scale, fit.scaled_ratio,
                           static_cast<unsigned long long>(fit.iterations), PyBool_FromLong(fit.converged)))
      .release();
}

// The checks run in order: k_stack is square in its last two axes, has at least one kernel, y is
// contiguous, y and xcov have n rows, both are finite, and xcov has 1 to n-1 columns.
VESKAR_FUNCTION(ai_reml_multi_f64) {
  auto k_stack = args.array<const double, 3>("k_stack");
  auto xcov = args.array<const double, 2>("xcov");
  auto y = args.array<const double, 1>("y");
  lmm::AiRemlMultiOptions opt;
  opt.max_iter = args.u64("max_iter", 100);
  opt.tol = args.f64("tol", 1e-6);
  opt.min_var = args.f64("min_var", 1e-12);
  opt.trace_probes = args.u64("trace_probes", 8);
  opt.trace_seed = args.u64("trace_seed", 42);

  const std::size_t q = k_stack.shape(0), n = k_stack.shape(1);
  require_extent(k_stack, 2, n, "k_stack must be (q, n, n)");
  if (q == 0) runtime_error("k_stack requires at least one kernel");
  const double* yd = contiguous_data(y);
  require_extent(y, 0, n, "len(y) must equal n in k_stack");
  require_extent(xcov, 0, n, "xcov.n_rows must equal n in k_stack");
  require_finite(y);
  require_finite(xcov);
  const std::size_t p = xcov.shape(1);
  if (p == 0) runtime_error("xcov must have at least one column");
  if (p >= n) runtime_error("n must be > p in xcov");

  const RowMajor<const double> x(xcov);
  std::vector<StridedView<double>> kernels;
  kernels.reserve(q);
  // Each kernel is a view into slice k of k_stack, offset by k times the first stride and read
  // through the remaining two strides, with no copy made.
  for (std::size_t k = 0; k < q; ++k)
    kernels.push_back({k_stack.data() + static_cast<std::ptrdiff_t>(k) * k_stack.stride(0), n, n, k_stack.stride(1),
                       k_stack.stride(2)});
  lmm::AiRemlMultiFit fit =
      lmm::ai_reml_multi(kernels, row_major_view(x), yd, opt, CallHooks{.interrupt = interrupt_hook()});
  const std::size_t c = fit.theta.size();
  // theta is moved into a new 1-D array of length c.
  Ref theta = hand_over(std::move(fit.theta), {c});
  return own(Py_BuildValue("(NddKN)", theta.release(), fit.ml, fit.reml,
                           static_cast<unsigned long long>(fit.iterations), PyBool_FromLong(fit.converged)))
      .release();
}

}  // namespace veskar::py
