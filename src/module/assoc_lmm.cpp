// Mixed-model scans on eigen-rotated data: the null REML search, one null ML evaluation, the
// per-marker REML chunk scans and the fixed-lambda Wald chunk scans. Checks run in a fixed
// order before the output exists; the numeric work runs without the interpreter lock.
#include <cstdint>
#include <optional>
#include <string>

#include "common/call_context.hpp"
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "module/lmm_args.hpp"
#include "stats/lmm/reml_scan.hpp"
#include "stats/lmm/wald_scan.hpp"

namespace veskar::py {
namespace {

// The marker arrays of the chunk scans: rows already rotated, or raw rows with U'.
struct ChunkArgs {
  bool from_snp;
  std::optional<Array<const float, 2>> g_rot, snp, u_t;
  std::optional<RowMajor<const float>> snp_rows, u_rows;

  ChunkArgs(Args& args, bool raw) : from_snp(raw) {
    if (from_snp) {
      snp = args.array<const float, 2>("snp_chunk");
      u_t = args.array<const float, 2>("u_t");
    } else {
      g_rot = args.array<const float, 2>("g_rot_chunk");
    }
  }

  // `shape` is how the scan spells the chunk's shape in its messages.
  void check(std::size_t n, const std::string& shape) const {
    if (from_snp) {
      if (snp->shape(1) != n) runtime_error("snp_chunk must be " + shape);
      if (u_t->shape(0) != n || u_t->shape(1) != n) runtime_error("u_t must be (n, n) and row-major U^T");
    } else if (g_rot->shape(1) != n) {
      runtime_error("g_rot_chunk must be " + shape);
    }
  }

  std::size_t markers() const { return from_snp ? snp->shape(0) : g_rot->shape(0); }

