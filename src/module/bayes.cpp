// bayesa, bayesb, bayescpi: argument conversion, entry checks, the data's views, and the
// sampler run with the interpreter lock released.
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "stats/bayes/bayes.hpp"

namespace veskar::py {

namespace {

using bayes::BayesMethod;
using bayes::BayesSettings;

// The data of one call: y copied, m and x seen in place when C-contiguous float64 (a
// biobank marker matrix is not copied) and copied otherwise; x None is one column of ones.
struct BayesInput {
  std::vector<double> y, ones;
  std::optional<Array<const double, 2>> m_array, x_array;
  std::optional<RowMajor<const double>> m, x;
  RowMajorView<double> m_view, x_view;
};

// Converts the arguments in signature order and checks them.
void convert(Args& args, BayesMethod method, BayesSettings& s, BayesInput& in) {
  auto y = args.array<const double, 1>("y");
  in.m_array.emplace(args.array<const double, 2>("m"));
  auto x = args.opt_array<const double, 2>("x");
  s.n_iter = args.u64("n_iter", 200);
  s.burnin = args.u64("burnin", 100);
  s.thin = args.u64("thin", 1);
  s.r2 = args.f64("r2", 0.5);
  s.df0_b = args.f64("df0_b", 5.0);
  if (method != BayesMethod::Cpi) {
    s.shape0 = args.f64("shape0", 1.1);
    s.rate0 = args.opt_f64("rate0");
  }
  s.s0_b = args.opt_f64("s0_b");
  if (method != BayesMethod::A) {
    s.prob_in = args.f64("prob_in", 0.5);
    s.counts = args.f64("counts", 10.0);
  }
  s.df0_e = args.f64("df0_e", 5.0);
  s.s0_e = args.opt_f64("s0_e");
  if (method == BayesMethod::A) s.min_abs_beta = args.f64("min_abs_beta", 1e-9);
  s.seed = args.opt_u64("seed");

  const std::size_t n = y.shape(0);
  bayes::check_bayes_arguments(method, s, n, in.m_array->shape(1),
                               x ? std::optional<std::size_t>(x->shape(0)) : std::nullopt);
  in.y.resize(n);
  for (std::size_t i = 0; i < n; ++i) in.y[i] = y.at(i);
  in.m.emplace(*in.m_array);
  in.m_view = row_major_view(*in.m);
  if (x) {
    in.x_array.emplace(std::move(*x));
    in.x.emplace(*in.x_array);
    in.x_view = row_major_view(*in.x);
  } else {
    in.ones.assign(n, 1.0);
    in.x_view = RowMajorView<double>{in.ones.data(), n, 1};
  }
  bayes::check_finite_values(in.y, "y");
  bayes::check_finite_values(in.m_view, "m");
  bayes::check_finite_values(in.x_view, "x");
}

Ref to_float(double v) { return own(PyFloat_FromDouble(v)); }

PyObject* result_tuple(Ref beta, Ref alpha, Ref var_b, double var_e, double h2, double h2_var) {
  Ref e = to_float(var_e), h = to_float(h2), hv = to_float(h2_var);
  return check(PyTuple_Pack(6, beta.get(), alpha.get(), var_b.get(), e.get(), h.get(), hv.get()));
}

template <class Sampler>
PyObject* run_ab(Args& args, BayesMethod method, Sampler sampler) {
  BayesSettings s;
  BayesInput in;
  convert(args, method, s, in);
  bayes::BayesResult r;
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] { r = sampler(in.y, in.m_view, in.x_view, s, hooks); });
  const std::size_t p = r.beta.size(), q = r.alpha.size();
  return result_tuple(hand_over(std::move(r.beta), {p}), hand_over(std::move(r.alpha), {q}),
                      hand_over(std::move(r.var_b), {p}), r.var_e, r.h2, r.h2_var);
}

}  // namespace

