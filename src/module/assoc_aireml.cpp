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

VESKAR_FUNCTION(ai_reml_null_f64, "ai_reml_null_f64(s, xcov, y_rot, max_iter=100, tol=1e-6, min_var=1e-12)",
                "Estimate the two variance components of the null model by AI-REML on rotated data.\n"
                "\n"
                "On data rotated by the eigenvectors of the kernel, the covariance of the phenotype is\n"
                "``V = sigma_g2 diag(s) + sigma_e2 I``. Newton steps with the average-information\n"
                "matrix update (sigma_g2, sigma_e2), each step halved (up to 24 times) until the\n"
                "restricted likelihood does not fall; the fit stops on a relative change below `tol`,\n"
                "a step that cannot be taken, or `max_iter` iterations. Runs on the calling thread\n"
                "with the interpreter lock held.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "s : numpy.ndarray\n"
                "    Eigenvalues of the kernel, shape (n,), float64, contiguous.\n"
                "xcov : numpy.ndarray\n"
                "    Rotated covariates, shape (n, q), float64, any layout.\n"
                "y_rot : numpy.ndarray\n"
                "    Rotated phenotype, shape (n,), float64, contiguous.\n"
                "max_iter : int, default 100\n"
                "    Most iterations; 0 returns the starting point.\n"
                "tol : float, default 1e-6\n"
                "    Relative-change tolerance; a value that is not finite and > 0 acts as 1e-6.\n"
                "min_var : float, default 1e-12\n"
                "    Floor of the variance components as a part of var(y_rot), and of the ratio and\n"
                "    the scale as it is; a value that is not finite and > 0 acts as 1e-12.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "ratio : float\n"
                "    sigma_e2 / sigma_g2 at the end (at least `min_var`): the lambda of the\n"
                "    eigen-rotated model.\n"
                "ml : float\n"
                "    Maximum log-likelihood at the final components.\n"
                "reml : float\n"
                "    Restricted log-likelihood at the final components.\n"
                "scale : float\n"
                "    ``y'Py / (n - q)`` at the end (at least `min_var`).\n"
                "scaled_ratio : float\n"
                "    The ratio multiplied by the scale.\n"
                "iterations : int\n"
                "    Iterations begun (0 when the loop did not run).\n"
                "converged : bool\n"
                "    Whether the relative change fell below `tol`.\n"
                "\n"
                "Raises\n"
                "------\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions (a strided 1-D input is\n"
                "    read as its contiguous copy).\n"
                "ValueError\n"
                "    NaN or an infinity in the phenotype or covariates, naming the argument and place\n"
                "    (\"y must be finite: y[3] is nan ...\"), and an argument of the wrong shape, naming\n"
                "    it with the shape given and the one expected before the older text below; both are\n"
                "    RuntimeErrors too.\n"
                "OverflowError\n"
                "    A negative `max_iter`.\n"
                "RuntimeError\n"
                "    \"Xcov.n_rows must equal len(y_rot)\", \"len(S) must equal len(y_rot)\", \"n must be >\n"
                "    p_cov\", or \"AIREML init failed\" when the starting point cannot be evaluated.\n"
                "KeyboardInterrupt\n"
                "    Ctrl+C, noticed between two iterations.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "Average-information REML (Gilmour, Thompson & Cullis 1995; as in GCTA ``--reml``),\n"
                "with a ridge on X'WX. The fit runs on y scaled by a power of two to about unit\n"
                "variance and reports in the units of y, so fitting c·y gives c² times the variances\n"
                "in the same iterations; a step lowers a component to no less than a thousandth\n"
                "of its value. Its ratio maximises the same restricted likelihood as\n"
                "`lmm_reml_null_f32`.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(1)\n"
                ">>> z = rng.integers(0, 3, size=(30, 50)).astype(float)\n"
                ">>> z -= z.mean(axis=0)\n"
                ">>> s, u = np.linalg.eigh(z @ z.T / 50)\n"
                ">>> y = rng.normal(size=30) + z[:, 0]\n"
                ">>> xcov, y_rot = u.T @ np.ones((30, 1)), u.T @ y\n"
                ">>> fit = veskar.ai_reml_null_f64(s, xcov, y_rot)\n"
                ">>> round(fit[0], 4), round(fit[2], 3), fit[5], fit[6]\n"
                "(0.2327, -45.029, 5, True)\n"
                ">>> lbd, ml, reml = veskar.lmm_reml_null_f32(s, xcov, y_rot, -5.0, 5.0, tol=1e-6)\n"
                ">>> bool(np.isclose(lbd, fit[0], rtol=1e-4))\n"
                "True") {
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

VESKAR_FUNCTION(ai_reml_multi_f64,
                "ai_reml_multi_f64(k_stack, xcov, y, max_iter=100, tol=1e-6, min_var=1e-12, trace_probes=8, "
                "trace_seed=42)",
                "Estimate one variance component per kernel plus a residual by AI-REML.\n"
                "\n"
                "The covariance of the phenotype is ``V = sum_k theta_k K_k + theta_res I`` with dense\n"
                "n x n kernels (each used as its symmetric part). Newton steps with the\n"
                "average-information matrix update theta, each step halved (up to 24 times) until the\n"
                "restricted likelihood does not fall. The traces tr(V^-1 K_k) are exact for n <= 768\n"
                "or when `trace_probes` is 0; otherwise the early steps use traces estimated from\n"
                "`trace_probes` random +-1 vectors, and the fit ends on exact traces (convergence is\n"
                "only declared on an exact step). Runs on the calling thread with the interpreter lock\n"
                "held.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "k_stack : numpy.ndarray\n"
                "    The q kernels, shape (q, n, n), float64, any layout; q >= 1.\n"
                "xcov : numpy.ndarray\n"
                "    Covariates, shape (n, p), float64, any layout; 1 <= p < n (an intercept is a\n"
                "    column of ones).\n"
                "y : numpy.ndarray\n"
                "    Phenotype, shape (n,), float64, contiguous.\n"
                "max_iter : int, default 100\n"
                "    Most iterations; 0 returns the starting components with NaN likelihoods.\n"
                "tol : float, default 1e-6\n"
                "    Relative-change tolerance; a value that is not finite and > 0 acts as 1e-6.\n"
                "min_var : float, default 1e-12\n"
                "    Floor of every component as a part of var(y); a value that is not finite and\n"
                "    > 0 acts as 1e-12.\n"
                "trace_probes : int, default 8\n"
                "    Random probes for the traces of the early steps when n > 768; 0 means exact\n"
                "    traces throughout.\n"
                "trace_seed : int, default 42\n"
                "    Seed of the probe stream; equal seeds give equal results.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "theta : numpy.ndarray\n"
                "    Shape (q + 1,), float64: the components in the order of `k_stack`, the residual\n"
                "    variance last.\n"
                "ml : float\n"
                "    Maximum log-likelihood of the last accepted evaluation (NaN when none).\n"
                "reml : float\n"
                "    Restricted log-likelihood of the last accepted evaluation (NaN when none).\n"
                "iterations : int\n"
                "    Iterations begun.\n"
                "converged : bool\n"
                "    Whether the relative change fell below `tol`.\n"
                "\n"
                "Raises\n"
                "------\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions (a strided 1-D input is\n"
                "    read as its contiguous copy).\n"
                "ValueError\n"
                "    NaN or an infinity in the phenotype or covariates, naming the argument and place\n"
                "    (\"y must be finite: y[3] is nan ...\"), and an argument of the wrong shape, naming\n"
                "    it with the shape given and the one expected before the older text below; both are\n"
                "    RuntimeErrors too.\n"
                "OverflowError\n"
                "    A negative `max_iter`, `trace_probes` or `trace_seed`.\n"
                "RuntimeError\n"
                "    \"k_stack must be (q, n, n)\", \"k_stack requires at least one kernel\", \"len(y) must\n"
                "    equal n in k_stack\", \"xcov.n_rows must equal n in k_stack\", \"xcov must have at\n"
                "    least one column\", or \"n must be > p in xcov\".\n"
                "KeyboardInterrupt\n"
                "    Ctrl+C, noticed between two iterations.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "Multi-component average-information REML (Gilmour, Thompson & Cullis 1995), the\n"
                "method of GCTA ``--reml`` with several GRMs; stochastic traces after Hutchinson\n"
                "(1989). The fit runs on y scaled by a power of two to about unit variance and\n"
                "reports in the units of y, so fitting c·y gives c² times the variances in the same\n"
                "iterations. A step lowers a component to no less than a thousandth of its value,\n"
                "so that a fit does not jump onto a floor where V may be singular.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(1)\n"
                ">>> z = rng.integers(0, 3, size=(30, 50)).astype(float)\n"
                ">>> z -= z.mean(axis=0)\n"
                ">>> kin = z @ z.T / 50\n"
                ">>> y = rng.normal(size=30) + z[:, 0]\n"
                ">>> theta, ml, reml, iterations, converged = veskar.ai_reml_multi_f64(\n"
                "...     kin[None], np.ones((30, 1)), y)\n"
                ">>> theta.shape, converged\n"
                "((2,), True)\n"
                ">>> round(float(theta[1] / theta[0]), 4), round(reml, 3)  # ai_reml_null_f64 ratio\n"
                "(0.2327, -45.029)") {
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
  for (std::size_t k = 0; k < q; ++k)
    kernels.push_back({k_stack.data() + static_cast<std::ptrdiff_t>(k) * k_stack.stride(0), n, n, k_stack.stride(1),
                       k_stack.stride(2)});
  lmm::AiRemlMultiFit fit =
      lmm::ai_reml_multi(kernels, row_major_view(x), yd, opt, CallHooks{.interrupt = interrupt_hook()});
  const std::size_t c = fit.theta.size();
  Ref theta = hand_over(std::move(fit.theta), {c});
  return own(Py_BuildValue("(NddKN)", theta.release(), fit.ml, fit.reml,
                           static_cast<unsigned long long>(fit.iterations), PyBool_FromLong(fit.converged)))
      .release();
}

}  // namespace veskar::py