  // Raw rows and U' are read row-major (copied when not C-ordered); rotated rows are read
  // through their strides in any layout.
  lmm::MarkerSource source() {
    if (!from_snp) return lmm::MarkerSource{strided_view(*g_rot), nullptr};
    snp_rows.emplace(*snp);
    u_rows.emplace(*u_t);
    return lmm::MarkerSource{row_major_view(*snp_rows).strided(), u_rows->data()};
  }
};

}  // namespace

VESKAR_FUNCTION(lmm_reml_null_f32, "lmm_reml_null_f32(s, xcov, y_rot, low, high, max_iter=50, tol=1e-2)",
                "Fit the null mixed model on eigen-rotated data by a REML search of lambda.\n"
                "\n"
                "With the kinship ``K = U diag(s) U'``, the model ``y = X b + g + e`` becomes a\n"
                "weighted least-squares problem after rotation by U': rotated sample i has variance\n"
                "proportional to ``s[i] + lambda``, lambda being the ratio of residual to genetic\n"
                "variance. Brent's method searches log10(lambda) in [low, high] for the largest\n"
                "restricted log-likelihood (covariates only). Runs without the interpreter lock.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "s : numpy.ndarray\n"
                "    Eigenvalues of the kinship matrix, shape (n,), float64, contiguous.\n"
                "xcov : numpy.ndarray\n"
                "    Rotated covariates ``U' X``, shape (n, q0), float64, any layout; q0 may be 0.\n"
                "y_rot : numpy.ndarray\n"
                "    Rotated phenotype ``U' y``, shape (n,), float64, contiguous.\n"
                "low, high : float\n"
                "    The search interval of log10(lambda); `low` must be below `high`.\n"
                "max_iter : int, default 50\n"
                "    Most iterations of the search (one evaluation each, after the first at the\n"
                "    midpoint); 0 returns the midpoint.\n"
                "tol : float, default 1e-2\n"
                "    Relative tolerance on log10(lambda) (its absolute value, at least 1e-12).\n"
                "\n"
                "Returns\n"
                "-------\n"
                "lbd : float\n"
                "    lambda = 10**x at the point found.\n"
                "ml : float\n"
                "    Maximum log-likelihood of the null model at that point (-1e8 on numeric failure);\n"
                "    the `nullml` of the chunk scans.\n"
                "reml : float\n"
                "    Restricted log-likelihood at that point (-1e8 when every evaluation failed).\n"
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
                "    \"Xcov.n_rows must equal len(y_rot)\", \"len(S) must equal len(y_rot)\", or \"low\n"
                "    must be < high\".\n"
                "\n"
                "See Also\n"
                "--------\n"
                "ml_loglike_null_f32 : The null maximum log-likelihood at a given log10(lambda).\n"
                "lmm_reml_chunk_f32 : Per-marker REML scan that takes `ml` as `nullml`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The eigen-rotated linear mixed model of GEMMA and EMMA (Kang et al. 2008; Zhou &\n"
                "Stephens 2012), with a ridge of 1e-6 on X'WX; numeric failures never raise, they\n"
                "score -1e8 so that the search moves away.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(1)\n"
                ">>> z = rng.integers(0, 3, size=(30, 50)).astype(float)\n"
                ">>> z -= z.mean(axis=0)\n"
                ">>> s, u = np.linalg.eigh(z @ z.T / 50)  # kinship = u @ diag(s) @ u.T\n"
                ">>> xcov, y_rot = u.T @ np.ones((30, 1)), u.T @ rng.normal(size=30)\n"
                ">>> lbd, ml, reml = veskar.lmm_reml_null_f32(s, xcov, y_rot, -5.0, 5.0)\n"
                ">>> round(lbd, 1), round(ml, 3), round(reml, 3)\n"
                "(59.1, -36.872, -37.84)") {
  ModelArgs in(args);
  lmm::RemlSearch search;
  search.low = args.f64("low");
  search.high = args.f64("high");
  search.max_iter = args.u64("max_iter", 50);
  search.tol = args.f64("tol", 1e-2);
  in.check();
  if (search.low >= search.high) runtime_error("low must be < high");
  const RowMajor<const double> x(in.xcov);
  const auto model = in.model(x);
  lmm::RemlNullFit fit{};
  run_without_python_lock([&] { fit = lmm::reml_null_search(model, search); });
  return own(Py_BuildValue("(ddd)", fit.lbd, fit.ml, fit.reml)).release();
}

VESKAR_FUNCTION(ml_loglike_null_f32, "ml_loglike_null_f32(s, xcov, y_rot, log10_lbd)",
                "Evaluate the null model's maximum log-likelihood at one log10(lambda).\n"
                "\n"
                "The covariates-only eigen-rotated mixed model (see `lmm_reml_null_f32`) at\n"
                "``lambda = 10**log10_lbd``, with the residual variance profiled out. Runs with the\n"
                "interpreter lock held.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "s : numpy.ndarray\n"
                "    Eigenvalues of the kinship matrix, shape (n,), float64, contiguous.\n"
                "xcov : numpy.ndarray\n"
                "    Rotated covariates ``U' X``, shape (n, q0), float64, any layout.\n"
                "y_rot : numpy.ndarray\n"
                "    Rotated phenotype ``U' y``, shape (n,), float64, contiguous.\n"
                "log10_lbd : float\n"
                "    log10 of the variance ratio lambda.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "float\n"
                "    The maximum log-likelihood; -1e8 on any numeric failure (lambda 0 or infinite,\n"
                "    some ``s[i] + lambda <= 0``, q0 >= n, a singular X'WX).\n"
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
                "RuntimeError\n"
                "    \"Xcov.n_rows must equal len(y_rot)\" or \"len(S) must equal len(y_rot)\".\n"
                "\n"
                "Notes\n"
                "-----\n"
                "``LL = n/2 (ln n - 1 - ln 2 pi) - (n ln R + sum ln(s + lambda)) / 2`` with R the\n"
                "weighted residual sum of squares of the generalised least-squares fit (ridge 1e-6 on\n"
                "X'WX), as in GEMMA's null model.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(1)\n"
                ">>> z = rng.integers(0, 3, size=(30, 50)).astype(float)\n"
                ">>> z -= z.mean(axis=0)\n"
                ">>> s, u = np.linalg.eigh(z @ z.T / 50)\n"
                ">>> xcov, y_rot = u.T @ np.ones((30, 1)), u.T @ rng.normal(size=30)\n"
                ">>> lbd, ml, reml = veskar.lmm_reml_null_f32(s, xcov, y_rot, -5.0, 5.0)\n"
                ">>> bool(np.isclose(veskar.ml_loglike_null_f32(s, xcov, y_rot, np.log10(lbd)), ml))\n"
                "True\n"
                ">>> veskar.ml_loglike_null_f32(s, xcov, y_rot, 400.0)  # lambda overflows\n"
                "-100000000.0") {
  ModelArgs in(args);
  const double x0 = args.f64("log10_lbd");
  in.check();
  const RowMajor<const double> x(in.xcov);
  return own(PyFloat_FromDouble(lmm::ml_loglike_rotated(in.model(x), lmm::MarkerColumn{}, x0))).release();
}

namespace {

// The per-marker REML scans share everything but their marker arrays.
PyObject* reml_chunk(Args& args, bool from_snp) {
  ModelArgs in(args);
  lmm::RemlSearch search;
  search.low = args.f64("low");
  search.high = args.f64("high");
  ChunkArgs chunk(args, from_snp);
  search.max_iter = args.u64("max_iter", 50);
  search.tol = args.f64("tol", 1e-2);
  const std::uint64_t threads = args.u64("threads", 0);
  const std::optional<double> nullml = args.opt_f64("nullml");
  const std::uint64_t rotate_block_rows = from_snp ? args.u64("rotate_block_rows", 256) : 1;

  in.check();
  chunk.check(in.n, "(m_chunk, n)");
  if (search.low >= search.high) runtime_error("low must be < high");
  const RowMajor<const double> x(in.xcov);
  const lmm::MarkerSource markers = chunk.source();
  Ref out = new_zeros<double>({markers.rows.rows, nullml ? 4u : 3u});
  std::optional<Pool> pool(std::in_place, PoolPolicy::per_call_from_threads(threads));
  const auto model = in.model(x);
  double* dst = array_data<double>(out);
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] {
    lmm::reml_chunk_scan(model, search, nullml, markers, *pool, static_cast<std::size_t>(rotate_block_rows), dst,
                         hooks);
    pool.reset();  // the call's own pool ends with the call
  });
  return out.release();
}

