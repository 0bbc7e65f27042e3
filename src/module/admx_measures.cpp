// ADMIXTURE likelihoods, distances between Q matrices, projections, allele frequencies and
// the size of the process-wide pool.
#include "common/call_context.hpp"
#include "module/admx_common.hpp"

namespace veskar::py {
namespace {

using namespace admx_boundary;

// One body serves both precisions: T picks the kernel at compile time. Strided views are passed,
// so p and q need not be contiguous.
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

// Reads q1 and q2. If their shapes differ, refuse_unequal_shapes blames one of them and does not
// return.
template <class T>
std::pair<Array<const T, 2>, Array<const T, 2>> two_equal(Args& args, const char* message) {
  auto a = args.array<const T, 2>("q1");
  auto b = args.array<const T, 2>("q2");
  if (!same_shape(a, b)) refuse_unequal_shapes({shaped(a), shaped(b)}, message);
  return {a, b};
}

}  // namespace

VESKAR_FUNCTION(admx_loglikelihood) { return loglikelihood<double>(args); }

VESKAR_FUNCTION(admx_loglikelihood_f32) { return loglikelihood<float>(args); }

VESKAR_FUNCTION(admx_rmse_f32) {
  auto [a, b] = two_equal<float>(args, "shape mismatch in admx_rmse_f32");
  return own(PyFloat_FromDouble(adamixture::rmse_f32(strided_view(a), strided_view(b)))).release();
}

VESKAR_FUNCTION(admx_rmse_f64) {
  auto [a, b] = two_equal<double>(args, "shape mismatch in admx_rmse_f64");
  return own(PyFloat_FromDouble(adamixture::rmse_f64(strided_view(a), strided_view(b)))).release();
}

VESKAR_FUNCTION(admx_kl_divergence) {
  auto [a, b] = two_equal<double>(args, "shape mismatch in admx_kl_divergence");
  return own(PyFloat_FromDouble(adamixture::kl_divergence(strided_view(a), strided_view(b)))).release();
}

VESKAR_FUNCTION(admx_map_q_f32) {
  auto q = args.array<const float, 2>("q");
  // The output is a new zeroed array with q's shape.
  Ref out = new_zeros<float>({q.shape(0), q.shape(1)});
  adamixture::map_q_f32(strided_view(q), array_data<float>(out));
  return out.release();
}

VESKAR_FUNCTION(admx_map_p_f32) {
  auto p = args.array<const float, 2>("p");
  Ref out = new_zeros<float>({p.shape(0), p.shape(1)});
  adamixture::map_p_f32(strided_view(p), array_data<float>(out));
  return out.release();
}

VESKAR_FUNCTION(admx_allele_frequency) {
  auto g = args.array<const std::uint8_t, 2>("g");
  // The output holds one float per row of g.
  Ref out = new_zeros<float>({g.shape(0)});
  const Pool pool(PoolPolicy::global());
  adamixture::allele_frequency(pool.threads(), strided_view(g), array_data<float>(out));
  return out.release();
}

// A count of 0 is refused, and larger counts are capped at kMaxPoolWorkers. A BoundaryError while
// building the pool is swallowed, so the call returns None either way.
VESKAR_FUNCTION(admx_set_threads) {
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
