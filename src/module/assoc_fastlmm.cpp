// Low-rank (FaST-LMM) mixed-model scans: the fixed-ratio test of projected chunks, the whole
// scan of packed rows with its null search, and the REML null fit and per-marker REML scan.
// Checks run in a fixed order before the output exists; the numeric work runs without the
// interpreter lock.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "common/call_context.hpp"
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "module/packed_args.hpp"
#include "stats/lmm/lowrank_model.hpp"
#include "stats/lmm/lowrank_packed.hpp"
#include "stats/lmm/lowrank_reml.hpp"
#include "stats/lmm/lowrank_scan.hpp"
#include "stats/lmm/rotated_model.hpp"

namespace veskar::py {
namespace {

// More eigenpairs than samples cannot come from a kinship of those samples, and would make
// the complement's rank n − k negative.
void check_rank(std::size_t k, std::size_t n) {
  if (k > n)
    runtime_error("len(s) must not exceed the number of samples: k=" + std::to_string(k) + ", n=" + std::to_string(n));
}

// A failed null fit's value (-1e8, -1e100, NaN) would make every likelihood-ratio test look
// significant or undefined: refused rather than tested against.
void check_nullml(const std::optional<double>& nullml) {
  if (nullml && !lmm::usable_null_loglike(*nullml))
    runtime_error("nullml must be a finite null log-likelihood, not the failure value of a null fit");
}

}  // namespace

VESKAR_FUNCTION(fastlmm_assoc_chunk_f32,
                "fastlmm_assoc_chunk_f32(s, u1tx, u2tx, u1ty, u2ty, log10_lbd, u1tsnp_chunk, u2tsnp_chunk, threads=0, "
                "nullml=None)",
                "Test projected markers under the low-rank mixed model at one fixed lambda.\n"
                "\n"
                "The null model's weights and cross-products are computed once at\n"
                "``lambda = 10**log10_lbd``; each marker, given by its U1 part and its complement\n"
                "part, is then tested by a bordered generalised least-squares fit (Wald test, and a\n"
                "likelihood-ratio test when `nullml` is given). There is no search, no recoding and no\n"
                "nugget. Markers run in parallel without the interpreter lock.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "s : numpy.ndarray\n"
                "    The k eigenvalues, shape (k,), float64, contiguous.\n"
                "u1tx : numpy.ndarray\n"
                "    Covariates projected on U1, ``U1' X``, shape (k, p), float64, C-contiguous; p may\n"
                "    be 0.\n"
                "u2tx : numpy.ndarray\n"
                "    Complement part of the covariates, ``X - U1 U1' X``, shape (n, p), float64,\n"
                "    C-contiguous.\n"
                "u1ty : numpy.ndarray\n"
                "    Phenotype projected on U1, shape (k,), float64, contiguous.\n"
                "u2ty : numpy.ndarray\n"
                "    Complement part of the phenotype, shape (n,), float64, contiguous.\n"
                "log10_lbd : float\n"
                "    log10 of the variance ratio lambda used for every marker.\n"
                "u1tsnp_chunk : numpy.ndarray\n"
                "    Each marker's U1 part ``U1' g``, shape (m, k), float32, C-contiguous.\n"
                "u2tsnp_chunk : numpy.ndarray\n"
                "    Each marker's complement part ``g - U1 U1' g``, shape (m, n), float32,\n"
                "    C-contiguous.\n"
                "threads : int, default 0\n"
                "    0 runs on the module's global pool; k > 0 on a pool of k workers (at most one per\n"
                "    processor) kept for the calling thread. The result does not depend on it.\n"
                "nullml : float, optional\n"
                "    The reference maximum log-likelihood of the likelihood-ratio test; given, it adds\n"
                "    the fourth column. None: no likelihood-ratio test.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (m, 3), or (m, 4) with `nullml`, float64; row r is marker r. Column 0: the\n"
                "    marker's effect; 1: its standard error; 2: the Wald p-value\n"
                "    ``erfc(|beta / se| / sqrt 2)``; 3: the likelihood-ratio p-value of\n"
                "    ``2 (ml1 - nullml)``, ml1 at the same lambda. A failed fit gives NaN standard\n"
                "    error and Wald p-value (NaN effect too when the system is singular), and 1 in\n"
                "    column 3.\n"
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
                "    \"empty s\", \"u1tx rows must equal len(s)\", \"u1ty len must equal len(s)\",\n"
                "    \"u1tx/u2tx must have same column count\", \"u2ty len must equal u2tx rows\",\n"
                "    \"u1tsnp_chunk must be (m, k)\", \"u2tsnp_chunk must be (m, n)\", \"u1tsnp_chunk and\n"
                "    u2tsnp_chunk must have same row count\", \"n must be > p+1\", \"<name> must be\n"
                "    contiguous (C-order)\" for the four 2-D arrays, \"invalid log10_lbd\", \"non-positive\n"
                "    s[i]+lbd\", \"len(s) must not exceed the number of samples: k=..., n=...\", \"nullml\n"
                "    must be a finite null log-likelihood, not the failure value of a null fit\", or a\n"
                "    thread pool that cannot be built.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The fixed-ratio test of FaST-LMM (Lippert et al. 2011) on a low-rank kinship, with a\n"
                "ridge of 1e-6 on the bordered system.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(2)\n"
                ">>> geno = rng.integers(0, 3, size=(6, 24))\n"
                ">>> z = geno.T - geno.mean(axis=1)\n"
                ">>> s_all, u_all = np.linalg.eigh(z @ z.T / 6)\n"
                ">>> s, u1 = s_all[-4:], u_all[:, -4:]\n"
                ">>> y, x = rng.normal(size=24), np.ones((24, 1))\n"
                ">>> u1tx, u1ty = u1.T @ x, u1.T @ y\n"
                ">>> u2tx, u2ty = x - u1 @ u1tx, y - u1 @ u1ty\n"
                ">>> delta, ml, reml = veskar.fastlmm_reml_null_f32(s, u1tx, u2tx, u1ty, u2ty, -5.0, 5.0)\n"
                ">>> g = geno.astype(np.float32)\n"
                ">>> g1 = (g @ u1).astype(np.float32)\n"
                ">>> g2 = (g - g1 @ u1.T).astype(np.float32)\n"
                ">>> out = veskar.fastlmm_assoc_chunk_f32(s, u1tx, u2tx, u1ty, u2ty, np.log10(delta),\n"
                "...                                      g1, g2, nullml=ml)\n"
                ">>> out.shape\n"
                "(6, 4)\n"
                ">>> np.round(out[:, 0], 3)\n"
                "array([ 0.114, -0.186,  0.384, -0.156,  0.125, -0.161])") {
  auto s = args.array<const double, 1>("s");
  auto u1tx = args.array<const double, 2>("u1tx");
  auto u2tx = args.array<const double, 2>("u2tx");
  auto u1ty = args.array<const double, 1>("u1ty");
  auto u2ty = args.array<const double, 1>("u2ty");
  const double log10_lbd = args.f64("log10_lbd");
  auto g1 = args.array<const float, 2>("u1tsnp_chunk");
  auto g2 = args.array<const float, 2>("u2tsnp_chunk");
  const std::uint64_t threads = args.u64("threads", 0);
  const std::optional<double> nullml = args.opt_f64("nullml");

  const double* sd = contiguous_data(s);
  const double* u1tyd = contiguous_data(u1ty);
  const double* u2tyd = contiguous_data(u2ty);
  const std::size_t k = s.shape(0), n = u2ty.shape(0), p = u1tx.shape(1), m = g1.shape(0);
  if (k == 0) runtime_error("empty s");
  require_extent(u1tx, 0, k, "u1tx rows must equal len(s)");
  require_extent(u1ty, 0, k, "u1ty len must equal len(s)");
  require_extent(u2tx, 1, p, "u1tx/u2tx must have same column count");
  require_extent(u2tx, 0, n, "u2ty len must equal u2tx rows");
  require_extent(g1, 1, k, "u1tsnp_chunk must be (m, k)");
  require_extent(g2, 1, n, "u2tsnp_chunk must be (m, n)");
  require_extent(g2, 0, m, "u1tsnp_chunk and u2tsnp_chunk must have same row count");
  if (n <= p + 1) runtime_error("n must be > p+1");
  require_finite(u1ty);
  require_finite(u2ty);
  require_finite(u1tx);
  require_finite(u2tx);
  require_c_order(u1tx);
  require_c_order(u2tx);
  require_c_order(g1);
  require_c_order(g2);
  const double lambda = ::exp10(log10_lbd);
  if (!lmm::usable_lambda(lambda)) runtime_error("invalid log10_lbd");

  const auto model = lmm::make_lowrank_null_model(sd, RowMajorView<double>{u1tx.data(), k, p},
                                                  RowMajorView<double>{u2tx.data(), n, p}, u1tyd, u2tyd);
  const lmm::FastLmmNullFit fit = lmm::fastlmm_fixed_lambda(model, lambda);
  check_rank(k, n);
  check_nullml(nullml);
  lmm::FastLmmSettings st;
  st.inv_delta = 1.0 / lambda;
  st.df = static_cast<double>(n) - static_cast<double>(p) - 1.0;
  st.n = static_cast<double>(n);
  st.c_n = lmm::profile_constant(st.n);
  st.logdet_v = fit.logdet_v;
  st.l0 = nullml;

  Ref out = new_zeros<double>({m, nullml ? 4u : 3u});
  const Pool pool(PoolPolicy::from_threads(threads));
  double* dst = array_data<double>(out);
  const RowMajorView<float> g1_rows{g1.data(), m, k}, g2_rows{g2.data(), m, n};
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] { lmm::fastlmm_chunk_scan(model, fit, st, g1_rows, g2_rows, pool, dst, hooks); });
  return out.release();
}