PyObject* assoc_chunk(Args& args, bool from_snp) {
  ModelArgs in(args);
  const double log10_lbd = args.f64("log10_lbd");
  ChunkArgs chunk(args, from_snp);
  const std::uint64_t threads = args.u64("threads", 0);
  const std::optional<double> nullml = args.opt_f64("nullml");
  const std::uint64_t rotate_block_rows = from_snp ? args.u64("rotate_block_rows", 512) : 1;

  in.check();
  chunk.check(in.n, "(m, n)");
  const std::size_t q0 = in.xcov.shape(1);
  if (!(q0 + 1 < in.n)) runtime_error("n must be > p_cov+1");
  if (!lmm::usable_log10_lambda(log10_lbd)) runtime_error("invalid log10_lbd");
  Ref out = new_zeros<double>({chunk.markers(), nullml ? 4u : 3u});
  require_c_order(in.xcov);
  const lmm::MarkerSource markers = chunk.source();
  const lmm::RotatedModel model{in.s_data, in.xcov.data(), in.y_data, in.n, q0};
  const lmm::FixedLambdaNull null = lmm::fixed_lambda_null(model, log10_lbd);
  const Pool pool(PoolPolicy::from_threads(threads));
  double* dst = array_data<double>(out);
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] {
    lmm::wald_chunk_scan(model, null, nullml, markers, pool, static_cast<std::size_t>(rotate_block_rows), dst, hooks);
  });
  return out.release();
}

}  // namespace

