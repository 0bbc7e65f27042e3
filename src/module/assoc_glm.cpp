// GLM scans on float32 marker chunks: glmf32, glmf32_full.
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "stats/assoc/glm.hpp"

namespace veskar::py {
namespace {

using assoc::GlmLayout;

PyObject* glm_dense(Args& args, GlmLayout layout) {
  auto y = args.array<const double, 1>("y");
  auto x = args.array<const double, 2>("x");
  auto ixx = args.array<const double, 2>("ixx");
  auto g = args.array<const float, 2>("g");
  const std::uint64_t step = args.u64("step", 10000);
  const std::uint64_t threads = args.u64("threads", 0);

  const double* yd = contiguous_data(y);
  const std::size_t q0 = x.shape(1);
  const std::vector<Axis> samples{axis_of(y, 0), axis_of(x, 0), axis_of(g, 1)};
  if (x.shape(0) != y.shape(0)) shared_extent(samples, "X.n_rows must equal len(y)");
  require_shape(ixx, {q0, q0}, "ixx must be (q0,q0)");
  const std::size_t n = shared_extent(samples, "G must be shape (m, n) for float32 fast path");
  if (n <= q0 + 1)
    runtime_error("n too small: require n > q0+1, got n=" + std::to_string(n) + ", q0=" + std::to_string(q0));
  require_finite(y);
  require_finite(x);
  require_inverse_of_gram(x, ixx);

  RowMajor<const double> xr(x), ir(ixx);
  RowMajor<const float> gr(g);
  const auto model = assoc::make_glm_model(yd, n, row_major_view(xr), row_major_view(ir));
  const std::size_t m = gr.rows();
  Ref out = new_zeros<double>({m, assoc::glm_row_width(q0, layout)});
  double* od = array_data<double>(out);
  const Pool pool(PoolPolicy::from_threads(threads));
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] {
    assoc::glm_scan_dense(model, row_major_view(gr), static_cast<std::size_t>(step), pool, od, layout, hooks);
  });
  return out.release();
}

}  // namespace

VESKAR_FUNCTION(glmf32, "glmf32(y, x, ixx, g, step=10000, threads=0)",
                "Fast GLM interface: test each marker of a float32 chunk by least squares.\n"
                "\n"
                "For each marker row of `g`, fits ``y ~ x + g[r]`` by ordinary least squares and\n"
                "returns the marker's coefficient and standard error with the two-sided Student-t\n"
                "p-values of every coefficient. The covariates-only inverse `ixx` is extended by one\n"
                "row and column per marker, so no matrix is inverted per marker. The scan runs without\n"
                "the interpreter lock, in blocks of `step` markers on the pool chosen by `threads`.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "y : numpy.ndarray\n"
                "    Phenotype, shape (n,), float64, finite.\n"
                "x : numpy.ndarray\n"
                "    Covariates, shape (n, q0), float64, any layout. An intercept, if wanted, is a\n"
                "    column of ones; q0 may be 0.\n"
                "ixx : numpy.ndarray\n"
                "    The inverse of ``x.T @ x``, shape (q0, q0), float64, checked against `x` (a\n"
                "    float32-rounded inverse passes; the identity or ``x.T @ x`` itself does not).\n"
                "g : numpy.ndarray\n"
                "    Marker chunk, shape (m, n), float32, one row per marker in the sample order of\n"
                "    `y`. Values are used as dosages as they are (fill missing calls beforehand).\n"
                "step : int, default 10000\n"
                "    Markers per parallel block; 0 means one block. The result does not depend on it.\n"
                "threads : int, default 0\n"
                "    0 runs on the module's global pool; k > 0 on a pool of k workers (at most one per\n"
                "    processor) kept for the calling thread. The result does not depend on it.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (m, q0 + 3), float64; row r is marker r. Column 0: the marker's\n"
                "    coefficient; column 1: its standard error; columns 2 .. q0 + 1: the p-values of\n"
                "    the q0 covariates, in the column order of `x`; column q0 + 2: the marker's\n"
                "    p-value. A marker collinear with the covariates (Schur complement below 1e-8)\n"
                "    gets NaN in columns 0, 1 and q0 + 2 and the covariates-only p-values.\n"
                "\n"
                "Raises\n"
                "------\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the call.\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions (a strided `y` is read as\n"
                "    its contiguous copy).\n"
                "ValueError\n"
                "    NaN or an infinity in `y` or `x` (\"y must be finite: y[i] is nan ...\"), or an\n"
                "    `ixx` that is not the inverse of ``x.T @ x``.\n"
                "OverflowError\n"
                "    A negative `step` or `threads`.\n"
                "RuntimeError\n"
                "    \"n too small: require n > q0+1, got n=..., q0=...\"; an argument of the wrong shape,\n"
                "    as a ValueError that is also a RuntimeError, naming it with the shape given and the\n"
                "    one expected before the older text (\"y has shape (4,), expected (5,) (as x (5, 2),\n"
                "    g (3, 5)): X.n_rows must equal len(y)\"; also \"ixx must be (q0,q0)\", \"G must be\n"
                "    shape (m, n) for float32 fast path\").\n"
                "\n"
                "See Also\n"
                "--------\n"
                "glmf32_full : The same fit with effect, standard error and p-value of every\n"
                "    coefficient.\n"
                "glmf32_packed : The same scan on packed 2-bit genotypes.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The general linear model of a single-marker GWAS (as PLINK ``--linear``): the\n"
                "coefficients equal those of ``numpy.linalg.lstsq`` on ``[x, g[r]]`` and the p-values\n"
                "those of statsmodels OLS, with n - q0 - 1 degrees of freedom.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> x = np.column_stack([np.ones(8), np.arange(8.0)])\n"
                ">>> ixx = np.linalg.inv(x.T @ x)\n"
                ">>> g = np.array([[0, 1, 2, 0, 1, 2, 0, 1], [1] * 8], dtype=np.float32)\n"
                ">>> y = 0.5 * g[0] + np.array([0.1, -0.2, 0.0, 0.3, -0.1, 0.2, -0.3, 0.1])\n"
                ">>> out = veskar.glmf32(y, x, ixx, g)\n"
                ">>> out.shape, out.dtype\n"
                "((2, 5), dtype('float64'))\n"
                ">>> np.round(out[0, :2], 4)\n"
                "array([0.5244, 0.1088])\n"
                ">>> beta = np.linalg.lstsq(np.column_stack([x, g[0]]), y, rcond=None)[0]\n"
                ">>> bool(np.isclose(out[0, 0], beta[2]))\n"
                "True\n"
                ">>> np.isnan(out[1])  # a constant marker is collinear with the intercept\n"
                "array([ True,  True, False, False,  True])") {
  return glm_dense(args, GlmLayout::Marker);
}