VESKAR_FUNCTION(
    fastlmm_assoc_packed_f32,
    "fastlmm_assoc_packed_f32(packed, n_samples, row_flip, row_maf, u, s, y, x=None, sample_indices=None, low=..., "
    "high=5.0, max_iter=50, tol=1e-2, tau=0.0, threads=0, model=\"add\", progress_callback=None, progress_every=0)",
    "Low-rank mixed-model scan of packed 2-bit PLINK rows (low defaults to -5.0).\n"
    "\n"
    "From the phenotype, optional covariates and the eigenvectors of the kinship matrix,\n"
    "builds the low-rank model for the selected samples, finds the null model's variance\n"
    "ratio by a REML search of log10(lambda), then tests every packed row at that ratio:\n"
    "each marker is decoded (flip, mean fill of missing calls), recoded by `model`,\n"
    "centred, projected on U1 and on its complement, and tested by a Wald and a\n"
    "likelihood-ratio test. The null search holds the interpreter lock; the markers run in\n"
    "blocks without it, with a Ctrl+C check and a progress report after each block.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "packed : numpy.ndarray\n"
    "    Packed genotypes, shape (m, (n_samples + 3) // 4), uint8 (layout of\n"
    "    `bed_packed_row_flip_mask`); any memory layout.\n"
    "n_samples : int\n"
    "    Samples in each packed row; must be > 0.\n"
    "row_flip : numpy.ndarray\n"
    "    Shape (m,), bool, contiguous: whether row r counts the first allele.\n"
    "row_maf : numpy.ndarray\n"
    "    Shape (m,), float32, contiguous: frequency of the counted allele, for the fill of\n"
    "    missing calls.\n"
    "u : numpy.ndarray\n"
    "    Eigenvectors of the kinship of the samples scanned, shape (n_samples, c),\n"
    "    float32, C-contiguous, one row per sample. The rows at the selected samples are\n"
    "    used as they are (rows of unselected samples are ignored), with the first\n"
    "    ``k = min(len(y) - 1, c)`` columns.\n"
    "s : numpy.ndarray\n"
    "    Their eigenvalues, shape (c,), float32, contiguous.\n"
    "y : numpy.ndarray\n"
    "    Phenotype of the selected samples in selection order, shape (n,), float64,\n"
    "    contiguous.\n"
    "x : numpy.ndarray, optional\n"
    "    Covariates, shape (n, q), float64, C-contiguous. An intercept column is always\n"
    "    added in front; None means the intercept alone.\n"
    "sample_indices : numpy.ndarray, optional\n"
    "    Samples used, shape (n,), int64, contiguous, each in [0, n_samples), in the order\n"
    "    of `y`. None uses every sample in order (then n must equal n_samples).\n"
    "low, high : float, default -5.0 and 5.0\n"
    "    The search interval of log10(lambda); `low` must be below `high`.\n"
    "max_iter : int, default 50\n"
    "    Most evaluations of the search after the first, at the midpoint.\n"
    "tol : float, default 1e-2\n"
    "    Relative tolerance of the search; must be positive and finite.\n"
    "tau : float, default 0.0\n"
    "    Nugget added to lambda in every weight (delta = lambda + tau); finite, >= 0.\n"
    "threads : int, default 0\n"
    "    0 runs the markers on the module's global pool; k > 0 on a pool of k workers (at\n"
    "    most 1024) kept for the calling thread. The result does not depend on it.\n"
    "model : str, default \"add\"\n"
    "    Genetic model, any letter case: \"add\" the dosage; \"dom\" 1 if the dosage is > 0;\n"
    "    \"rec\" 1 if it is 2; \"het\" 1 if it is 1 (within 1e-6), else 0.\n"
    "progress_callback : callable, optional\n"
    "    Called as ``progress_callback(done, total)`` after every block with the markers\n"
    "    finished so far and m; its return value is ignored.\n"
    "progress_every : int, default 0\n"
    "    Markers per block; 0 means one block of all markers.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "lambda : float\n"
    "    ``10**x`` at the null optimum x (without `tau`).\n"
    "ml_loglik : float\n"
    "    The null model's maximum log-likelihood at x.\n"
    "reml_loglik : float\n"
    "    The null model's restricted log-likelihood at x.\n"
    "out : numpy.ndarray\n"
    "    Shape (m, 4), float64; row r is packed row r: the marker's effect, its standard\n"
    "    error, the Wald p-value ``erfc(|beta / se| / sqrt 2)`` and the likelihood-ratio\n"
    "    p-value against `ml_loglik` (one degree of freedom). A failed fit gives NaN\n"
    "    standard error and Wald p-value (NaN effect too when the system is singular) and\n"
    "    a likelihood-ratio p-value of 1.\n"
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
    "    A negative `n_samples`, `max_iter`, `threads` or `progress_every`.\n"
    "RuntimeError\n"
    "    \"low must be < high\", \"tol must be positive and finite\", \"tau must be finite and\n"
    "    >= 0\", \"n_samples must be > 0\", \"model must be one of: add, dom, rec, het\",\n"
    "    \"packed second dimension mismatch: got ..., expected ...\", \"row_flip length\n"
    "    mismatch: got ..., expected ...\" (also `row_maf`), \"y must not be empty\",\n"
    "    \"sample_indices length mismatch: got ..., expected ...\", a bad `sample_indices`\n"
    "    entry, \"len(y)=... must equal n_samples=... when sample_indices is not provided\",\n"
    "    \"u row count mismatch: got ..., expected ...\", \"u must have at least 1\n"
    "    component\", \"s length mismatch: got ..., expected ...\", \"effective rank is 0\n"
    "    after accounting for sample size\", \"x row count mismatch: got ..., expected ...\",\n"
    "    \"n must be > p for null model: n=..., p=...\", \"n must be > p+1 for SNP tests:\n"
    "    n=..., p=...\", \"u must be contiguous (C-order)\", \"x must be contiguous\n"
    "    (C-order)\", \"failed to evaluate null model at optimum\", or a thread pool that\n"
    "    cannot be built.\n"
    "KeyboardInterrupt\n"
    "    Ctrl+C, noticed at the end of a block. An exception raised by\n"
    "    `progress_callback` ends the call the same way and propagates unchanged.\n"
    "\n"
    "Notes\n"
    "-----\n"
    "The FaST-LMM scan (Lippert et al. 2011) with a low-rank kinship: the null ratio is\n"
    "estimated once and every marker is tested at it, as in EMMAX/P3D. The rows equal\n"
    "those of `fastlmm_assoc_chunk_f32` on the same projections at the same lambda.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> rng = np.random.default_rng(2)\n"
    ">>> geno = rng.integers(0, 3, size=(6, 24))  # 6 markers, 24 samples\n"
    ">>> bits = np.stack([geno == 2, geno >= 1], axis=-1).reshape(6, -1)\n"
    ">>> packed = np.packbits(bits, axis=1, bitorder=\"little\")  # PLINK 2-bit codes\n"
    ">>> flip = np.zeros(6, dtype=bool)\n"
    ">>> maf = (geno.mean(axis=1) / 2).astype(np.float32)\n"
    ">>> z = geno.T - geno.mean(axis=1)\n"
    ">>> s_all, u_all = np.linalg.eigh(z @ z.T / 6)\n"
    ">>> u, s = u_all[:, -4:].astype(np.float32), s_all[-4:].astype(np.float32)\n"
    ">>> y = rng.normal(size=24)\n"
    ">>> calls = []\n"
    ">>> lam, ml, reml, out = veskar.fastlmm_assoc_packed_f32(\n"
    "...     packed, 24, flip, maf, u, s, y,\n"
    "...     progress_callback=lambda done, total: calls.append((done, total)),\n"
    "...     progress_every=4)\n"
    ">>> out.shape, calls\n"
    "((6, 4), [(4, 6), (6, 6)])\n"
    ">>> round(float(np.log10(lam)), 2), round(ml, 3)\n"
    "(3.12, -28.006)") {
  const PackedArgs pk(args);
  auto u = args.array<const float, 2>("u");
  auto s = args.array<const float, 1>("s");
  auto y = args.array<const double, 1>("y");
  auto x = args.opt_array<const double, 2>("x");
  auto sample_indices = args.opt_array<const std::int64_t, 1>("sample_indices");
  const double low = args.f64("low", -5.0);
  const double high = args.f64("high", 5.0);
  const std::uint64_t max_iter = args.u64("max_iter", 50);
  const double tol = args.f64("tol", 1e-2);
  const double tau = args.f64("tau", 0.0);
  const std::uint64_t threads = args.u64("threads", 0);
  const std::string model_name = args.str("model", "add");
  const Ref callback = Ref::borrowed(args.raw("progress_callback"));
  const std::uint64_t progress_every = args.u64("progress_every", 0);

  if (low >= high) runtime_error("low must be < high");
  if (!(tol > 0.0 && std::isfinite(tol))) runtime_error("tol must be positive and finite");
  if (std::isnan(tau) || std::isinf(tau) || tau < 0.0) runtime_error("tau must be finite and >= 0");
  check_n_samples(pk.n_samples);
  const lmm::GeneticModel genetic_model = lmm::parse_genetic_model(model_name);
  check_packed_width(pk.packed, pk.n_samples, WidthText::Plain);
  const std::size_t m = pk.packed.shape(0);
  const auto [flip, maf] = check_row_arrays(pk.row_flip, pk.row_maf, m, RowLengthText::Each);
  const double* yd = contiguous_data(y);
  const std::size_t n = y.shape(0);
  if (n == 0) runtime_error("y must not be empty");
  std::optional<std::vector<std::uint64_t>> samples;
  if (sample_indices) {
    // Unlike the other entries, the selection's size is checked before its values.
    contiguous_data(*sample_indices);
    check_selected_count(sample_indices->shape(0), n, CountText::Plain);
    samples = checked_indices(*sample_indices, pk.n_samples);
  } else if (n != pk.n_samples) {
    require_extent(y, 0, pk.n_samples,
                   "len(y)=" + std::to_string(n) + " must equal n_samples=" + std::to_string(pk.n_samples) +
                       " when sample_indices is not provided");
  }
  require_extent(
      u, 0, pk.n_samples,
      "u row count mismatch: got " + std::to_string(u.shape(0)) + ", expected " + std::to_string(pk.n_samples));
  const std::size_t c = u.shape(1);
  if (c == 0) runtime_error("u must have at least 1 component");
  const float* sd = contiguous_data(s);
  require_extent(s, 0, c, "s length mismatch: got " + std::to_string(s.shape(0)) + ", expected " + std::to_string(c));
  if (n <= 1) runtime_error("effective rank is 0 after accounting for sample size");
  const std::size_t q = x ? x->shape(1) : 0;
  if (x)
    require_extent(*x, 0, n,
                   "x row count mismatch: got " + std::to_string(x->shape(0)) + ", expected " + std::to_string(n));
  require_finite(y);
  if (x) require_finite(*x);
  const std::size_t p = q + 1;
  if (p >= n) runtime_error("n must be > p for null model: n=" + std::to_string(n) + ", p=" + std::to_string(p));
  if (p + 1 >= n) runtime_error("n must be > p+1 for SNP tests: n=" + std::to_string(n) + ", p=" + std::to_string(p));
  require_c_order(u);
  const RowMajor<const std::uint8_t> rows(pk.packed);
  if (x) require_c_order(*x);

  lmm::FastLmmPackedInput in;
  in.packed = row_major_view(rows);
  in.flip = flip;
  in.maf = maf;
  in.u = RowMajorView<float>{u.data(), pk.n_samples, c};
  in.s = sd;
  in.y = yd;
  in.n = n;
  if (x) in.x = RowMajorView<double>{x->data(), n, q};
  in.samples = samples ? samples->data() : nullptr;
  in.genetic_model = genetic_model;

  // The null model and its search run with the lock held.
  const lmm::FastLmmPackedModel model(in);
  const lmm::FastLmmNullFit fit = lmm::fastlmm_packed_null(model, low, high, tol, max_iter, tau);
  Ref out = new_zeros<double>({m, 4});
  const Pool pool(PoolPolicy::from_threads(threads));
  const CallHooks hooks{.interrupt = scan_interrupt_hook(), .progress = progress_hook(callback.get())};
  double* dst = array_data<double>(out);
  run_without_python_lock([&] {
    lmm::fastlmm_packed_scan(model, fit, tau, in, static_cast<std::size_t>(progress_every), pool, hooks, dst);
  });
  return own(Py_BuildValue("(dddN)", fit.lambda, fit.ll_ml, fit.ll_reml, out.release())).release();
}