VESKAR_FUNCTION(lmm_reml_chunk_f32,
                "lmm_reml_chunk_f32(s, xcov, y_rot, low, high, g_rot_chunk, max_iter=50, tol=1e-2, threads=0, "
                "nullml=None)",
                "Per-marker REML scan of a chunk of rotated markers.\n"
                "\n"
                "For each marker (a row of `g_rot_chunk`, already rotated by U') lambda is searched\n"
                "again by REML with the marker in the model; the marker is then tested at its own\n"
                "lambda by a Wald test and, when `nullml` is given, by a likelihood-ratio test against\n"
                "the null model. Rows run in parallel without the interpreter lock.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "s : numpy.ndarray\n"
                "    Eigenvalues of the kinship matrix, shape (n,), float64, contiguous.\n"
                "xcov : numpy.ndarray\n"
                "    Rotated covariates ``U' X``, shape (n, q0), float64, any layout.\n"
                "y_rot : numpy.ndarray\n"
                "    Rotated phenotype ``U' y``, shape (n,), float64, contiguous.\n"
                "low, high : float\n"
                "    The search interval of log10(lambda); `low` must be below `high`.\n"
                "g_rot_chunk : numpy.ndarray\n"
                "    Rotated markers ``U' g``, shape (m, n), float32, one marker per row, any layout.\n"
                "max_iter : int, default 50\n"
                "    Most iterations of each marker's search; 0 fits every marker at the midpoint.\n"
                "tol : float, default 1e-2\n"
                "    Relative tolerance of each search on log10(lambda).\n"
                "threads : int, default 0\n"
                "    0 runs on the module's global pool; k > 0 on a pool of k workers (at most one per\n"
                "    processor) built for this call. The result does not depend on it.\n"
                "nullml : float, optional\n"
                "    The null model's maximum log-likelihood (the `ml` of `lmm_reml_null_f32`); given,\n"
                "    it adds the likelihood-ratio column. None: no likelihood-ratio test.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (m, 3), or (m, 4) with `nullml`, float64; row r is marker r. Column 0: the\n"
                "    marker's effect; 1: its standard error; 2: the Wald p-value\n"
                "    ``erfc(|beta / se| / sqrt 2)``; 3: the likelihood-ratio p-value (chi-square, one\n"
                "    degree of freedom, of ``2 (ml1 - nullml)`` with ml1 the marker model's maximum\n"
                "    log-likelihood at the marker's lambda). P-values lie in [2.2e-308, 1]; an\n"
                "    undefined test gives 1, a failed fit NaN effect and standard error.\n"
                "\n"
                "Raises\n"
                "------\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the call.\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions (a strided 1-D input is\n"
                "    read as its contiguous copy).\n"
                "ValueError\n"
                "    NaN or an infinity in the phenotype or covariates, naming the argument and place\n"
                "    (\"y must be finite: y[3] is nan ...\"), and an argument of the wrong shape, naming\n"
                "    it with the shape given and the one expected before the older text below; both are\n"
                "    RuntimeErrors too.\n"
                "OverflowError\n"
                "    A negative `max_iter` or `threads`.\n"
                "RuntimeError\n"
                "    \"Xcov.n_rows must equal len(y_rot)\", \"len(S) must equal len(y_rot)\",\n"
                "    \"g_rot_chunk must be (m_chunk, n)\", \"low must be < high\", or a thread pool that\n"
                "    cannot be built.\n"
                "\n"
                "See Also\n"
                "--------\n"
                "lmm_reml_chunk_from_snp_f32 : The same scan on raw markers, rotated in the call.\n"
                "lmm_assoc_chunk_f32 : The faster scan at one fixed lambda.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The per-marker REML fit of GEMMA's ``-lmm`` (Zhou & Stephens 2012) on the\n"
                "eigen-rotated model, with a ridge of 1e-6 on X'WX; the likelihood-ratio test\n"
                "evaluates the marker model's ML likelihood at its REML lambda.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(1)\n"
                ">>> z = rng.integers(0, 3, size=(30, 50)).astype(float)\n"
                ">>> z -= z.mean(axis=0)\n"
                ">>> s, u = np.linalg.eigh(z @ z.T / 50)\n"
                ">>> xcov, y_rot = u.T @ np.ones((30, 1)), u.T @ rng.normal(size=30)\n"
                ">>> lbd, ml, reml = veskar.lmm_reml_null_f32(s, xcov, y_rot, -5.0, 5.0)\n"
                ">>> snp = rng.integers(0, 3, size=(4, 30)).astype(np.float32)\n"
                ">>> g_rot = (snp @ u).astype(np.float32)  # each row is u.T @ marker\n"
                ">>> out = veskar.lmm_reml_chunk_f32(s, xcov, y_rot, -5.0, 5.0, g_rot, nullml=ml)\n"
                ">>> out.shape\n"
                "(4, 4)\n"
                ">>> np.round(out[:, 0], 3)\n"
                "array([ 0.363, -0.056, -0.03 , -0.282])\n"
                ">>> bool(((out[:, 2:] > 0) & (out[:, 2:] <= 1)).all())\n"
                "True") {
  return reml_chunk(args, false);
}