VESKAR_FUNCTION(bayesa,
                "bayesa(y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, shape0=1.1, rate0=None, "
                "s0_b=None, df0_e=5.0, s0_e=None, min_abs_beta=1e-9, seed=None)",
                "BayesA whole-genome regression by Gibbs sampling; returns posterior means.\n"
                "\n"
                "Fits y = X alpha + Mᵀ beta + e over the markers (rows of `m`) and the covariates\n"
                "(columns of `x`), with normal residuals, and returns the posterior means over the kept\n"
                "iterations of the chain.\n"
                "\n"
                "BayesA: every marker has its own effect variance, with a scaled inverse chi-square\n"
                "prior (`df0_b` degrees of freedom, scale S) whose scale S has a gamma prior (`shape0`,\n"
                "`rate0`).\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "y : numpy.ndarray of float64, shape (n,)\n"
                "    The phenotype, one value per sample; n must be at least 2. Any strides.\n"
                "m : numpy.ndarray of float64, shape (p, n)\n"
                "    Marker matrix, one row per marker and one column per sample (note the\n"
                "    orientation). Read in place when C-contiguous, else copied.\n"
                "x : numpy.ndarray of float64, shape (n, q), optional\n"
                "    Fixed covariates, one row per sample; include a column of ones for an intercept.\n"
                "    None fits an intercept alone (q = 1); zero columns fit no covariate.\n"
                "n_iter : int, default 200\n"
                "    Length of the chain.\n"
                "burnin : int, default 100\n"
                "    Iterations discarded before the first kept one; must be below `n_iter`.\n"
                "thin : int, default 1\n"
                "    Keep every `thin`-th iteration from `burnin` on; at least 1.\n"
                "r2 : float, default 0.5\n"
                "    Prior share of the phenotype's variance explained by the markers, in (0, 1); sets\n"
                "    the default scales S0_b and S0_e.\n"
                "df0_b : float, default 5.0\n"
                "    Degrees of freedom of the marker-variance prior; positive.\n"
                "shape0 : float, default 1.1\n"
                "    Shape of the gamma prior of the marker-variance scale; positive, and above 1 when\n"
                "    `rate0` is None.\n"
                "rate0 : float, optional\n"
                "    Rate of that gamma prior; None derives (shape0 - 1) / S0_b.\n"
                "s0_b : float, optional\n"
                "    Scale of the marker-variance prior; None derives it from the data as\n"
                "    (df0_b + 2) r2 var(y) / MSx, MSx being the sum of the\n"
                "    markers' variances.\n"
                "df0_e : float, default 5.0\n"
                "    Degrees of freedom of the residual-variance prior; positive.\n"
                "s0_e : float, optional\n"
                "    Scale of the residual-variance prior; None derives (df0_e + 2) (1 - r2) var(y).\n"
                "min_abs_beta : float, default 1e-9\n"
                "    Effects drawn smaller than this in absolute value are stored as this value;\n"
                "    positive.\n"
                "seed : int, optional\n"
                "    Seed of the random stream; the same seed and inputs give the same result. None\n"
                "    takes a seed from the operating system.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "beta : numpy.ndarray of float64, shape (p,)\n"
                "    Posterior mean of each marker's effect, in the row order of `m`.\n"
                "alpha : numpy.ndarray of float64, shape (q,)\n"
                "    Posterior mean of each covariate's effect, in the column order of `x` (the\n"
                "    intercept alone when `x` is None).\n"
                "var_b : numpy.ndarray of float64, shape (p,)\n"
                "    Posterior mean of each marker's effect variance.\n"
                "var_e : float\n"
                "    Posterior mean of the residual variance.\n"
                "h2 : float\n"
                "    Posterior mean of the heritability, var(g) / (var(g) + var_e) with g the fitted\n"
                "    marker part.\n"
                "h2_var : float\n"
                "    Variance of the heritability draws.\n"
                "\n"
                "Raises\n"
                "------\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the call.\n"
                "ValueError\n"
                "    In this order, from the arguments: \"n_iter must be > burnin\", \"thin must be >= 1\",\n"
                "    \"min_abs_beta must be > 0\", \"R2 must be in (0, 1)\", \"df0_b and df0_e must be > 0\",\n"
                "    \"shape0 must be > 0\", \"M cols must match len(y)\", \"X rows must match len(y)\"; then\n"
                "    for a non-finite setting (\"df0_b must be finite\" and so on) or a non-finite value in\n"
                "    y, m or x (\"y must hold only finite values\"); then, from the data: \"n must be > 1\",\n"
                "    \"MSx must be positive to compute S0_b\", \"S0_b must be positive\", \"shape0 must be > 1\n"
                "    when rate0 is not provided\", \"rate0 must be positive\", \"varE must be positive; check\n"
                "    R2\", \"S0_e must be positive\", \"Gamma rate became non-positive while updating S\".\n"
                "TypeError\n"
                "    For an argument of the wrong type, dtype or number of dimensions.\n"
                "OverflowError\n"
                "    For a negative or too large `n_iter`, `burnin`, `thin` or `seed`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The iterations kept are `burnin`, `burnin` + `thin`, ... below `n_iter`. The chain\n"
                "runs on the calling thread without the interpreter lock, so other Python threads go\n"
                "on meanwhile; Ctrl+C is seen only when it returns. When the operating system gives\n"
                "no seed, a warning line is written to standard error and a fixed seed is used.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(3)\n"
                ">>> m = rng.integers(0, 3, size=(20, 30)).astype(float)\n"
                ">>> y = 1.0 * m[0] - 0.8 * m[1] + rng.normal(0, 0.5, 30)\n"
                ">>> fit = veskar.bayesa(y, m, seed=1)\n"
                ">>> beta, alpha, var_b, var_e, h2, h2_var = fit\n"
                ">>> beta.shape, alpha.shape, var_b.shape\n"
                "((20,), (1,), (20,))\n"
                ">>> bool(0 < h2 < 1)\n"
                "True\n"
                ">>> again = veskar.bayesa(y, m, seed=1)\n"
                ">>> all(np.array_equal(first, second) for first, second in zip(fit, again))\n"
                "True\n") {
  return run_ab(args, BayesMethod::A, bayes::bayesa_sampler);
}