namespace {

// The five model arrays of the REML functions: 1-D ones in place when contiguous (else
// copied), 2-D ones row-major; their shared checks in order.
struct RemlModelArgs {
  Array<const double, 1> s_arr;
  Array<const double, 2> u1tx_arr, u2tx_arr;
  Array<const double, 1> u1ty_arr, u2ty_arr;
  std::optional<Flat<const double>> s, u1ty, u2ty;
  std::optional<RowMajor<const double>> u1tx, u2tx;
  std::size_t k = 0, n = 0, p = 0;

  explicit RemlModelArgs(Args& args)
      : s_arr(args.array<const double, 1>("s")),
        u1tx_arr(args.array<const double, 2>("u1tx")),
        u2tx_arr(args.array<const double, 2>("u2tx")),
        u1ty_arr(args.array<const double, 1>("u1ty")),
        u2ty_arr(args.array<const double, 1>("u2ty")) {}

  void read() {
    s.emplace(s_arr);
    u1tx.emplace(u1tx_arr);
    u2tx.emplace(u2tx_arr);
    u1ty.emplace(u1ty_arr);
    u2ty.emplace(u2ty_arr);
    k = s->size();
    n = u2ty->size();
    p = u1tx->cols();
  }

  void check_model() const {
    if (k == 0) runtime_error("empty s");
    require_extent(u1tx_arr, 0, k, "u1tx rows must equal len(s)");
    require_extent(u1ty_arr, 0, k, "u1ty len must equal len(s)");
    if (p == 0) runtime_error("u1tx must have at least 1 column");
    require_extent(u2tx_arr, 1, p, "u1tx and u2tx must have same column count");
    require_extent(u2tx_arr, 0, n, "u2tx rows must equal len(u2ty)");
    require_finite(u1ty_arr);
    require_finite(u2ty_arr);
    require_finite(u1tx_arr);
    require_finite(u2tx_arr);
  }