VESKAR_FUNCTION(lmm_reml_chunk_from_snp_f32,
                "lmm_reml_chunk_from_snp_f32(s, xcov, y_rot, low, high, snp_chunk, u_t, max_iter=50, tol=1e-2, "
                "threads=0, nullml=None, rotate_block_rows=256)",
                "Per-marker REML scan of a chunk of raw markers, rotated in the call.\n"
                "\n"
                "The scan of `lmm_reml_chunk_f32` on raw marker rows: the markers are rotated by `u_t`\n"
                "in blocks of `rotate_block_rows` rows (float32 matrix products) and each block is\n"
                "scanned before the next is rotated, so the extra memory is one block. Runs without\n"
                "the interpreter lock.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "s : numpy.ndarray\n"
                "    Eigenvalues of the kinship matrix, shape (n,), float64, contiguous.\n"
                "xcov : numpy.ndarray\n"
                "    Rotated covariates ``U' X``, shape (n, q0), float64, any layout.\n"
                "y_rot : numpy.ndarray\n"
                "    Rotated phenotype ``U' y``, shape (n,), float64, contiguous.\n"
                "low, high : float\n"
                "    The search interval of log10(lambda); `low` must be below `high`.\n"
                "snp_chunk : numpy.ndarray\n"
                "    Raw markers (for example dosages), shape (m, n), float32, one marker per row, any\n"
                "    layout.\n"
                "u_t : numpy.ndarray\n"
                "    The transposed eigenvectors U', shape (n, n), float32, any layout: the rotated\n"
                "    marker is ``u_t @ marker``.\n"
                "max_iter : int, default 50\n"
                "    Most iterations of each marker's search; 0 fits every marker at the midpoint.\n"
                "tol : float, default 1e-2\n"
                "    Relative tolerance of each search on log10(lambda).\n"
                "threads : int, default 0\n"
                "    0 runs on the module's global pool; k > 0 on a pool of k workers (at most one per\n"
                "    processor) built for this call. The result does not depend on it.\n"
                "nullml : float, optional\n"
                "    The null model's maximum log-likelihood; given, it adds the likelihood-ratio\n"
                "    column. None: no likelihood-ratio test.\n"
                "rotate_block_rows : int, default 256\n"
                "    Markers rotated at a time (0 is taken as 1).\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (m, 3), or (m, 4) with `nullml`, float64, the layout of\n"
                "    `lmm_reml_chunk_f32`: effect, standard error, Wald p-value, likelihood-ratio\n"
                "    p-value.\n"
                "\n"
                "Raises\n"
                "------\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the call.\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions (a strided 1-D input is\n"
                "    read as its contiguous copy).\n"
                "ValueError\n"
                "    NaN or an infinity in the phenotype or covariates, naming the argument and place\n"
                "    (\"y must be finite: y[3] is nan ...\"), and an argument of the wrong shape, naming\n"
                "    it with the shape given and the one expected before the older text below; both are\n"
                "    RuntimeErrors too.\n"
                "OverflowError\n"
                "    A negative `max_iter`, `threads` or `rotate_block_rows`.\n"
                "RuntimeError\n"
                "    \"Xcov.n_rows must equal len(y_rot)\", \"len(S) must equal len(y_rot)\", \"snp_chunk\n"
                "    must be (m_chunk, n)\", \"u_t must be (n, n) and row-major U^T\", \"low must be <\n"
                "    high\", or a thread pool that cannot be built.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The per-marker REML model of GEMMA's ``-lmm`` (Zhou & Stephens 2012); with `u_t`\n"
                "the identity it gives the rows of `lmm_reml_chunk_f32` on the same markers.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(1)\n"
                ">>> z = rng.integers(0, 3, size=(30, 50)).astype(float)\n"
                ">>> z -= z.mean(axis=0)\n"
                ">>> s, u = np.linalg.eigh(z @ z.T / 50)\n"
                ">>> xcov, y_rot = u.T @ np.ones((30, 1)), u.T @ rng.normal(size=30)\n"
                ">>> snp = rng.integers(0, 3, size=(4, 30)).astype(np.float32)\n"
                ">>> u_t = u.T.astype(np.float32)\n"
                ">>> out = veskar.lmm_reml_chunk_from_snp_f32(s, xcov, y_rot, -5.0, 5.0, snp, u_t)\n"
                ">>> out.shape\n"
                "(4, 3)\n"
                ">>> g_rot = (snp @ u).astype(np.float32)\n"
                ">>> rotated = veskar.lmm_reml_chunk_f32(s, xcov, y_rot, -5.0, 5.0, g_rot)\n"
                ">>> bool(np.allclose(out, rotated, atol=1e-5))\n"
                "True") {
  return reml_chunk(args, true);
}

