// ADMIXTURE EM steps and the Adam-EM optimiser. These calls keep the interpreter lock; their
// loops run on the process-wide pool.
#include <vector>

#include "common/call_context.hpp"
#include "module/admx_common.hpp"
#include "module/call_args.hpp"

namespace veskar::py {
namespace {

using namespace admx_boundary;

// Checks shared by the two double-precision steps and the single-precision step, in order.
template <class T>
void check_em(const Array<const std::uint8_t, 2>& g, const Array<const T, 2>& p, const Array<const T, 2>& q,
              const OutArg<T>* p_em, const OutArg<T>* q_em) {
  check_gpq_shapes(g, p, q);
  const std::size_t m = g.shape(0), n = g.shape(1), k = p.shape(1);
  if (p_em && (!p_em->is(m, k) || !q_em->is(n, k)))
    runtime_error(text("output shape mismatch: p_em=", p_em->shape_text(), ", q_em=", q_em->shape_text(),
                       ", expected (", num(m), ",", num(k), ") and (", num(n), ",", num(k), ")"));
  require_c_contiguous(p, "P not contiguous");
  require_c_contiguous(q, "Q not contiguous");
  if (p_em) {
    if (!p_em->c_contiguous()) runtime_error("p_em is not contiguous");
    if (!q_em->c_contiguous()) runtime_error("q_em is not contiguous");
  }
}

template <class T>
void refuse_em_overlap(const Array<const std::uint8_t, 2>& g, const Array<const T, 2>& p, const Array<const T, 2>& q,
                       const Array<T, 2>& p_em, const Array<T, 2>& q_em) {
  refuse_overlap({memory_of(p_em), memory_of(q_em)}, {memory_of(g), memory_of(p), memory_of(q)});
}

}  // namespace

VESKAR_FUNCTION(admx_em_step, "admx_em_step(g, p, q)",
                "One EM step of the ADMIXTURE model in float64, returned as new arrays.\n"
                "\n"
                "From the genotypes and the current allele frequencies P (markers x K populations)\n"
                "and ancestry proportions Q (samples x K), computes the EM targets P_em and Q_em.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "g : numpy.ndarray of uint8, shape (M, N)\n"
                "    Genotypes, one row per marker and one column per sample: copies of the counted\n"
                "    allele (0, 1 or 2), 3 for a missing call; any other value is used as a dosage.\n"
                "    Any memory layout.\n"
                "p : numpy.ndarray of float64, shape (M, K)\n"
                "    Allele frequency of the counted allele of each marker in each population;\n"
                "    C-contiguous. Read only.\n"
                "q : numpy.ndarray of float64, shape (N, K)\n"
                "    Ancestry proportions of each sample (rows summing to 1); C-contiguous. Read only.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "p_em : numpy.ndarray of float64, shape (M, K)\n"
                "    The new allele frequencies, each in [1e-5, 0.99999].\n"
                "q_em : numpy.ndarray of float64, shape (N, K)\n"
                "    The new ancestry proportions, each row summing to 1.\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    \"shape mismatch: G=(M,N), P=(..), Q=(..)\" when the three shapes disagree, \"P not\n"
                "    contiguous\" or \"Q not contiguous\" for a p or q that is not C-contiguous, and \"K\n"
                "    must be at least 1\" for p and q without columns.\n"
                "TypeError\n"
                "    For an argument that is not a two-dimensional array of the stated dtype.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "For marker j and each sample i observed there (g = G[j, i] not 3), pq = sum over k\n"
                "of P[j, k] Q[i, k], clipped to [1e-12, 0.999999999999]. With A = sum of g / pq Q[i]\n"
                "and B = sum of (2 - g) / (1 - pq) Q[i] over those samples, the new P[j, k] is\n"
                "P A / (P A + (1 - P) B), left at P[j, k] when that denominator is below 1e-14 in\n"
                "absolute value. The new Q[i, k] is Q[i, k] C[i, k] / n_i, with n_i twice the number\n"
                "of markers observed in sample i and C[i, k] the sum over those markers of\n"
                "g / pq P[j, k] + (2 - g) / (1 - pq) (1 - P[j, k]); a sample observed nowhere keeps\n"
                "its row. Every value is clamped to [1e-5, 0.99999] and each Q row is then divided by\n"
                "its sum (set to 1/K when the sum is not finite and positive). Both targets come from\n"
                "the same input P and Q.\n"
                "\n"
                "The call keeps the interpreter lock; its loops run on the process-wide pool (see\n"
                "`admx_set_threads`). The per-sample sums are added in chunks of markers set by M\n"
                "alone, so the result is the same bits for any size of that pool.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> g = np.array([[0, 1, 2, 1], [2, 2, 1, 3], [0, 0, 1, 1]], dtype=np.uint8)\n"
                ">>> p = np.array([[0.2, 0.6], [0.9, 0.7], [0.1, 0.5]])\n"
                ">>> q = np.array([[0.9, 0.1], [0.5, 0.5], [0.2, 0.8], [0.6, 0.4]])\n"
                ">>> p_em, q_em = veskar.admx_em_step(g, p, q)\n"
                ">>> p_em.shape, q_em.shape, q_em.dtype\n"
                "((3, 2), (4, 2), dtype('float64'))\n"
                ">>> np.round(q_em[0], 3), q_em.sum(axis=1).round(6)\n"
                "(array([0.937, 0.063]), array([1., 1., 1., 1.]))\n") {
  auto g = args.array<const std::uint8_t, 2>("g");
  auto p = args.array<const double, 2>("p");
  auto q = args.array<const double, 2>("q");
  check_em<double>(g, p, q, nullptr, nullptr);
  const std::size_t m = g.shape(0), n = g.shape(1), k = p.shape(1);
  refuse_empty_k(k);
  Ref p_em = new_zeros<double>({m, k});
  Ref q_em = new_zeros<double>({n, k});
  const Pool pool(PoolPolicy::global());
  adamixture::em_step_f64(pool.threads(), strided_view(g), p.data(), q.data(), k, array_data<double>(p_em),
                          array_data<double>(q_em));
  return own(PyTuple_Pack(2, p_em.get(), q_em.get())).release();
}

VESKAR_FUNCTION(admx_em_step_inplace, "admx_em_step_inplace(g, p, q, p_em, q_em)",
                "One EM step of the ADMIXTURE model in float64, written into caller arrays.\n"
                "\n"
                "The step of `admx_em_step`, with P_em and Q_em written into `p_em` and `q_em`\n"
                "instead of new arrays; `p` and `q` are not modified.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "g : numpy.ndarray of uint8, shape (M, N)\n"
                "    Genotypes, one row per marker and one column per sample: copies of the counted\n"
                "    allele (0, 1 or 2), 3 for a missing call; any other value is used as a dosage.\n"
                "    Any memory layout.\n"
                "p : numpy.ndarray of float64, shape (M, K)\n"
                "    Allele frequency of the counted allele of each marker in each population;\n"
                "    C-contiguous. Read only.\n"
                "q : numpy.ndarray of float64, shape (N, K)\n"
                "    Ancestry proportions of each sample; C-contiguous. Read only.\n"
                "p_em : numpy.ndarray of float64, shape (M, K)\n"
                "    Receives the new allele frequencies; writeable and C-contiguous, sharing no memory\n"
                "    with g, p or q.\n"
                "q_em : numpy.ndarray of float64, shape (N, K)\n"
                "    Receives the new ancestry proportions; writeable and C-contiguous, sharing no\n"
                "    memory with g, p or q.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "None\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    In this order: \"shape mismatch: G=(M,N), P=(..), Q=(..)\"; \"output shape mismatch:\n"
                "    p_em=[..], q_em=[..], expected (M,K) and (N,K)\"; \"P not contiguous\", \"Q not\n"
                "    contiguous\", \"p_em is not contiguous\", \"q_em is not contiguous\"; \"K must be at\n"
                "    least 1\"; \"output p_em shares memory with p\" (or the pair that overlaps). Nothing\n"
                "    is written when a check fails.\n"
                "TypeError\n"
                "    For an argument that is not a two-dimensional array of the stated dtype, or a\n"
                "    read-only `p_em` or `q_em`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "For marker j and each sample i observed there (g = G[j, i] not 3), pq = sum over k\n"
                "of P[j, k] Q[i, k], clipped to [1e-12, 0.999999999999]. With A = sum of g / pq Q[i]\n"
                "and B = sum of (2 - g) / (1 - pq) Q[i] over those samples, the new P[j, k] is\n"
                "P A / (P A + (1 - P) B), left at P[j, k] when that denominator is below 1e-14 in\n"
                "absolute value. The new Q[i, k] is Q[i, k] C[i, k] / n_i, with n_i twice the number\n"
                "of markers observed in sample i and C[i, k] the sum over those markers of\n"
                "g / pq P[j, k] + (2 - g) / (1 - pq) (1 - P[j, k]); a sample observed nowhere keeps\n"
                "its row. Every value is clamped to [1e-5, 0.99999] and each Q row is then divided by\n"
                "its sum (set to 1/K when the sum is not finite and positive). Both targets come from\n"
                "the same input P and Q.\n"
                "\n"
                "The call keeps the interpreter lock; its loops run on the process-wide pool (see\n"
                "`admx_set_threads`). The per-sample sums are added in chunks of markers set by M\n"
                "alone, so the result is the same bits for any size of that pool.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> g = np.array([[0, 1, 2, 1], [2, 2, 1, 3], [0, 0, 1, 1]], dtype=np.uint8)\n"
                ">>> p = np.array([[0.2, 0.6], [0.9, 0.7], [0.1, 0.5]])\n"
                ">>> q = np.array([[0.9, 0.1], [0.5, 0.5], [0.2, 0.8], [0.6, 0.4]])\n"
                ">>> p_em, q_em = np.empty_like(p), np.empty_like(q)\n"
                ">>> veskar.admx_em_step_inplace(g, p, q, p_em, q_em)\n"
                ">>> expected = veskar.admx_em_step(g, p, q)\n"
                ">>> np.array_equal(p_em, expected[0]), np.array_equal(q_em, expected[1])\n"
                "(True, True)\n") {
  auto g = args.array<const std::uint8_t, 2>("g");
  auto p = args.array<const double, 2>("p");
  auto q = args.array<const double, 2>("q");
  const auto p_out = out_arg<double>(args, "p_em");
  const auto q_out = out_arg<double>(args, "q_em");
  check_em<double>(g, p, q, &p_out, &q_out);
  const auto p_em = p_out.array(), q_em = q_out.array();
  refuse_empty_k(p.shape(1));
  refuse_em_overlap(g, p, q, p_em, q_em);
  const Pool pool(PoolPolicy::global());
  adamixture::em_step_f64(pool.threads(), strided_view(g), p.data(), q.data(), p.shape(1), p_em.data(), q_em.data());
  Py_RETURN_NONE;
}

VESKAR_FUNCTION(admx_em_step_inplace_f32, "admx_em_step_inplace_f32(g, p, q, p_em, q_em, tile_cols=None)",
                "One EM step of the ADMIXTURE model in float32, written into caller arrays.\n"
                "\n"
                "The step of `admx_em_step` evaluated in float32, with P_em and Q_em written into\n"
                "`p_em` and `q_em`. With `tile_cols` below N the per-sample sums are gathered in\n"
                "tiles of that many samples, which bounds the memory of each worker.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "g : numpy.ndarray of uint8, shape (M, N)\n"
                "    Genotypes, one row per marker and one column per sample: copies of the counted\n"
                "    allele (0, 1 or 2), 3 for a missing call; any other value is used as a dosage.\n"
                "    Any memory layout.\n"
                "p : numpy.ndarray of float32, shape (M, K)\n"
                "    Allele frequency of the counted allele of each marker in each population;\n"
                "    C-contiguous. Read only.\n"
                "q : numpy.ndarray of float32, shape (N, K)\n"
                "    Ancestry proportions of each sample; C-contiguous. Read only.\n"
                "p_em : numpy.ndarray of float32, shape (M, K)\n"
                "    Receives the new allele frequencies; writeable and C-contiguous, sharing no memory\n"
                "    with g, p or q.\n"
                "q_em : numpy.ndarray of float32, shape (N, K)\n"
                "    Receives the new ancestry proportions; writeable and C-contiguous, sharing no\n"
                "    memory with g, p or q.\n"
                "tile_cols : int, optional\n"
                "    Samples per tile of the per-sample sums; None means N (one pass over g for both\n"
                "    targets), 0 means 1. Any value of N or more is the same as None.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "None\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    In this order: \"shape mismatch: G=(M,N), P=(..), Q=(..)\"; \"output shape mismatch:\n"
                "    p_em=[..], q_em=[..], expected (M,K) and (N,K)\"; \"P not contiguous\", \"Q not\n"
                "    contiguous\", \"p_em is not contiguous\", \"q_em is not contiguous\"; then, when M and\n"
                "    N are not 0, \"K must be at least 1\" and \"output p_em shares memory with p\" (or the\n"
                "    pair that overlaps). Nothing is written when a check fails.\n"
                "TypeError\n"
                "    For an argument that is not a two-dimensional array of the stated dtype, or a\n"
                "    read-only `p_em` or `q_em`.\n"
                "OverflowError\n"
                "    For a negative `tile_cols`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "For marker j and each sample i observed there (g = G[j, i] not 3), pq = sum over k\n"
                "of P[j, k] Q[i, k], clipped to [1e-6, 0.999999]. With A = sum of g / pq Q[i]\n"
                "and B = sum of (2 - g) / (1 - pq) Q[i] over those samples, the new P[j, k] is\n"
                "P A / (P A + (1 - P) B), left at P[j, k] when that denominator is below 1e-8 in\n"
                "absolute value. The new Q[i, k] is Q[i, k] C[i, k] / n_i, with n_i twice the number\n"
                "of markers observed in sample i and C[i, k] the sum over those markers of\n"
                "g / pq P[j, k] + (2 - g) / (1 - pq) (1 - P[j, k]); a sample observed nowhere keeps\n"
                "its row. Every value is clamped to [1e-5, 0.99999] and each Q row is then divided by\n"
                "its sum (set to 1/K when the sum is not finite and positive). Both targets come from\n"
                "the same input P and Q.\n"
                "\n"
                "The call keeps the interpreter lock; its loops run on the process-wide pool (see\n"
                "`admx_set_threads`). The per-sample sums are added in chunks of markers set by M\n"
                "alone, so the result is the same bits for any size of that pool.\n"
                "\n"
                "With M = 0 or N = 0 nothing is written: `p_em` and `q_em` keep their contents. The\n"
                "single pass and the tiled pass give the same P_em and a Q_em equal up to float32\n"
                "rounding.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> g = np.array([[0, 1, 2, 1], [2, 2, 1, 3], [0, 0, 1, 1]], dtype=np.uint8)\n"
                ">>> p = np.array([[0.2, 0.6], [0.9, 0.7], [0.1, 0.5]])\n"
                ">>> q = np.array([[0.9, 0.1], [0.5, 0.5], [0.2, 0.8], [0.6, 0.4]])\n"
                ">>> p32, q32 = p.astype(np.float32), q.astype(np.float32)\n"
                ">>> p_em, q_em = np.empty_like(p32), np.empty_like(q32)\n"
                ">>> veskar.admx_em_step_inplace_f32(g, p32, q32, p_em, q_em, tile_cols=2)\n"
                ">>> p64, q64 = veskar.admx_em_step(g, p, q)\n"
                ">>> np.allclose(p_em, p64, atol=1e-5), np.allclose(q_em, q64, atol=1e-5)\n"
                "(True, True)\n") {
  auto g = args.array<const std::uint8_t, 2>("g");
  auto p = args.array<const float, 2>("p");
  auto q = args.array<const float, 2>("q");
  const auto p_out = out_arg<float>(args, "p_em");
  const auto q_out = out_arg<float>(args, "q_em");
  const auto tile_cols = args.opt_u64("tile_cols");
  check_em<float>(g, p, q, &p_out, &q_out);
  const auto p_em = p_out.array(), q_em = q_out.array();
  const std::size_t m = g.shape(0), n = g.shape(1), k = p.shape(1);
  if (m == 0 || n == 0) Py_RETURN_NONE;
  refuse_empty_k(k);
  refuse_em_overlap(g, p, q, p_em, q_em);
  std::vector<float> n_scratch(n, 0.0f), c_scratch(n * k, 0.0f);
  const std::size_t tile = std::max<std::size_t>(tile_cols ? static_cast<std::size_t>(*tile_cols) : n, 1);
  std::string message;
  const Pool pool(PoolPolicy::global());
  if (!adamixture::em_kernel_f32(pool.threads(), strided_view(g), {p.data(), m * k}, {q.data(), n * k},
                                 {p_em.data(), m * k}, {q_em.data(), n * k}, n_scratch, c_scratch, tile, message))
    runtime_error(message);
  Py_RETURN_NONE;
}

VESKAR_FUNCTION(admx_adam_optimize_f32,
                "admx_adam_optimize_f32(g, p0, q0, lr=0.005, beta1=0.80, beta2=0.88, epsilon=1e-8, max_iter=1500, "
                "check_every=5, lr_decay=0.5, min_lr=1e-6, tile_cols=None)",
                "Fit the ADMIXTURE model by EM steps accelerated with Adam, in float32.\n"
                "\n"
                "Starting from `p0` and `q0`, every iteration computes the EM targets of the current\n"
                "P and Q (as `admx_em_step_inplace_f32`) and moves P and Q one Adam step toward them.\n"
                "Every `check_every` iterations the log-likelihood of the current state is evaluated:\n"
                "the run stops when it differs from the best so far by less than 0.1; a better value\n"
                "makes the state the best one; a value that is not better (NaN included) multiplies\n"
                "the learning rate by `lr_decay` (not below `min_lr`), and a second such check in a\n"
                "row stops the run. The run also stops after `max_iter` iterations.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "g : numpy.ndarray of uint8, shape (M, N)\n"
                "    Genotypes, one row per marker and one column per sample: copies of the counted\n"
                "    allele (0, 1 or 2), 3 for a missing call; any other value is used as a dosage.\n"
                "    Any memory layout.\n"
                "p0 : numpy.ndarray of float32, shape (M, K)\n"
                "    Starting allele frequencies; C-contiguous. Not modified.\n"
                "q0 : numpy.ndarray of float32, shape (N, K)\n"
                "    Starting ancestry proportions; C-contiguous. Not modified.\n"
                "lr : float, default 0.005\n"
                "    Initial learning rate (Adam step size).\n"
                "beta1 : float, default 0.80\n"
                "    Decay rate of the first moments.\n"
                "beta2 : float, default 0.88\n"
                "    Decay rate of the second moments.\n"
                "epsilon : float, default 1e-8\n"
                "    Term added to the denominator of each Adam step.\n"
                "max_iter : int, default 1500\n"
                "    Most iterations to run.\n"
                "check_every : int, default 5\n"
                "    Iterations between two likelihood checks; 0 means 1.\n"
                "lr_decay : float, default 0.5\n"
                "    Factor applied to the learning rate after a check that does not improve.\n"
                "min_lr : float, default 1e-6\n"
                "    Lower bound of the learning rate.\n"
                "tile_cols : int, optional\n"
                "    Samples per tile of the EM step's per-sample sums; None means N, 0 means 1.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "p : numpy.ndarray of float32, shape (M, K)\n"
                "    Allele frequencies of the best state found at a likelihood check.\n"
                "q : numpy.ndarray of float32, shape (N, K)\n"
                "    Ancestry proportions of that state, each row summing to 1.\n"
                "loglik : float\n"
                "    Its log-likelihood, as `admx_loglikelihood_f32` computes it.\n"
                "iterations : int\n"
                "    Number of iterations run (including those after the last check).\n"
                "\n"
                "Raises\n"
                "------\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the call.\n"
                "RuntimeError\n"
                "    \"shape mismatch: G=(M,N), P0=(..), Q0=(..)\" when the shapes disagree, \"invalid\n"
                "    empty input matrix for ADAM optimization\" when M, N or K is 0, \"P0 not contiguous\"\n"
                "    or \"Q0 not contiguous\" for an input that is not C-contiguous.\n"
                "TypeError\n"
                "    For an argument of the wrong type, dtype or number of dimensions.\n"
                "OverflowError\n"
                "    For a negative `max_iter`, `check_every` or `tile_cols`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "Adam step of each element x toward its EM target x1 at iteration t (from 1):\n"
                "d = x1 - x, m = beta1 m + (1 - beta1) d, v = beta2 v + (1 - beta2) d^2, and\n"
                "x += lr (m c1) / (epsilon + sqrt(v c2)) with the bias corrections c1 = 1 / (1 -\n"
                "beta1^t) and c2 = 1 / (1 - beta2^t) (1 when their denominator is below 1e-8); x is\n"
                "clamped to [1e-5, 0.99999] and each Q row is renormalised to sum 1.\n"
                "\n"
                "When no check ran (`max_iter` is 0 or below `check_every`) or every check gave NaN,\n"
                "the last state and its log-likelihood are returned. The interpreter lock is held\n"
                "for the whole run, with no progress report and no check for Ctrl+C; the loops run\n"
                "on the process-wide pool (see `admx_set_threads`), and the result is the same bits\n"
                "for any size of that pool.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> g = np.array([[0, 1, 2, 1], [2, 2, 1, 3], [0, 0, 1, 1]], dtype=np.uint8)\n"
                ">>> p0 = np.array([[0.2, 0.6], [0.9, 0.7], [0.1, 0.5]], dtype=np.float32)\n"
                ">>> q0 = np.full((4, 2), 0.5, dtype=np.float32)\n"
                ">>> p, q, loglik, iterations = veskar.admx_adam_optimize_f32(g, p0, q0, max_iter=20)\n"
                ">>> p.shape, q.shape, p.dtype, iterations\n"
                "((3, 2), (4, 2), dtype('float32'), 20)\n"
                ">>> bool(loglik > veskar.admx_loglikelihood_f32(g, p0, q0))\n"
                "True\n") {
  auto g = args.array<const std::uint8_t, 2>("g");
  auto p0 = args.array<const float, 2>("p0");
  auto q0 = args.array<const float, 2>("q0");
  adamixture::OptimizeOptions o;
  o.lr = args.f32("lr", 0.005f);
  o.beta1 = args.f32("beta1", 0.80f);
  o.beta2 = args.f32("beta2", 0.88f);
  o.epsilon = args.f32("epsilon", 1e-8f);
  o.max_iter = args.u64("max_iter", 1500);
  o.check_every = args.u64("check_every", 5);
  o.lr_decay = args.f32("lr_decay", 0.5f);
  o.min_lr = args.f32("min_lr", 1e-6f);
  const auto tile_cols = args.opt_u64("tile_cols");

  check_gpq_shapes(g, p0, q0, "P0", "Q0");
  const std::size_t m = g.shape(0), n = g.shape(1), k = p0.shape(1);
  if (m == 0 || n == 0 || k == 0) runtime_error("invalid empty input matrix for ADAM optimization");
  require_c_contiguous(p0, "P0 not contiguous");
  require_c_contiguous(q0, "Q0 not contiguous");
  o.tile = std::max<std::size_t>(tile_cols ? static_cast<std::size_t>(*tile_cols) : n, 1);

  const Pool pool(PoolPolicy::global());
  adamixture::OptimizeResult r = adamixture::adam_optimize_f32(pool.threads(), strided_view(g), p0.data(), q0.data(), k,
                                                               o, CallHooks{.interrupt = scan_interrupt_hook()});
  Ref p = new_zeros<float>({m, k});
  Ref q = new_zeros<float>({n, k});
  std::copy(r.p.begin(), r.p.end(), array_data<float>(p));
  std::copy(r.q.begin(), r.q.end(), array_data<float>(q));
  Ref ll = own(PyFloat_FromDouble(r.loglik));
  Ref it = own(PyLong_FromUnsignedLongLong(r.iterations));
  return own(PyTuple_Pack(4, p.get(), q.get(), ll.get(), it.get())).release();
}

}  // namespace veskar::py
