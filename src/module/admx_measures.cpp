// ADMIXTURE likelihoods, distances between Q matrices, projections, allele frequencies and
// the size of the process-wide pool.
#include "common/call_context.hpp"
#include "module/admx_common.hpp"

namespace veskar::py {
namespace {

using namespace admx_boundary;

template <class T>
PyObject* loglikelihood(Args& args) {
  auto g = args.array<const std::uint8_t, 2>("g");
  auto p = args.array<const T, 2>("p");
  auto q = args.array<const T, 2>("q");
  check_gpq_shapes(g, p, q);
  double ll;
  const Pool pool(PoolPolicy::global());
  if constexpr (std::is_same_v<T, float>)
    ll = adamixture::loglikelihood_f32(pool.threads(), strided_view(g), strided_view(p), strided_view(q));
  else ll = adamixture::loglikelihood_f64(pool.threads(), strided_view(g), strided_view(p), strided_view(q));
  return own(PyFloat_FromDouble(ll)).release();
}

template <class T>
std::pair<Array<const T, 2>, Array<const T, 2>> two_equal(Args& args, const char* message) {
  auto a = args.array<const T, 2>("q1");
  auto b = args.array<const T, 2>("q2");
  if (!same_shape(a, b)) runtime_error(message);
  return {a, b};
}

}  // namespace

VESKAR_FUNCTION(admx_loglikelihood, "admx_loglikelihood(g, p, q)",
                "Log-likelihood of genotypes under the ADMIXTURE model, in float64.\n"
                "\n"
                "Sums g ln(pq) + (2 - g) ln(1 - pq) over every observed genotype g = G[j, i] (3 is\n"
                "missing and skipped), with pq the expected frequency of the counted allele of marker j\n"
                "in sample i. The binomial coefficient is left out.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "g : numpy.ndarray of uint8, shape (M, N)\n"
                "    Genotypes, one row per marker and one column per sample: copies of the counted\n"
                "    allele (0, 1 or 2), 3 for a missing call; any other value is used as a dosage.\n"
                "    Any memory layout.\n"
                "p : numpy.ndarray of float64, shape (M, K)\n"
                "    Allele frequency of the counted allele of each marker in each population. Any\n"
                "    memory layout.\n"
                "q : numpy.ndarray of float64, shape (N, K)\n"
                "    Ancestry proportions of each sample. Any memory layout.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "float\n"
                "    The log-likelihood (0.0 when nothing is observed).\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    \"shape mismatch: G=(M,N), P=(..), Q=(..)\" when the three shapes disagree.\n"
                "TypeError\n"
                "    For an argument that is not a two-dimensional array of the stated dtype.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "pq = sum over k of P[j, k] Q[i, k] is accumulated in float64 and clipped to\n"
                "[1e-12, 0.999999999999].\n"
                "Markers are summed in fixed chunks on the process-wide pool, so the value does not\n"
                "depend on the number of workers. The interpreter lock is held for the call.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> g = np.array([[0, 1, 2, 1], [2, 2, 1, 3], [0, 0, 1, 1]], dtype=np.uint8)\n"
                ">>> p = np.array([[0.2, 0.6], [0.9, 0.7], [0.1, 0.5]])\n"
                ">>> q = np.array([[0.9, 0.1], [0.5, 0.5], [0.2, 0.8], [0.6, 0.4]])\n"
                ">>> pq = np.clip(p @ q.T, 1e-12, 1 - 1e-12)\n"
                ">>> terms = g * np.log(pq) + (2 - g) * np.log(1 - pq)\n"
                ">>> expected = terms[g != 3].sum()\n"
                ">>> bool(np.isclose(veskar.admx_loglikelihood(g, p, q), expected))\n"
                "True\n") {
  return loglikelihood<double>(args);
}

VESKAR_FUNCTION(admx_loglikelihood_f32, "admx_loglikelihood_f32(g, p, q)",
                "Log-likelihood of genotypes under the ADMIXTURE model, in float32.\n"
                "\n"
                "Sums g ln(pq) + (2 - g) ln(1 - pq) over every observed genotype g = G[j, i] (3 is\n"
                "missing and skipped), with pq the expected frequency of the counted allele of marker j\n"
                "in sample i. The binomial coefficient is left out.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "g : numpy.ndarray of uint8, shape (M, N)\n"
                "    Genotypes, one row per marker and one column per sample: copies of the counted\n"
                "    allele (0, 1 or 2), 3 for a missing call; any other value is used as a dosage.\n"
                "    Any memory layout.\n"
                "p : numpy.ndarray of float32, shape (M, K)\n"
                "    Allele frequency of the counted allele of each marker in each population. Any\n"
                "    memory layout.\n"
                "q : numpy.ndarray of float32, shape (N, K)\n"
                "    Ancestry proportions of each sample. Any memory layout.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "float\n"
                "    The log-likelihood (0.0 when nothing is observed).\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    \"shape mismatch: G=(M,N), P=(..), Q=(..)\" when the three shapes disagree.\n"
                "TypeError\n"
                "    For an argument that is not a two-dimensional array of the stated dtype.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "pq = sum over k of P[j, k] Q[i, k] is accumulated in float32 and clipped to\n"
                "[1e-6, 0.999999] in float32; the logarithms and every sum are float64. This is the\n"
                "likelihood that `admx_adam_optimize_f32` monitors.\n"
                "Markers are summed in fixed chunks on the process-wide pool, so the value does not\n"
                "depend on the number of workers. The interpreter lock is held for the call.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> g = np.array([[0, 1, 2, 1], [2, 2, 1, 3], [0, 0, 1, 1]], dtype=np.uint8)\n"
                ">>> p = np.array([[0.2, 0.6], [0.9, 0.7], [0.1, 0.5]])\n"
                ">>> q = np.array([[0.9, 0.1], [0.5, 0.5], [0.2, 0.8], [0.6, 0.4]])\n"
                ">>> p32, q32 = p.astype(np.float32), q.astype(np.float32)\n"
                ">>> bool(np.isclose(veskar.admx_loglikelihood_f32(g, p32, q32),\n"
                "...                 veskar.admx_loglikelihood(g, p, q)))\n"
                "True\n") {
  return loglikelihood<float>(args);
}

VESKAR_FUNCTION(admx_rmse_f32, "admx_rmse_f32(q1, q2)",
                "Root-mean-square difference between two matrices of one shape, in float32.\n"
                "\n"
                "Typically two Q matrices (samples x K ancestry proportions), to follow the\n"
                "convergence of a fit or to compare two runs.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "q1 : numpy.ndarray of float32, 2-D\n"
                "    The first matrix. Any memory layout.\n"
                "q2 : numpy.ndarray of float32, 2-D\n"
                "    The second matrix, of the shape of `q1`. Any memory layout.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "float\n"
                "    ``sqrt(mean((q1 - q2) ** 2))`` over all elements; 0.0 for empty matrices.\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    \"shape mismatch in admx_rmse_f32\" when the shapes differ (also when only their sizes\n"
                "    agree, as (2, 3) and (3, 2)).\n"
                "TypeError\n"
                "    For an argument that is not a two-dimensional float32 array.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "Each difference is formed in float32 and its square added to a float64 sum in\n"
                "row-major order; that sum is rounded to float32, divided by the number of elements and\n"
                "its float32 square root returned (as a Python float). Runs on the calling thread.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> q1 = np.array([[0.5, 0.5], [1.0, 0.0]]).astype(np.float32)\n"
                ">>> q2 = np.array([[0.5, 0.5], [0.0, 1.0]]).astype(np.float32)\n"
                ">>> round(veskar.admx_rmse_f32(q1, q2), 6)\n"
                "0.707107\n"
                ">>> veskar.admx_rmse_f32(q1, q1)\n"
                "0.0\n") {
  auto [a, b] = two_equal<float>(args, "shape mismatch in admx_rmse_f32");
  return own(PyFloat_FromDouble(adamixture::rmse_f32(strided_view(a), strided_view(b)))).release();
}

VESKAR_FUNCTION(admx_rmse_f64, "admx_rmse_f64(q1, q2)",
                "Root-mean-square difference between two matrices of one shape, in float64.\n"
                "\n"
                "Typically two Q matrices (samples x K ancestry proportions), to follow the\n"
                "convergence of a fit or to compare two runs.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "q1 : numpy.ndarray of float64, 2-D\n"
                "    The first matrix. Any memory layout.\n"
                "q2 : numpy.ndarray of float64, 2-D\n"
                "    The second matrix, of the shape of `q1`. Any memory layout.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "float\n"
                "    ``sqrt(mean((q1 - q2) ** 2))`` over all elements; 0.0 for empty matrices.\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    \"shape mismatch in admx_rmse_f64\" when the shapes differ (also when only their sizes\n"
                "    agree, as (2, 3) and (3, 2)).\n"
                "TypeError\n"
                "    For an argument that is not a two-dimensional float64 array.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The squares of the differences are summed in float64 in row-major\n"
                "order. Runs on the calling thread.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> q1 = np.array([[0.5, 0.5], [1.0, 0.0]])\n"
                ">>> q2 = np.array([[0.5, 0.5], [0.0, 1.0]])\n"
                ">>> round(veskar.admx_rmse_f64(q1, q2), 6)\n"
                "0.707107\n"
                ">>> veskar.admx_rmse_f64(q1, q1)\n"
                "0.0\n") {
  auto [a, b] = two_equal<double>(args, "shape mismatch in admx_rmse_f64");
  return own(PyFloat_FromDouble(adamixture::rmse_f64(strided_view(a), strided_view(b)))).release();
}

VESKAR_FUNCTION(admx_kl_divergence, "admx_kl_divergence(q1, q2)",
                "Mean Kullback-Leibler divergence of the rows of q1 from the midpoint of q1 and q2.\n"
                "\n"
                "For each row i, D_i = sum over k of a ln(a / ((a + b) 0.5) + 1e-10) with a = q1[i, k]\n"
                "and b = q2[i, k]: the divergence of q1's row from the midpoint (q1 + q2) / 2, one of\n"
                "the two terms of the Jensen-Shannon divergence. The result is the mean of D_i over the\n"
                "rows.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "q1 : numpy.ndarray of float64, shape (N, K)\n"
                "    The first Q matrix (rows of ancestry proportions). Any memory layout.\n"
                "q2 : numpy.ndarray of float64, shape (N, K)\n"
                "    The second Q matrix. Any memory layout.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "float\n"
                "    The mean divergence; 0.0 when the matrices have no rows. About 1e-10 for two equal\n"
                "    matrices whose rows sum to 1.\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    \"shape mismatch in admx_kl_divergence\" when the shapes differ.\n"
                "TypeError\n"
                "    For an argument that is not a two-dimensional float64 array.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "All in float64, summed in row-major order on the calling thread. The 1e-10 is added to\n"
                "the ratio inside the logarithm, so an entry a = 0 adds 0 and an entry with a + b = 0\n"
                "gives NaN.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> q1 = np.array([[0.9, 0.1], [0.5, 0.5]])\n"
                ">>> q2 = np.array([[0.6, 0.4], [0.5, 0.5]])\n"
                ">>> expected = np.mean(np.sum(q1 * np.log(q1 / ((q1 + q2) * 0.5) + 1e-10), axis=1))\n"
                ">>> bool(np.isclose(veskar.admx_kl_divergence(q1, q2), expected))\n"
                "True\n"
                ">>> veskar.admx_kl_divergence(q1, q1) < 1e-9\n"
                "True\n") {
  auto [a, b] = two_equal<double>(args, "shape mismatch in admx_kl_divergence");
  return own(PyFloat_FromDouble(adamixture::kl_divergence(strided_view(a), strided_view(b)))).release();
}

VESKAR_FUNCTION(admx_map_q_f32, "admx_map_q_f32(q)",
                "Project a Q matrix back into valid ancestry proportions, in float32.\n"
                "\n"
                "Each element is clamped to [1e-5, 0.99999] and each row then divided by its float32\n"
                "sum; a row whose sum is not positive becomes 1/K in every entry.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "q : numpy.ndarray of float32, shape (N, K)\n"
                "    Ancestry proportions, possibly out of range. Any memory layout; not modified.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray of float32, shape (N, K)\n"
                "    The projected matrix.\n"
                "\n"
                "Raises\n"
                "------\n"
                "TypeError\n"
                "    For an argument that is not a two-dimensional float32 array.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "A row holding NaN has a NaN sum, which the test above does not catch, so it comes back\n"
                "NaN throughout (the EM and Adam steps set such a row to 1/K instead). Runs on the\n"
                "calling thread.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> q = np.array([[0.0, 0.0], [2.0, 0.5]], dtype=np.float32)\n"
                ">>> np.round(veskar.admx_map_q_f32(q), 4)\n"
                "array([[0.5   , 0.5   ],\n"
                "       [0.6667, 0.3333]], dtype=float32)\n") {
  auto q = args.array<const float, 2>("q");
  Ref out = new_zeros<float>({q.shape(0), q.shape(1)});
  adamixture::map_q_f32(strided_view(q), array_data<float>(out));
  return out.release();
}

VESKAR_FUNCTION(admx_map_p_f32, "admx_map_p_f32(p)",
                "Project a P matrix back into valid allele frequencies, in float32.\n"
                "\n"
                "Every element is clamped to [1e-5, 0.99999]; NaN stays NaN.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "p : numpy.ndarray of float32, shape (M, K)\n"
                "    Allele frequencies, possibly out of range. Any memory layout; not modified.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray of float32, shape (M, K)\n"
                "    The clamped matrix.\n"
                "\n"
                "Raises\n"
                "------\n"
                "TypeError\n"
                "    For an argument that is not a two-dimensional float32 array.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> p = np.array([[0.0, 0.5], [1.0, -3.0]], dtype=np.float32)\n"
                ">>> veskar.admx_map_p_f32(p)\n"
                "array([[1.0000e-05, 5.0000e-01],\n"
                "       [9.9999e-01, 1.0000e-05]], dtype=float32)\n") {
  auto p = args.array<const float, 2>("p");
  Ref out = new_zeros<float>({p.shape(0), p.shape(1)});
  adamixture::map_p_f32(strided_view(p), array_data<float>(out));
  return out.release();
}

VESKAR_FUNCTION(admx_allele_frequency, "admx_allele_frequency(g)",
                "Frequency of the counted allele of each marker of a genotype matrix.\n"
                "\n"
                "For marker j: the sum of the observed genotypes divided by twice their number, in\n"
                "float32 (3 is missing and skipped); 0 for a marker observed nowhere.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "g : numpy.ndarray of uint8, shape (M, N)\n"
                "    Genotypes, one row per marker and one column per sample: copies of the counted\n"
                "    allele (0, 1 or 2), 3 for a missing call; any other value is used as a dosage.\n"
                "    Any memory layout.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray of float32, shape (M,)\n"
                "    One frequency per row of `g`; M zeros when `g` has no columns.\n"
                "\n"
                "Raises\n"
                "------\n"
                "TypeError\n"
                "    For an argument that is not a two-dimensional uint8 array.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "Markers run in parallel on the process-wide pool, each summed by one task, so the\n"
                "result does not depend on the number of workers.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> g = np.array([[0, 1, 2, 1], [2, 2, 1, 3], [3, 3, 3, 3]], dtype=np.uint8)\n"
                ">>> np.round(veskar.admx_allele_frequency(g), 4)\n"
                "array([0.5   , 0.8333, 0.    ], dtype=float32)\n") {
  auto g = args.array<const std::uint8_t, 2>("g");
  Ref out = new_zeros<float>({g.shape(0)});
  const Pool pool(PoolPolicy::global());
  adamixture::allele_frequency(pool.threads(), strided_view(g), array_data<float>(out));
  return out.release();
}

VESKAR_FUNCTION(admx_set_threads, "admx_set_threads(threads)",
                "Set the number of workers of the process-wide thread pool.\n"
                "\n"
                "The pool is built once per process, on its first use (by this function, or by the first\n"
                "parallel loop of any function, which builds it with VESKAR_NUM_THREADS workers or else\n"
                "one per CPU). Only the first build counts: once the pool exists, or when it cannot be\n"
                "built, this call changes nothing and raises nothing.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "threads : int\n"
                "    Number of workers, at least 1 (at most one per processor is used).\n"
                "\n"
                "Returns\n"
                "-------\n"
                "None\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    \"admx_set_threads expects a positive thread count\" for 0.\n"
                "OverflowError\n"
                "    For a negative count or one beyond 64 bits.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The pool serves every function of the module that runs on the process-wide pool, the\n"
                "ADMIXTURE kernels, the randomised SVDs and the smoothing of `preprocess_bsa` among them.\n"
                "\n"
                "Examples\n"
                "--------\n"
                "Once a parallel kernel has run, the pool exists and a later setting is ignored:\n"
                "\n"
                ">>> _ = veskar.admx_allele_frequency(np.zeros((2, 2), dtype=np.uint8))\n"
                ">>> veskar.admx_set_threads(4)\n") {
  const std::uint64_t threads = args.u64("threads");
  if (threads == 0) runtime_error("admx_set_threads expects a positive thread count");
  try {
    init_global_thread_pool(static_cast<std::size_t>(std::min<std::uint64_t>(threads, kMaxPoolWorkers)));
  } catch (const BoundaryError&) {
    // A pool that cannot be built leaves the default one to be built at first use.
  }
  Py_RETURN_NONE;
}

}  // namespace veskar::py