VESKAR_FUNCTION(lmm_assoc_chunk_f32,
                "lmm_assoc_chunk_f32(s, xcov, y_rot, log10_lbd, g_rot_chunk, threads=0, nullml=None)",
                "Wald (and likelihood-ratio) test of rotated markers at one fixed lambda.\n"
                "\n"
                "The fast mixed-model scan: lambda is fixed for the chunk (usually the null model's,\n"
                "from `lmm_reml_null_f32`), so the weights, the covariates' factor and the null fit\n"
                "are computed once and each marker costs one pass over the samples. Rows run in\n"
                "parallel without the interpreter lock.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "s : numpy.ndarray\n"
                "    Eigenvalues of the kinship matrix, shape (n,), float64, contiguous.\n"
                "xcov : numpy.ndarray\n"
                "    Rotated covariates ``U' X``, shape (n, q0), float64, C-contiguous.\n"
                "y_rot : numpy.ndarray\n"
                "    Rotated phenotype ``U' y``, shape (n,), float64, contiguous.\n"
                "log10_lbd : float\n"
                "    log10 of the variance ratio lambda used for every marker.\n"
                "g_rot_chunk : numpy.ndarray\n"
                "    Rotated markers ``U' g``, shape (m, n), float32, one marker per row, any layout.\n"
                "threads : int, default 0\n"
                "    0 runs on the module's global pool; k > 0 on a pool of k workers (at most one per\n"
                "    processor) kept for the calling thread. The result does not depend on it.\n"
                "nullml : float, optional\n"
                "    The null model's maximum log-likelihood; given, it adds the likelihood-ratio\n"
                "    column. None: no likelihood-ratio test.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (m, 3), or (m, 4) with `nullml`, float64; row r is marker r. Column 0: the\n"
                "    marker's effect; 1: its standard error; 2: the Wald p-value\n"
                "    ``erfc(|beta / se| / sqrt 2)``; 3: the likelihood-ratio p-value of\n"
                "    ``2 (ml1 - nullml)`` (ml1 at the same lambda). A marker without variation beyond\n"
                "    the covariates gets NaN in columns 0 to 2 (and 1 in column 3); other undefined\n"
                "    tests give p = 1.\n"
                "\n"
                "Raises\n"
                "------\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the call.\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions (a strided 1-D input is\n"
                "    read as its contiguous copy).\n"
                "ValueError\n"
                "    NaN or an infinity in the phenotype or covariates, naming the argument and place\n"
                "    (\"y must be finite: y[3] is nan ...\"), and an argument of the wrong shape, naming\n"
                "    it with the shape given and the one expected before the older text below; both are\n"
                "    RuntimeErrors too.\n"
                "OverflowError\n"
                "    A negative `threads`.\n"
                "RuntimeError\n"
                "    \"Xcov.n_rows must equal len(y_rot)\", \"len(S) must equal len(y_rot)\",\n"
                "    \"g_rot_chunk must be (m, n)\", \"n must be > p_cov+1\", \"invalid log10_lbd\" (lambda\n"
                "    0, infinite or NaN), \"xcov must be contiguous (C-order)\", \"non-positive\n"
                "    s[i]+lbd\", \"X'WX not SPD\", \"df <= 0\", or a thread pool that cannot be built.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The variance-component-at-null approach of EMMAX and P3D (Kang et al. 2010; Zhang et\n"
                "al. 2010) on GEMMA's eigen-rotated model: a Schur-complement generalised\n"
                "least-squares fit per marker against the null model's residual. The marker model's\n"
                "residual sum is the null model's, summed as the null likelihood sums it, less the\n"
                "marker's reduction, so the likelihood ratio does not move with the phenotype's mean\n"
                "or the covariates' scale; the ridge of 1e-6 on X'WX is corrected to first order.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(1)\n"
                ">>> z = rng.integers(0, 3, size=(30, 50)).astype(float)\n"
                ">>> z -= z.mean(axis=0)\n"
                ">>> s, u = np.linalg.eigh(z @ z.T / 50)\n"
                ">>> xcov, y_rot = u.T @ np.ones((30, 1)), u.T @ rng.normal(size=30)\n"
                ">>> lbd, ml, reml = veskar.lmm_reml_null_f32(s, xcov, y_rot, -5.0, 5.0)\n"
                ">>> snp = rng.integers(0, 3, size=(4, 30)).astype(np.float32)\n"
                ">>> g_rot = (snp @ u).astype(np.float32)\n"
                ">>> out = veskar.lmm_assoc_chunk_f32(s, xcov, y_rot, np.log10(lbd), g_rot, nullml=ml)\n"
                ">>> out.shape\n"
                "(4, 4)\n"
                ">>> np.round(out[:, 0], 3)\n"
                "array([ 0.358, -0.054, -0.029, -0.275])") {
  return assoc_chunk(args, false);
}