VESKAR_FUNCTION(bayesb,
                "bayesb(y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, shape0=1.1, rate0=None, "
                "s0_b=None, prob_in=0.5, counts=10.0, df0_e=5.0, s0_e=None, seed=None)",
                "BayesB whole-genome regression by Gibbs sampling; returns posterior means.\n"
                "\n"
                "Fits y = X alpha + Mᵀ beta + e over the markers (rows of `m`) and the covariates\n"
                "(columns of `x`), with normal residuals, and returns the posterior means over the kept\n"
                "iterations of the chain.\n"
                "\n"
                "BayesB: each marker is in the model or out of it; included markers have their own\n"
                "effect variances as in BayesA (scaled inverse chi-square prior whose scale has a\n"
                "gamma prior), and the inclusion probability is itself sampled from a beta posterior\n"
                "(prior mean `prob_in`, weight `counts`).\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "y : numpy.ndarray of float64, shape (n,)\n"
                "    The phenotype, one value per sample; n must be at least 2. Any strides.\n"
                "m : numpy.ndarray of float64, shape (p, n)\n"
                "    Marker matrix, one row per marker and one column per sample (note the\n"
                "    orientation). Read in place when C-contiguous, else copied.\n"
                "x : numpy.ndarray of float64, shape (n, q), optional\n"
                "    Fixed covariates, one row per sample; include a column of ones for an intercept.\n"
                "    None fits an intercept alone (q = 1); zero columns fit no covariate.\n"
                "n_iter : int, default 200\n"
                "    Length of the chain.\n"
                "burnin : int, default 100\n"
                "    Iterations discarded before the first kept one; must be below `n_iter`.\n"
                "thin : int, default 1\n"
                "    Keep every `thin`-th iteration from `burnin` on; at least 1.\n"
                "r2 : float, default 0.5\n"
                "    Prior share of the phenotype's variance explained by the markers, in (0, 1); sets\n"
                "    the default scales S0_b and S0_e.\n"
                "df0_b : float, default 5.0\n"
                "    Degrees of freedom of the marker-variance prior; positive.\n"
                "shape0 : float, default 1.1\n"
                "    Shape of the gamma prior of the marker-variance scale; positive, and above 1 when\n"
                "    `rate0` is None.\n"
                "rate0 : float, optional\n"
                "    Rate of that gamma prior; None derives (shape0 - 1) / S0_b.\n"
                "s0_b : float, optional\n"
                "    Scale of the marker-variance prior; None derives it from the data as\n"
                "    (df0_b + 2) r2 var(y) / MSx / prob_in, MSx being the sum of the\n"
                "    markers' variances.\n"
                "prob_in : float, default 0.5\n"
                "    Prior probability that a marker is in the model, in (0, 1); also the starting\n"
                "    value of the sampled inclusion probability.\n"
                "counts : float, default 10.0\n"
                "    Prior weight of `prob_in` (the beta prior has parameters prob_in counts and\n"
                "    (1 - prob_in) counts); not negative.\n"
                "df0_e : float, default 5.0\n"
                "    Degrees of freedom of the residual-variance prior; positive.\n"
                "s0_e : float, optional\n"
                "    Scale of the residual-variance prior; None derives (df0_e + 2) (1 - r2) var(y).\n"
                "seed : int, optional\n"
                "    Seed of the random stream; the same seed and inputs give the same result. None\n"
                "    takes a seed from the operating system.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "beta : numpy.ndarray of float64, shape (p,)\n"
                "    Posterior mean of each marker's effect, in the row order of `m`.\n"
                "alpha : numpy.ndarray of float64, shape (q,)\n"
                "    Posterior mean of each covariate's effect, in the column order of `x` (the\n"
                "    intercept alone when `x` is None).\n"
                "var_b : numpy.ndarray of float64, shape (p,)\n"
                "    Posterior mean of each marker's effect variance.\n"
                "var_e : float\n"
                "    Posterior mean of the residual variance.\n"
                "h2 : float\n"
                "    Posterior mean of the heritability, var(g) / (var(g) + var_e) with g the fitted\n"
                "    marker part.\n"
                "h2_var : float\n"
                "    Variance of the heritability draws.\n"
                "\n"
                "Raises\n"
                "------\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the call.\n"
                "ValueError\n"
                "    In this order, from the arguments: \"n_iter must be > burnin\", \"thin must be >= 1\",\n"
                "    \"R2 must be in (0, 1)\", \"df0_b and df0_e must be > 0\", \"shape0 must be > 0\",\n"
                "    \"prob_in must be in (0, 1)\", \"counts must be >= 0\", \"M cols must match len(y)\", \"X\n"
                "    rows must match len(y)\"; then for a non-finite setting (\"df0_b must be finite\" and\n"
                "    so on) or a non-finite value in y, m or x (\"y must hold only finite values\"); then,\n"
                "    from the data: \"n must be > 1\", \"MSx must be positive to compute S0_b\", \"S0_b must\n"
                "    be positive\", \"shape0 must be > 1 when rate0 is not provided\", \"rate0 must be\n"
                "    positive\", \"varE must be positive; check R2\", \"S0_e must be positive\", \"Gamma rate\n"
                "    became non-positive while updating S\".\n"
                "TypeError\n"
                "    For an argument of the wrong type, dtype or number of dimensions.\n"
                "OverflowError\n"
                "    For a negative or too large `n_iter`, `burnin`, `thin` or `seed`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The iterations kept are `burnin`, `burnin` + `thin`, ... below `n_iter`. The chain\n"
                "runs on the calling thread without the interpreter lock, so other Python threads go\n"
                "on meanwhile; Ctrl+C is seen only when it returns. When the operating system gives\n"
                "no seed, a warning line is written to standard error and a fixed seed is used.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(3)\n"
                ">>> m = rng.integers(0, 3, size=(20, 30)).astype(float)\n"
                ">>> y = 1.0 * m[0] - 0.8 * m[1] + rng.normal(0, 0.5, 30)\n"
                ">>> fit = veskar.bayesb(y, m, seed=1)\n"
                ">>> beta, alpha, var_b, var_e, h2, h2_var = fit\n"
                ">>> beta.shape, alpha.shape, var_b.shape\n"
                "((20,), (1,), (20,))\n"
                ">>> bool(0 < h2 < 1)\n"
                "True\n"
                ">>> again = veskar.bayesb(y, m, seed=1)\n"
                ">>> all(np.array_equal(first, second) for first, second in zip(fit, again))\n"
                "True\n") {
  return run_ab(args, BayesMethod::B, bayes::bayesb_sampler);
}