  lmm::LowRankNullModel model() const {
    return lmm::make_lowrank_null_model(s->data(), row_major_view(*u1tx), row_major_view(*u2tx), u1ty->data(),
                                        u2ty->data());
  }
};

}  // namespace

VESKAR_FUNCTION(fastlmm_reml_null_f32,
                "fastlmm_reml_null_f32(s, u1tx, u2tx, u1ty, u2ty, low, high, max_iter=50, tol=1e-2, model=\"add\")",
                "Fit the low-rank (FaST-LMM) null model by a REML search of delta.\n"
                "\n"
                "The phenotypic covariance is ``sigma2 (U1 diag(s) U1' + delta I)``, with U1 the k\n"
                "leading eigenvectors of the kinship matrix. The caller passes the covariates and the\n"
                "phenotype split into their U1 part (``U1' X``, ``U1' y``) and their complement part\n"
                "in sample space (``X - U1 U1' X``, ``y - U1 U1' y``). Brent's method searches\n"
                "log10(delta) in [low, high] for the largest restricted log-likelihood. Runs without\n"
                "the interpreter lock.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "s : numpy.ndarray\n"
                "    The k eigenvalues, shape (k,), float64 (copied when not contiguous).\n"
                "u1tx : numpy.ndarray\n"
                "    Covariates projected on U1, ``U1' X``, shape (k, p), float64, p >= 1.\n"
                "u2tx : numpy.ndarray\n"
                "    Complement part of the covariates, ``X - U1 U1' X``, shape (n, p), float64.\n"
                "u1ty : numpy.ndarray\n"
                "    Phenotype projected on U1, ``U1' y``, shape (k,), float64.\n"
                "u2ty : numpy.ndarray\n"
                "    Complement part of the phenotype, ``y - U1 U1' y``, shape (n,), float64.\n"
                "low, high : float\n"
                "    The search interval of log10(delta); `low` must be below `high`.\n"
                "max_iter : int, default 50\n"
                "    Most evaluations of the search after the first, at the midpoint.\n"
                "tol : float, default 1e-2\n"
                "    Relative tolerance of the search on log10(delta).\n"
                "model : str, default \"add\"\n"
                "    Genetic model, \"add\", \"dom\", \"rec\" or \"het\" in any letter case; checked only\n"
                "    (the null model has no marker).\n"
                "\n"
                "Returns\n"
                "-------\n"
                "delta : float\n"
                "    ``10**x`` at the REML optimum x.\n"
                "ml_loglik : float\n"
                "    Maximum log-likelihood at x (NaN when no point could be evaluated); the\n"
                "    `nullml` of the chunk scans.\n"
                "reml_loglik : float\n"
                "    Restricted log-likelihood at x (-1e100 when no point could be evaluated).\n"
                "\n"
                "Raises\n"
                "------\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions.\n"
                "OverflowError\n"
                "    A negative `max_iter`.\n"
                "RuntimeError\n"
                "    \"low must be < high\", \"model must be one of: add, dom, rec, het\", \"empty s\",\n"
                "    \"u1tx rows must equal len(s)\", \"u1ty len must equal len(s)\", \"u1tx must have at\n"
                "    least 1 column\", \"u1tx and u2tx must have same column count\", \"u2tx rows must\n"
                "    equal len(u2ty)\", \"n must be > p\", or \"len(s) must not exceed the number of\n"
                "    samples: k=..., n=...\".\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The low-rank linear mixed model of FaST-LMM (Lippert et al. 2011) with the residual\n"
                "variance profiled out and a ridge of 1e-6 on X'V^-1 X.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(2)\n"
                ">>> geno = rng.integers(0, 3, size=(6, 24))\n"
                ">>> z = geno.T - geno.mean(axis=1)\n"
                ">>> s_all, u_all = np.linalg.eigh(z @ z.T / 6)\n"
                ">>> s, u1 = s_all[-4:], u_all[:, -4:]  # the 4 leading eigenpairs\n"
                ">>> y, x = rng.normal(size=24), np.ones((24, 1))\n"
                ">>> u1tx, u1ty = u1.T @ x, u1.T @ y\n"
                ">>> u2tx, u2ty = x - u1 @ u1tx, y - u1 @ u1ty\n"
                ">>> delta, ml, reml = veskar.fastlmm_reml_null_f32(s, u1tx, u2tx, u1ty, u2ty, -5.0, 5.0)\n"
                ">>> round(float(np.log10(delta)), 2), round(ml, 3), round(reml, 3)\n"
                "(3.12, -28.006, -28.918)") {
  RemlModelArgs in(args);
  const double low = args.f64("low");
  const double high = args.f64("high");
  const std::uint64_t max_iter = args.u64("max_iter", 50);
  const double tol = args.f64("tol", 1e-2);
  const std::string model_name = args.str("model", "add");

  if (low >= high) runtime_error("low must be < high");
  lmm::parse_genetic_model(model_name);  // checked, though the null fit has no marker
  in.read();
  in.check_model();
  if (in.n <= in.p) runtime_error("n must be > p");
  check_rank(in.k, in.n);
  const auto model = in.model();
  lmm::LowRankNullResult r{};
  run_without_python_lock([&] { r = lmm::lowrank_reml_null(model, low, high, tol, max_iter); });
  return own(Py_BuildValue("(ddd)", r.delta, r.ml, r.reml)).release();
}