VESKAR_FUNCTION(lmm_assoc_chunk_from_snp_f32,
                "lmm_assoc_chunk_from_snp_f32(s, xcov, y_rot, log10_lbd, snp_chunk, u_t, threads=0, nullml=None, "
                "rotate_block_rows=512)",
                "Fixed-lambda Wald scan of raw markers, rotated in the call.\n"
                "\n"
                "The scan of `lmm_assoc_chunk_f32` on raw marker rows: they are rotated by `u_t` in\n"
                "blocks of `rotate_block_rows` rows (float32 matrix products), each block tested\n"
                "before the next is rotated. Runs without the interpreter lock.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "s : numpy.ndarray\n"
                "    Eigenvalues of the kinship matrix, shape (n,), float64, contiguous.\n"
                "xcov : numpy.ndarray\n"
                "    Rotated covariates ``U' X``, shape (n, q0), float64, C-contiguous.\n"
                "y_rot : numpy.ndarray\n"
                "    Rotated phenotype ``U' y``, shape (n,), float64, contiguous.\n"
                "log10_lbd : float\n"
                "    log10 of the variance ratio lambda used for every marker.\n"
                "snp_chunk : numpy.ndarray\n"
                "    Raw markers, shape (m, n), float32, one marker per row, any layout.\n"
                "u_t : numpy.ndarray\n"
                "    The transposed eigenvectors U', shape (n, n), float32, any layout.\n"
                "threads : int, default 0\n"
                "    0 runs on the module's global pool; k > 0 on a pool of k workers (at most one per\n"
                "    processor) kept for the calling thread. The result does not depend on it.\n"
                "nullml : float, optional\n"
                "    The null model's maximum log-likelihood; given, it adds the likelihood-ratio\n"
                "    column. None: no likelihood-ratio test.\n"
                "rotate_block_rows : int, default 512\n"
                "    Markers rotated at a time (0 is taken as 1).\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (m, 3), or (m, 4) with `nullml`, float64, the layout of\n"
                "    `lmm_assoc_chunk_f32`: effect, standard error, Wald p-value, likelihood-ratio\n"
                "    p-value.\n"
                "\n"
                "Raises\n"
                "------\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the call.\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions (a strided 1-D input is\n"
                "    read as its contiguous copy).\n"
                "ValueError\n"
                "    NaN or an infinity in the phenotype or covariates, naming the argument and place\n"
                "    (\"y must be finite: y[3] is nan ...\"), and an argument of the wrong shape, naming\n"
                "    it with the shape given and the one expected before the older text below; both are\n"
                "    RuntimeErrors too.\n"
                "OverflowError\n"
                "    A negative `threads` or `rotate_block_rows`.\n"
                "RuntimeError\n"
                "    \"Xcov.n_rows must equal len(y_rot)\", \"len(S) must equal len(y_rot)\", \"snp_chunk\n"
                "    must be (m, n)\", \"u_t must be (n, n) and row-major U^T\", \"n must be > p_cov+1\",\n"
                "    \"invalid log10_lbd\", \"xcov must be contiguous (C-order)\", \"non-positive\n"
                "    s[i]+lbd\", \"X'WX not SPD\", \"df <= 0\", or a thread pool that cannot be built.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The EMMAX/P3D fixed-lambda test of `lmm_assoc_chunk_f32`; with `u_t` the identity it\n"
                "gives that function's rows on the same markers.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(1)\n"
                ">>> z = rng.integers(0, 3, size=(30, 50)).astype(float)\n"
                ">>> z -= z.mean(axis=0)\n"
                ">>> s, u = np.linalg.eigh(z @ z.T / 50)\n"
                ">>> xcov, y_rot = u.T @ np.ones((30, 1)), u.T @ rng.normal(size=30)\n"
                ">>> snp = rng.integers(0, 3, size=(4, 30)).astype(np.float32)\n"
                ">>> u_t = u.T.astype(np.float32)\n"
                ">>> out = veskar.lmm_assoc_chunk_from_snp_f32(s, xcov, y_rot, 1.0, snp, u_t)\n"
                ">>> out.shape\n"
                "(4, 3)\n"
                ">>> g_rot = (snp @ u).astype(np.float32)\n"
                ">>> rotated = veskar.lmm_assoc_chunk_f32(s, xcov, y_rot, 1.0, g_rot)\n"
                ">>> bool(np.allclose(out, rotated, atol=1e-5))\n"
                "True") {
  return assoc_chunk(args, true);
}

}  // namespace veskar::py