VESKAR_FUNCTION(bayescpi,
                "bayescpi(y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, s0_b=None, prob_in=0.5, "
                "counts=10.0, df0_e=5.0, s0_e=None, seed=None)",
                "BayesCpi whole-genome regression by Gibbs sampling; returns posterior means.\n"
                "\n"
                "Fits y = X alpha + Mᵀ beta + e over the markers (rows of `m`) and the covariates\n"
                "(columns of `x`), with normal residuals, and returns the posterior means over the kept\n"
                "iterations of the chain.\n"
                "\n"
                "BayesCpi: each marker is in the model or out of it, all included markers share one\n"
                "effect variance with a scaled inverse chi-square prior (`df0_b` degrees of freedom,\n"
                "scale S0_b), and the inclusion probability is sampled from a beta posterior (prior\n"
                "mean `prob_in`, weight `counts`).\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "y : numpy.ndarray of float64, shape (n,)\n"
                "    The phenotype, one value per sample; n must be at least 2. Any strides.\n"
                "m : numpy.ndarray of float64, shape (p, n)\n"
                "    Marker matrix, one row per marker and one column per sample (note the\n"
                "    orientation). Read in place when C-contiguous, else copied.\n"
                "x : numpy.ndarray of float64, shape (n, q), optional\n"
                "    Fixed covariates, one row per sample; include a column of ones for an intercept.\n"
                "    None fits an intercept alone (q = 1); zero columns fit no covariate.\n"
                "n_iter : int, default 200\n"
                "    Length of the chain.\n"
                "burnin : int, default 100\n"
                "    Iterations discarded before the first kept one; must be below `n_iter`.\n"
                "thin : int, default 1\n"
                "    Keep every `thin`-th iteration from `burnin` on; at least 1.\n"
                "r2 : float, default 0.5\n"
                "    Prior share of the phenotype's variance explained by the markers, in (0, 1); sets\n"
                "    the default scales S0_b and S0_e.\n"
                "df0_b : float, default 5.0\n"
                "    Degrees of freedom of the marker-variance prior; positive.\n"
                "s0_b : float, optional\n"
                "    Scale of the marker-variance prior; None derives it from the data as\n"
                "    (df0_b + 2) r2 var(y) / MSx / prob_in, MSx being the sum of the\n"
                "    markers' variances.\n"
                "prob_in : float, default 0.5\n"
                "    Prior probability that a marker is in the model, in (0, 1); also the starting\n"
                "    value of the sampled inclusion probability.\n"
                "counts : float, default 10.0\n"
                "    Prior weight of `prob_in` (the beta prior has parameters prob_in counts and\n"
                "    (1 - prob_in) counts); not negative.\n"
                "df0_e : float, default 5.0\n"
                "    Degrees of freedom of the residual-variance prior; positive.\n"
                "s0_e : float, optional\n"
                "    Scale of the residual-variance prior; None derives (df0_e + 2) (1 - r2) var(y).\n"
                "seed : int, optional\n"
                "    Seed of the random stream; the same seed and inputs give the same result. None\n"
                "    takes a seed from the operating system.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "beta : numpy.ndarray of float64, shape (p,)\n"
                "    Posterior mean of each marker's effect, in the row order of `m`.\n"
                "alpha : numpy.ndarray of float64, shape (q,)\n"
                "    Posterior mean of each covariate's effect, in the column order of `x` (the\n"
                "    intercept alone when `x` is None).\n"
                "var_b : float\n"
                "    Posterior mean of the common marker-effect variance.\n"
                "var_e : float\n"
                "    Posterior mean of the residual variance.\n"
                "h2 : float\n"
                "    Posterior mean of the heritability, var(g) / (var(g) + var_e) with g the fitted\n"
                "    marker part.\n"
                "h2_var : float\n"
                "    Variance of the heritability draws.\n"
                "\n"
                "Raises\n"
                "------\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the call.\n"
                "ValueError\n"
                "    In this order, from the arguments: \"n_iter must be > burnin\", \"thin must be >= 1\",\n"
                "    \"R2 must be in (0, 1)\", \"df0_b and df0_e must be > 0\", \"prob_in must be in (0, 1)\",\n"
                "    \"counts must be >= 0\", \"s0_b must be > 0\", \"s0_e must be > 0\", \"M cols must match\n"
                "    len(y)\", \"X rows must match len(y)\"; then for a non-finite setting (\"df0_b must be\n"
                "    finite\" and so on) or a non-finite value in y, m or x (\"y must hold only finite\n"
                "    values\"); then, from the data: \"n must be > 1\", \"MSx must be positive to compute\n"
                "    S0_b\", \"S0_b must be positive\", \"varE must be positive; check R2\", \"S0_e must be\n"
                "    positive\".\n"
                "TypeError\n"
                "    For an argument of the wrong type, dtype or number of dimensions.\n"
                "OverflowError\n"
                "    For a negative or too large `n_iter`, `burnin`, `thin` or `seed`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The iterations kept are `burnin`, `burnin` + `thin`, ... below `n_iter`. The chain\n"
                "runs on the calling thread without the interpreter lock, so other Python threads go\n"
                "on meanwhile; Ctrl+C is seen only when it returns. When the operating system gives\n"
                "no seed, a warning line is written to standard error and a fixed seed is used.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(3)\n"
                ">>> m = rng.integers(0, 3, size=(20, 30)).astype(float)\n"
                ">>> y = 1.0 * m[0] - 0.8 * m[1] + rng.normal(0, 0.5, 30)\n"
                ">>> fit = veskar.bayescpi(y, m, seed=1)\n"
                ">>> beta, alpha, var_b, var_e, h2, h2_var = fit\n"
                ">>> beta.shape, alpha.shape, type(var_b).__name__\n"
                "((20,), (1,), 'float')\n"
                ">>> bool(0 < h2 < 1)\n"
                "True\n"
                ">>> again = veskar.bayescpi(y, m, seed=1)\n"
                ">>> all(np.array_equal(first, second) for first, second in zip(fit, again))\n"
                "True\n") {
  BayesSettings s;
  BayesInput in;
  convert(args, BayesMethod::Cpi, s, in);
  bayes::BayesCpiResult r;
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] { r = bayes::bayescpi_sampler(in.y, in.m_view, in.x_view, s, hooks); });
  const std::size_t p = r.beta.size(), q = r.alpha.size();
  return result_tuple(hand_over(std::move(r.beta), {p}), hand_over(std::move(r.alpha), {q}), to_float(r.var_b), r.var_e,
                      r.h2, r.h2_var);
}

}  // namespace veskar::py