VESKAR_FUNCTION(fastlmm_reml_chunk_f32,
                "fastlmm_reml_chunk_f32(s, u1tx, u2tx, u1ty, u2ty, snp_chunk, u1t, low, high, max_iter=50, tol=1e-2, "
                "threads=0, nullml=None, model=\"add\")",
                "Per-marker low-rank REML scan of a chunk of raw markers.\n"
                "\n"
                "For each marker (a row of `snp_chunk`, recoded by `model`) the marker is projected on\n"
                "U1 and on the complement, log10(delta) is searched again by REML with the marker as\n"
                "an extra fixed effect, and the marker is tested at its own delta by a Wald test and,\n"
                "when `nullml` is given, a likelihood-ratio test. Markers run in parallel without the\n"
                "interpreter lock.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "s : numpy.ndarray\n"
                "    The k eigenvalues, shape (k,), float64.\n"
                "u1tx : numpy.ndarray\n"
                "    Covariates projected on U1, ``U1' X``, shape (k, p), float64, p >= 1.\n"
                "u2tx : numpy.ndarray\n"
                "    Complement part of the covariates, ``X - U1 U1' X``, shape (n, p), float64.\n"
                "u1ty : numpy.ndarray\n"
                "    Phenotype projected on U1, ``U1' y``, shape (k,), float64.\n"
                "u2ty : numpy.ndarray\n"
                "    Complement part of the phenotype, ``y - U1 U1' y``, shape (n,), float64.\n"
                "snp_chunk : numpy.ndarray\n"
                "    Raw markers, shape (m, n), float32, one marker per row (no missing-value test).\n"
                "u1t : numpy.ndarray\n"
                "    The eigenvectors as rows, ``U1'``, shape (k, n), float32.\n"
                "low, high : float\n"
                "    The search interval of log10(delta); `low` must be below `high`.\n"
                "max_iter : int, default 50\n"
                "    Most evaluations of each marker's search after the first.\n"
                "tol : float, default 1e-2\n"
                "    Relative tolerance of each search.\n"
                "threads : int, default 0\n"
                "    0 runs on the module's global pool; k > 0 on a pool of k workers (at most one per\n"
                "    processor) built for this call. The result does not depend on it.\n"
                "nullml : float, optional\n"
                "    The null model's maximum log-likelihood (the `ml_loglik` of\n"
                "    `fastlmm_reml_null_f32`); given, it adds the likelihood-ratio column.\n"
                "model : str, default \"add\"\n"
                "    Recoding of each raw value x: \"add\" x; \"dom\" 1 if x > 0; \"rec\" 1 if x is 2;\n"
                "    \"het\" 1 if x is 1 (within 1e-6), else 0. Any letter case.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (m, 3), or (m, 4) with `nullml`, float64; row r is marker r. Column 0: the\n"
                "    marker's effect; 1: its standard error; 2: the Wald p-value\n"
                "    ``erfc(|beta / se| / sqrt 2)``; 3: the likelihood-ratio p-value of\n"
                "    ``2 (ml1 - nullml)``, ml1 taken at the marker's REML delta. A failed fit gives\n"
                "    NaN effect and standard error and p-values of 1.\n"
                "\n"
                "Raises\n"
                "------\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the call.\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions.\n"
                "OverflowError\n"
                "    A negative `max_iter` or `threads`.\n"
                "RuntimeError\n"
                "    \"low must be < high\", \"model must be one of: add, dom, rec, het\", \"empty s\",\n"
                "    \"u1tx rows must equal len(s)\", \"u1ty len must equal len(s)\", \"u1tx must have at\n"
                "    least 1 column\", \"u1tx and u2tx must have same column count\", \"u2tx rows must\n"
                "    equal len(u2ty)\", \"u1t must have shape (k, n) where k=len(s), n=len(u2ty)\",\n"
                "    \"snp_chunk must have shape (m, n) where n=len(u2ty)\", \"n must be > p+1\", \"len(s)\n"
                "    must not exceed the number of samples: k=..., n=...\", \"nullml must be a finite\n"
                "    null log-likelihood, not the failure value of a null fit\", or a thread pool that\n"
                "    cannot be built.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The low-rank model of FaST-LMM (Lippert et al. 2011) with delta re-estimated per\n"
                "marker, as GEMMA's per-marker REML does on the full-rank model.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(2)\n"
                ">>> geno = rng.integers(0, 3, size=(6, 24))\n"
                ">>> z = geno.T - geno.mean(axis=1)\n"
                ">>> s_all, u_all = np.linalg.eigh(z @ z.T / 6)\n"
                ">>> s, u1 = s_all[-4:], u_all[:, -4:]\n"
                ">>> y, x = rng.normal(size=24), np.ones((24, 1))\n"
                ">>> u1tx, u1ty = u1.T @ x, u1.T @ y\n"
                ">>> u2tx, u2ty = x - u1 @ u1tx, y - u1 @ u1ty\n"
                ">>> delta, ml, reml = veskar.fastlmm_reml_null_f32(s, u1tx, u2tx, u1ty, u2ty, -5.0, 5.0)\n"
                ">>> snp, u1t = geno.astype(np.float32), u1.T.astype(np.float32)\n"
                ">>> out = veskar.fastlmm_reml_chunk_f32(s, u1tx, u2tx, u1ty, u2ty, snp, u1t, -5.0, 5.0,\n"
                "...                                     nullml=ml)\n"
                ">>> out.shape\n"
                "(6, 4)\n"
                ">>> np.round(out[:, 0], 3)\n"
                "array([ 0.123, -0.186,  0.383, -0.154,  0.125, -0.165])") {
  RemlModelArgs in(args);
  auto snp = args.array<const float, 2>("snp_chunk");
  auto u1t = args.array<const float, 2>("u1t");
  lmm::LowRankSearch search;
  search.low = args.f64("low");
  search.high = args.f64("high");
  search.max_iter = args.u64("max_iter", 50);
  search.tol = args.f64("tol", 1e-2);
  const std::uint64_t threads = args.u64("threads", 0);
  search.nullml = args.opt_f64("nullml");
  const std::string model_name = args.str("model", "add");

  if (search.low >= search.high) runtime_error("low must be < high");
  const lmm::GeneticModel genetic_model = lmm::parse_genetic_model(model_name);
  in.read();
  const RowMajor<const float> snp_rows(snp), u1t_rows(u1t);
  in.check_model();
  if (u1t_rows.rows() != in.k || u1t_rows.cols() != in.n)
    runtime_error("u1t must have shape (k, n) where k=len(s), n=len(u2ty)");
  if (snp_rows.cols() != in.n) runtime_error("snp_chunk must have shape (m, n) where n=len(u2ty)");
  if (in.n <= in.p + 1) runtime_error("n must be > p+1");
  check_rank(in.k, in.n);
  check_nullml(search.nullml);

  const auto model = in.model();
  search.m_reml = static_cast<double>(in.n) - static_cast<double>(in.p) - 1.0;
  search.c_reml = lmm::profile_constant(search.m_reml);
  search.n = static_cast<double>(in.n);
  search.c_n = lmm::profile_constant(search.n);
  const lmm::LowRankMarkers markers{row_major_view(snp_rows), row_major_view(u1t_rows), genetic_model};
  Ref out = new_zeros<double>({snp_rows.rows(), search.nullml ? 4u : 3u});
  std::optional<Pool> pool(std::in_place, PoolPolicy::per_call_from_threads(threads));
  double* dst = array_data<double>(out);
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] {
    lmm::lowrank_reml_chunk_scan(model, markers, search, *pool, dst, hooks);
    pool.reset();  // the call's own pool ends with the call
  });
  return out.release();
}

}  // namespace veskar::py