VESKAR_FUNCTION(glmf32_full, "glmf32_full(y, x, ixx, g, step=10000, threads=0)",
                "Full GLM interface: effect, standard error and p-value of every coefficient.\n"
                "\n"
                "The same per-marker least-squares fit as `glmf32` (``y ~ x + g[r]``, the inverse\n"
                "`ixx` extended per marker), returning all q0 + 1 coefficients of each marker's model\n"
                "instead of the marker's alone.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "y : numpy.ndarray\n"
                "    Phenotype, shape (n,), float64, finite.\n"
                "x : numpy.ndarray\n"
                "    Covariates, shape (n, q0), float64, any layout; q0 may be 0.\n"
                "ixx : numpy.ndarray\n"
                "    The inverse of ``x.T @ x``, shape (q0, q0), float64, checked against `x` (a\n"
                "    float32-rounded inverse passes; the identity or ``x.T @ x`` itself does not).\n"
                "g : numpy.ndarray\n"
                "    Marker chunk, shape (m, n), float32, one row per marker; values used as dosages.\n"
                "step : int, default 10000\n"
                "    Markers per parallel block; 0 means one block. The result does not depend on it.\n"
                "threads : int, default 0\n"
                "    0 runs on the module's global pool; k > 0 on a pool of k workers (at most one per\n"
                "    processor) kept for the calling thread. The result does not depend on it.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (m, 3 * (q0 + 1)), float64; row r is marker r. For coefficient j\n"
                "    (j = 0 .. q0 - 1 the covariates in the column order of `x`, j = q0 the marker):\n"
                "    column 3j the coefficient, 3j + 1 its standard error, 3j + 2 its two-sided\n"
                "    Student-t p-value. A collinear marker gets NaN in its own three columns.\n"
                "\n"
                "Raises\n"
                "------\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the call.\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions (a strided `y` is read as\n"
                "    its contiguous copy).\n"
                "ValueError\n"
                "    NaN or an infinity in `y` or `x` (\"y must be finite: y[i] is nan ...\"), or an\n"
                "    `ixx` that is not the inverse of ``x.T @ x``.\n"
                "OverflowError\n"
                "    A negative `step` or `threads`.\n"
                "RuntimeError\n"
                "    \"n too small: require n > q0+1, got n=..., q0=...\"; an argument of the wrong shape,\n"
                "    as a ValueError that is also a RuntimeError, naming it with the shape given and the\n"
                "    one expected before the older text (\"y has shape (4,), expected (5,) (as x (5, 2),\n"
                "    g (3, 5)): X.n_rows must equal len(y)\"; also \"ixx must be (q0,q0)\", \"G must be\n"
                "    shape (m, n) for float32 fast path\").\n"
                "\n"
                "See Also\n"
                "--------\n"
                "glmf32 : The marker's coefficient with the p-values of all coefficients.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "Ordinary least squares with n - q0 - 1 degrees of freedom (n - q0 for a collinear\n"
                "marker): the values match statsmodels OLS on ``[x, g[r]]``.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> x = np.column_stack([np.ones(8), np.arange(8.0)])\n"
                ">>> ixx = np.linalg.inv(x.T @ x)\n"
                ">>> g = np.array([[0, 1, 2, 0, 1, 2, 0, 1]], dtype=np.float32)\n"
                ">>> y = 0.5 * g[0] + np.array([0.1, -0.2, 0.0, 0.3, -0.1, 0.2, -0.3, 0.1])\n"
                ">>> out = veskar.glmf32_full(y, x, ixx, g)\n"
                ">>> out.shape\n"
                "(1, 9)\n"
                ">>> beta = np.linalg.lstsq(np.column_stack([x, g[0]]), y, rcond=None)[0]\n"
                ">>> bool(np.allclose(out[0, [0, 3, 6]], beta))\n"
                "True\n"
                ">>> np.round(out[0, 6:8], 4)  # the marker's coefficient and standard error\n"
                "array([0.5244, 0.1088])") {
  return glm_dense(args, GlmLayout::Full);
}

}  // namespace veskar::py
