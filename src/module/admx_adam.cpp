// ADMIXTURE Adam steps toward an EM target: allocating (float64) and in place (float64, float32).
#include "common/call_context.hpp"
#include "module/admx_common.hpp"

namespace veskar::py {
namespace {

using namespace admx_boundary;

// Names of one family: "p" or "q".
struct Names {
  const char *x0, *x1, *m, *v;
};
constexpr Names kP{"p0", "p1", "m_p", "v_p"};
constexpr Names kQ{"q0", "q1", "m_q", "v_q"};

// "p0 not contiguous" for an input, "p0 is not contiguous" for an array written in place.
constexpr const char* kNotContiguous = " not contiguous";
constexpr const char* kIsNotContiguous = " is not contiguous";
void require_contiguous(bool c_contiguous, const char* name, const char* tail) {
  if (!c_contiguous) runtime_error(text(name, tail));
}

template <class T>
adamixture::AdamParams<T> adam_params(Args& args) {
  adamixture::AdamParams<T> a;
  if constexpr (std::is_same_v<T, float>) {
    a.alpha = args.f32("alpha");
    a.beta1 = args.f32("beta1");
    a.beta2 = args.f32("beta2");
    a.epsilon = args.f32("epsilon");
  } else {
    a.alpha = args.f64("alpha");
    a.beta1 = args.f64("beta1");
    a.beta2 = args.f64("beta2");
    a.epsilon = args.f64("epsilon");
  }
  a.t = args.u64("t");
  return a;
}

PyObject* adam_new(Args& args, const Names& nm, const char* function, bool q_rows) {
  auto x0 = args.array<const double, 2>(nm.x0);
  auto x1 = args.array<const double, 2>(nm.x1);
  auto m = args.array<const double, 2>(nm.m);
  auto v = args.array<const double, 2>(nm.v);
  const auto a = adam_params<double>(args);
  if (!same_shape(x0, x1) || !same_shape(x0, m) || !same_shape(x0, v))
    runtime_error(text("shape mismatch in ", function, " (", nm.x0, "/", nm.x1, "/", nm.m, "/", nm.v, ")"));
  const std::size_t rows = x0.shape(0), k = x0.shape(1);
  if (rows > 0) {
    require_contiguous(x0.c_contiguous(), nm.x0, kNotContiguous);
    require_contiguous(x1.c_contiguous(), nm.x1, kNotContiguous);
    require_contiguous(m.c_contiguous(), nm.m, kNotContiguous);
    require_contiguous(v.c_contiguous(), nm.v, kNotContiguous);
    refuse_empty_k(k);
  }
  Ref xo = new_zeros<double>({rows, k});
  Ref mo = new_zeros<double>({rows, k});
  Ref vo = new_zeros<double>({rows, k});
  if (rows > 0) {
    const Pool pool(PoolPolicy::global());
    adamixture::adam_step<double>(pool.threads(), x0.data(), x1.data(), m.data(), v.data(), array_data<double>(xo),
                                  array_data<double>(mo), array_data<double>(vo), rows, k, a, q_rows);
  }
  return own(PyTuple_Pack(3, xo.get(), mo.get(), vo.get())).release();
}

template <class T>
PyObject* adam_inplace(Args& args, const Names& nm, const char* function, bool q_rows) {
  const auto x0_out = out_arg<T>(args, nm.x0);
  auto x1 = args.array<const T, 2>(nm.x1);
  const auto m_out = out_arg<T>(args, nm.m);
  const auto v_out = out_arg<T>(args, nm.v);
  const auto a = adam_params<T>(args);
  if (x1.shape(0) > 0 && x1.shape(1) > 0) require_contiguous(x1.c_contiguous(), nm.x1, kNotContiguous);
  if (x0_out.ndim() != 2 || !x0_out.same_as(m_out) || !x0_out.same_as(v_out))
    runtime_error(text("shape mismatch in ", function, ": ", nm.x0, "=", x0_out.shape_text(), ", ", nm.m, "=",
                       m_out.shape_text(), ", ", nm.v, "=", v_out.shape_text()));
  const std::size_t rows = x0_out.dim(0), k = x0_out.dim(1);
  if (!x0_out.is(x1.shape(0), x1.shape(1)))
    runtime_error(text("shape mismatch: ", nm.x1, "=", shape_list(x1), ", expected [", num(rows), ",", num(k), "]"));
  require_contiguous(x0_out.c_contiguous(), nm.x0, kIsNotContiguous);
  require_contiguous(m_out.c_contiguous(), nm.m, kIsNotContiguous);
  require_contiguous(v_out.c_contiguous(), nm.v, kIsNotContiguous);
  const auto x0 = x0_out.array(), m = m_out.array(), v = v_out.array();
  if (rows == 0) Py_RETURN_NONE;
  refuse_empty_k(k);
  // x0 is updated element by element from itself; every other pairing would read values
  // already overwritten.
  refuse_overlap({memory_of(x0), memory_of(m), memory_of(v)}, {memory_of(x1)});
  const Pool pool(PoolPolicy::global());
  adamixture::adam_step<T>(pool.threads(), x0.data(), x1.data(), m.data(), v.data(), x0.data(), m.data(), v.data(),
                           rows, k, a, q_rows);
  Py_RETURN_NONE;
}

}  // namespace

VESKAR_FUNCTION(admx_adam_update_p, "admx_adam_update_p(p0, p1, m_p, v_p, alpha, beta1, beta2, epsilon, t)",
                "One Adam step of P toward its EM target, in float64, into new arrays.\n"
                "\n"
                "The EM target `p1` (from `admx_em_step`) gives the direction p1 - p0 of an\n"
                "Adam step with bias-corrected moments. The caller keeps the moments and the step\n"
                "number between calls, passing back the returned moments with the next `t`.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "p0 : numpy.ndarray of float64, shape (M, K)\n"
                "    The current the allele frequencies P.\n"
                "p1 : numpy.ndarray of float64, shape (M, K)\n"
                "    The EM target.\n"
                "m_p : numpy.ndarray of float64, shape (M, K)\n"
                "    First moments (zeros before the first step).\n"
                "v_p : numpy.ndarray of float64, shape (M, K)\n"
                "    Second moments (zeros before the first step).\n"
                "alpha : float\n"
                "    Step size.\n"
                "beta1 : float\n"
                "    Decay rate of the first moments.\n"
                "beta2 : float\n"
                "    Decay rate of the second moments.\n"
                "epsilon : float\n"
                "    Term added to the denominator of the step.\n"
                "t : int\n"
                "    The 1-based number of this step, for the bias corrections; non-negative.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "p_new : numpy.ndarray of float64, shape (M, K)\n"
                "    The updated the allele frequencies P.\n"
                "m_new : numpy.ndarray of float64, shape (M, K)\n"
                "    The updated first moments.\n"
                "v_new : numpy.ndarray of float64, shape (M, K)\n"
                "    The updated second moments.\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    \"shape mismatch in admx_adam_update_p (p0/p1/m_p/v_p)\" unless the four shapes are\n"
                "    equal; when there are rows, \"p0 not contiguous\", \"p1 not contiguous\", \"m_p not\n"
                "    contiguous\" or \"v_p not contiguous\" for an array that is not C-contiguous, and \"K\n"
                "    must be at least 1\" for arrays without columns.\n"
                "TypeError\n"
                "    For an array that is not a two-dimensional float64 array, or a scalar that is not\n"
                "    a number.\n"
                "OverflowError\n"
                "    For a negative `t`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "For every element, with d = x1 - x0 (target minus current value):\n"
                "m' = beta1 m + d (1 - beta1), v' = beta2 v + d (d (1 - beta2)) and\n"
                "x' = x0 + alpha (m' c1) / (epsilon + sqrt(v' c2)), clamped to [1e-5, 0.99999].\n"
                "The bias corrections are c1 = 1 / (1 - beta1^t) and c2 = 1 / (1 - beta2^t), each 1\n"
                "when its denominator is below 1e-14 in absolute value (so t = 0 applies none).\n"
                "\n"
                "With no rows, three empty arrays of shape (0, K) are returned.\n"
                "\n"
                "The rows are updated in parallel on the process-wide pool; each element depends only\n"
                "on its own position, so the result does not depend on the number of workers. The\n"
                "interpreter lock is held for the call.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> p0 = np.array([[0.2, 0.6], [0.9, 0.7]])\n"
                ">>> p1 = np.array([[0.3, 0.5], [0.95, 0.7]])\n"
                ">>> zeros = np.zeros_like(p0)\n"
                ">>> step = dict(alpha=0.01, beta1=0.9, beta2=0.999, epsilon=1e-8, t=1)\n"
                ">>> p, m_p, v_p = veskar.admx_adam_update_p(p0, p1, zeros, zeros, **step)\n"
                ">>> np.round(p - p0, 6)\n"
                "array([[ 0.01, -0.01],\n"
                "       [ 0.01,  0.  ]])\n"
                ">>> np.round(m_p, 6)\n"
                "array([[ 0.01 , -0.01 ],\n"
                "       [ 0.005,  0.   ]])\n") {
  return adam_new(args, kP, "admx_adam_update_p", false);
}

VESKAR_FUNCTION(admx_adam_update_q, "admx_adam_update_q(q0, q1, m_q, v_q, alpha, beta1, beta2, epsilon, t)",
                "One Adam step of Q toward its EM target, in float64, into new arrays.\n"
                "\n"
                "The EM target `q1` (from `admx_em_step`) gives the direction q1 - q0 of an\n"
                "Adam step with bias-corrected moments. The caller keeps the moments and the step\n"
                "number between calls, passing back the returned moments with the next `t`.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "q0 : numpy.ndarray of float64, shape (N, K)\n"
                "    The current the ancestry proportions Q.\n"
                "q1 : numpy.ndarray of float64, shape (N, K)\n"
                "    The EM target.\n"
                "m_q : numpy.ndarray of float64, shape (N, K)\n"
                "    First moments (zeros before the first step).\n"
                "v_q : numpy.ndarray of float64, shape (N, K)\n"
                "    Second moments (zeros before the first step).\n"
                "alpha : float\n"
                "    Step size.\n"
                "beta1 : float\n"
                "    Decay rate of the first moments.\n"
                "beta2 : float\n"
                "    Decay rate of the second moments.\n"
                "epsilon : float\n"
                "    Term added to the denominator of the step.\n"
                "t : int\n"
                "    The 1-based number of this step, for the bias corrections; non-negative.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "q_new : numpy.ndarray of float64, shape (N, K)\n"
                "    The updated the ancestry proportions Q.\n"
                "m_new : numpy.ndarray of float64, shape (N, K)\n"
                "    The updated first moments.\n"
                "v_new : numpy.ndarray of float64, shape (N, K)\n"
                "    The updated second moments.\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    \"shape mismatch in admx_adam_update_q (q0/q1/m_q/v_q)\" unless the four shapes are\n"
                "    equal; when there are rows, \"q0 not contiguous\", \"q1 not contiguous\", \"m_q not\n"
                "    contiguous\" or \"v_q not contiguous\" for an array that is not C-contiguous, and \"K\n"
                "    must be at least 1\" for arrays without columns.\n"
                "TypeError\n"
                "    For an array that is not a two-dimensional float64 array, or a scalar that is not\n"
                "    a number.\n"
                "OverflowError\n"
                "    For a negative `t`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "For every element, with d = x1 - x0 (target minus current value):\n"
                "m' = beta1 m + d (1 - beta1), v' = beta2 v + d (d (1 - beta2)) and\n"
                "x' = x0 + alpha (m' c1) / (epsilon + sqrt(v' c2)), clamped to [1e-5, 0.99999].\n"
                "The bias corrections are c1 = 1 / (1 - beta1^t) and c2 = 1 / (1 - beta2^t), each 1\n"
                "when its denominator is below 1e-14 in absolute value (so t = 0 applies none).\n"
                "\n"
                "After its K elements are updated, each row of Q is divided by its sum (set to 1/K\n"
                "when the sum is not finite and positive); the moments are stored before that and\n"
                "are not rescaled.\n"
                "\n"
                "With no rows, three empty arrays of shape (0, K) are returned.\n"
                "\n"
                "The rows are updated in parallel on the process-wide pool; each element depends only\n"
                "on its own position, so the result does not depend on the number of workers. The\n"
                "interpreter lock is held for the call.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> q0 = np.array([[0.5, 0.5], [0.2, 0.8]])\n"
                ">>> q1 = np.array([[0.7, 0.3], [0.2, 0.8]])\n"
                ">>> zeros = np.zeros_like(q0)\n"
                ">>> step = dict(alpha=0.01, beta1=0.9, beta2=0.999, epsilon=1e-8, t=1)\n"
                ">>> q, m_q, v_q = veskar.admx_adam_update_q(q0, q1, zeros, zeros, **step)\n"
                ">>> np.round(q, 6)\n"
                "array([[0.51, 0.49],\n"
                "       [0.2 , 0.8 ]])\n"
                ">>> q.sum(axis=1)\n"
                "array([1., 1.])\n") {
  return adam_new(args, kQ, "admx_adam_update_q", true);
}

VESKAR_FUNCTION(admx_adam_update_p_inplace,
                "admx_adam_update_p_inplace(p0, p1, m_p, v_p, alpha, beta1, beta2, epsilon, t)",
                "One Adam step of P toward its EM target, in float64, in place.\n"
                "\n"
                "The step of `admx_adam_update_p`, with the new values and moments written over\n"
                "`p0`, `m_p` and `v_p`; `p1` is only read.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "p0 : numpy.ndarray of float64, shape (M, K)\n"
                "    The current values of the allele frequencies P; overwritten with the updated ones.\n"
                "    Writeable and C-contiguous.\n"
                "p1 : numpy.ndarray of float64, shape (M, K)\n"
                "    The EM target; C-contiguous. Read only.\n"
                "m_p : numpy.ndarray of float64, shape (M, K)\n"
                "    First moments (zeros before the first step); updated in place. Writeable and\n"
                "    C-contiguous.\n"
                "v_p : numpy.ndarray of float64, shape (M, K)\n"
                "    Second moments (zeros before the first step); updated in place. Writeable and\n"
                "    C-contiguous.\n"
                "alpha : float\n"
                "    Step size.\n"
                "beta1 : float\n"
                "    Decay rate of the first moments.\n"
                "beta2 : float\n"
                "    Decay rate of the second moments.\n"
                "epsilon : float\n"
                "    Term added to the denominator of the step.\n"
                "t : int\n"
                "    The 1-based number of this step, for the bias corrections; non-negative.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "None\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    In this order: \"p1 not contiguous\"; \"shape mismatch in\n"
                "    admx_adam_update_p_inplace: p0=[..], m_p=[..], v_p=[..]\" unless p0, m_p, v_p are\n"
                "    two-dimensional with one shape; \"shape mismatch: p1=[..], expected [M,K]\"\n"
                "    when `p1` has another shape; \"p0 is not contiguous\", \"m_p is not contiguous\",\n"
                "    \"v_p is not contiguous\"; then, when there are rows, \"K must be at least 1\" and\n"
                "    \"output p0 shares memory with p1\" (or the pair that overlaps). Nothing is\n"
                "    written when a check fails.\n"
                "TypeError\n"
                "    For an array that is not a float64 array (two-dimensional for `p1`), a read-only\n"
                "    array to write, or a scalar that is not a number.\n"
                "OverflowError\n"
                "    For a negative `t`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "For every element, with d = x1 - x0 (target minus current value):\n"
                "m' = beta1 m + d (1 - beta1), v' = beta2 v + d (d (1 - beta2)) and\n"
                "x' = x0 + alpha (m' c1) / (epsilon + sqrt(v' c2)), clamped to [1e-5, 0.99999].\n"
                "The bias corrections are c1 = 1 / (1 - beta1^t) and c2 = 1 / (1 - beta2^t), each 1\n"
                "when its denominator is below 1e-14 in absolute value (so t = 0 applies none).\n"
                "\n"
                "With no rows nothing is written.\n"
                "\n"
                "The rows are updated in parallel on the process-wide pool; each element depends only\n"
                "on its own position, so the result does not depend on the number of workers. The\n"
                "interpreter lock is held for the call.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> p0 = np.array([[0.2, 0.6], [0.9, 0.7]])\n"
                ">>> p1 = np.array([[0.3, 0.5], [0.95, 0.7]])\n"
                ">>> m_p, v_p = np.zeros_like(p0), np.zeros_like(p0)\n"
                ">>> veskar.admx_adam_update_p_inplace(p0, p1, m_p, v_p, 0.01, 0.9, 0.999, 1e-8, 1)\n"
                ">>> np.round(p0, 6)\n"
                "array([[0.21, 0.59],\n"
                "       [0.91, 0.7 ]])\n") {
  return adam_inplace<double>(args, kP, "admx_adam_update_p_inplace", false);
}

VESKAR_FUNCTION(admx_adam_update_q_inplace,
                "admx_adam_update_q_inplace(q0, q1, m_q, v_q, alpha, beta1, beta2, epsilon, t)",
                "One Adam step of Q toward its EM target, in float64, in place.\n"
                "\n"
                "The step of `admx_adam_update_q`, with the new values and moments written over\n"
                "`q0`, `m_q` and `v_q`; `q1` is only read.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "q0 : numpy.ndarray of float64, shape (N, K)\n"
                "    The current values of the ancestry proportions Q; overwritten with the updated ones.\n"
                "    Writeable and C-contiguous.\n"
                "q1 : numpy.ndarray of float64, shape (N, K)\n"
                "    The EM target; C-contiguous. Read only.\n"
                "m_q : numpy.ndarray of float64, shape (N, K)\n"
                "    First moments (zeros before the first step); updated in place. Writeable and\n"
                "    C-contiguous.\n"
                "v_q : numpy.ndarray of float64, shape (N, K)\n"
                "    Second moments (zeros before the first step); updated in place. Writeable and\n"
                "    C-contiguous.\n"
                "alpha : float\n"
                "    Step size.\n"
                "beta1 : float\n"
                "    Decay rate of the first moments.\n"
                "beta2 : float\n"
                "    Decay rate of the second moments.\n"
                "epsilon : float\n"
                "    Term added to the denominator of the step.\n"
                "t : int\n"
                "    The 1-based number of this step, for the bias corrections; non-negative.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "None\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    In this order: \"q1 not contiguous\"; \"shape mismatch in\n"
                "    admx_adam_update_q_inplace: q0=[..], m_q=[..], v_q=[..]\" unless q0, m_q, v_q are\n"
                "    two-dimensional with one shape; \"shape mismatch: q1=[..], expected [N,K]\"\n"
                "    when `q1` has another shape; \"q0 is not contiguous\", \"m_q is not contiguous\",\n"
                "    \"v_q is not contiguous\"; then, when there are rows, \"K must be at least 1\" and\n"
                "    \"output q0 shares memory with q1\" (or the pair that overlaps). Nothing is\n"
                "    written when a check fails.\n"
                "TypeError\n"
                "    For an array that is not a float64 array (two-dimensional for `q1`), a read-only\n"
                "    array to write, or a scalar that is not a number.\n"
                "OverflowError\n"
                "    For a negative `t`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "For every element, with d = x1 - x0 (target minus current value):\n"
                "m' = beta1 m + d (1 - beta1), v' = beta2 v + d (d (1 - beta2)) and\n"
                "x' = x0 + alpha (m' c1) / (epsilon + sqrt(v' c2)), clamped to [1e-5, 0.99999].\n"
                "The bias corrections are c1 = 1 / (1 - beta1^t) and c2 = 1 / (1 - beta2^t), each 1\n"
                "when its denominator is below 1e-14 in absolute value (so t = 0 applies none).\n"
                "\n"
                "After its K elements are updated, each row of Q is divided by its sum (set to 1/K\n"
                "when the sum is not finite and positive); the moments are stored before that and\n"
                "are not rescaled.\n"
                "\n"
                "With no rows nothing is written.\n"
                "\n"
                "The rows are updated in parallel on the process-wide pool; each element depends only\n"
                "on its own position, so the result does not depend on the number of workers. The\n"
                "interpreter lock is held for the call.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> q0 = np.array([[0.5, 0.5], [0.2, 0.8]])\n"
                ">>> q1 = np.array([[0.7, 0.3], [0.2, 0.8]])\n"
                ">>> m_q, v_q = np.zeros_like(q0), np.zeros_like(q0)\n"
                ">>> veskar.admx_adam_update_q_inplace(q0, q1, m_q, v_q, 0.01, 0.9, 0.999, 1e-8, 1)\n"
                ">>> np.round(q0, 6)\n"
                "array([[0.51, 0.49],\n"
                "       [0.2 , 0.8 ]])\n") {
  return adam_inplace<double>(args, kQ, "admx_adam_update_q_inplace", true);
}

VESKAR_FUNCTION(admx_adam_update_p_inplace_f32,
                "admx_adam_update_p_inplace_f32(p0, p1, m_p, v_p, alpha, beta1, beta2, epsilon, t)",
                "One Adam step of P toward its EM target, in float32, in place.\n"
                "\n"
                "The step of `admx_adam_update_p`, with the new values and moments written over\n"
                "`p0`, `m_p` and `v_p`; `p1` is only read.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "p0 : numpy.ndarray of float32, shape (M, K)\n"
                "    The current values of the allele frequencies P; overwritten with the updated ones.\n"
                "    Writeable and C-contiguous.\n"
                "p1 : numpy.ndarray of float32, shape (M, K)\n"
                "    The EM target; C-contiguous. Read only.\n"
                "m_p : numpy.ndarray of float32, shape (M, K)\n"
                "    First moments (zeros before the first step); updated in place. Writeable and\n"
                "    C-contiguous.\n"
                "v_p : numpy.ndarray of float32, shape (M, K)\n"
                "    Second moments (zeros before the first step); updated in place. Writeable and\n"
                "    C-contiguous.\n"
                "alpha : float\n"
                "    Step size (used as float32).\n"
                "beta1 : float\n"
                "    Decay rate of the first moments (used as float32).\n"
                "beta2 : float\n"
                "    Decay rate of the second moments (used as float32).\n"
                "epsilon : float\n"
                "    Term added to the denominator of the step (used as float32).\n"
                "t : int\n"
                "    The 1-based number of this step, for the bias corrections; non-negative.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "None\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    In this order: \"p1 not contiguous\"; \"shape mismatch in\n"
                "    admx_adam_update_p_inplace_f32: p0=[..], m_p=[..], v_p=[..]\" unless p0, m_p, v_p are\n"
                "    two-dimensional with one shape; \"shape mismatch: p1=[..], expected [M,K]\"\n"
                "    when `p1` has another shape; \"p0 is not contiguous\", \"m_p is not contiguous\",\n"
                "    \"v_p is not contiguous\"; then, when there are rows, \"K must be at least 1\" and\n"
                "    \"output p0 shares memory with p1\" (or the pair that overlaps). Nothing is\n"
                "    written when a check fails.\n"
                "TypeError\n"
                "    For an array that is not a float32 array (two-dimensional for `p1`), a read-only\n"
                "    array to write, or a scalar that is not a number.\n"
                "OverflowError\n"
                "    For a negative `t`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "For every element, with d = x1 - x0 (target minus current value):\n"
                "m' = beta1 m + d (1 - beta1), v' = beta2 v + d (d (1 - beta2)) and\n"
                "x' = x0 + alpha (m' c1) / (epsilon + sqrt(v' c2)), clamped to [1e-5, 0.99999].\n"
                "The bias corrections are c1 = 1 / (1 - beta1^t) and c2 = 1 / (1 - beta2^t), each 1\n"
                "when its denominator is below 1e-8 in absolute value (so t = 0 applies none).\n"
                "\n"
                "With no rows nothing is written.\n"
                "\n"
                "The rows are updated in parallel on the process-wide pool; each element depends only\n"
                "on its own position, so the result does not depend on the number of workers. The\n"
                "interpreter lock is held for the call.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> p0 = np.array([[0.2, 0.6], [0.9, 0.7]], dtype=np.float32)\n"
                ">>> p1 = np.array([[0.3, 0.5], [0.95, 0.7]], dtype=np.float32)\n"
                ">>> m_p, v_p = np.zeros_like(p0), np.zeros_like(p0)\n"
                ">>> veskar.admx_adam_update_p_inplace_f32(p0, p1, m_p, v_p, 0.01, 0.9, 0.999, 1e-8, 1)\n"
                ">>> np.round(p0, 6)\n"
                "array([[0.21, 0.59],\n"
                "       [0.91, 0.7 ]], dtype=float32)\n") {
  return adam_inplace<float>(args, kP, "admx_adam_update_p_inplace_f32", false);
}

VESKAR_FUNCTION(admx_adam_update_q_inplace_f32,
                "admx_adam_update_q_inplace_f32(q0, q1, m_q, v_q, alpha, beta1, beta2, epsilon, t)",
                "One Adam step of Q toward its EM target, in float32, in place.\n"
                "\n"
                "The step of `admx_adam_update_q`, with the new values and moments written over\n"
                "`q0`, `m_q` and `v_q`; `q1` is only read.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "q0 : numpy.ndarray of float32, shape (N, K)\n"
                "    The current values of the ancestry proportions Q; overwritten with the updated ones.\n"
                "    Writeable and C-contiguous.\n"
                "q1 : numpy.ndarray of float32, shape (N, K)\n"
                "    The EM target; C-contiguous. Read only.\n"
                "m_q : numpy.ndarray of float32, shape (N, K)\n"
                "    First moments (zeros before the first step); updated in place. Writeable and\n"
                "    C-contiguous.\n"
                "v_q : numpy.ndarray of float32, shape (N, K)\n"
                "    Second moments (zeros before the first step); updated in place. Writeable and\n"
                "    C-contiguous.\n"
                "alpha : float\n"
                "    Step size (used as float32).\n"
                "beta1 : float\n"
                "    Decay rate of the first moments (used as float32).\n"
                "beta2 : float\n"
                "    Decay rate of the second moments (used as float32).\n"
                "epsilon : float\n"
                "    Term added to the denominator of the step (used as float32).\n"
                "t : int\n"
                "    The 1-based number of this step, for the bias corrections; non-negative.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "None\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    In this order: \"q1 not contiguous\"; \"shape mismatch in\n"
                "    admx_adam_update_q_inplace_f32: q0=[..], m_q=[..], v_q=[..]\" unless q0, m_q, v_q are\n"
                "    two-dimensional with one shape; \"shape mismatch: q1=[..], expected [N,K]\"\n"
                "    when `q1` has another shape; \"q0 is not contiguous\", \"m_q is not contiguous\",\n"
                "    \"v_q is not contiguous\"; then, when there are rows, \"K must be at least 1\" and\n"
                "    \"output q0 shares memory with q1\" (or the pair that overlaps). Nothing is\n"
                "    written when a check fails.\n"
                "TypeError\n"
                "    For an array that is not a float32 array (two-dimensional for `q1`), a read-only\n"
                "    array to write, or a scalar that is not a number.\n"
                "OverflowError\n"
                "    For a negative `t`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "For every element, with d = x1 - x0 (target minus current value):\n"
                "m' = beta1 m + d (1 - beta1), v' = beta2 v + d (d (1 - beta2)) and\n"
                "x' = x0 + alpha (m' c1) / (epsilon + sqrt(v' c2)), clamped to [1e-5, 0.99999].\n"
                "The bias corrections are c1 = 1 / (1 - beta1^t) and c2 = 1 / (1 - beta2^t), each 1\n"
                "when its denominator is below 1e-8 in absolute value (so t = 0 applies none).\n"
                "\n"
                "After its K elements are updated, each row of Q is divided by its sum (set to 1/K\n"
                "when the sum is not finite and positive); the moments are stored before that and\n"
                "are not rescaled.\n"
                "\n"
                "With no rows nothing is written.\n"
                "\n"
                "The rows are updated in parallel on the process-wide pool; each element depends only\n"
                "on its own position, so the result does not depend on the number of workers. The\n"
                "interpreter lock is held for the call.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> q0 = np.array([[0.5, 0.5], [0.2, 0.8]], dtype=np.float32)\n"
                ">>> q1 = np.array([[0.7, 0.3], [0.2, 0.8]], dtype=np.float32)\n"
                ">>> m_q, v_q = np.zeros_like(q0), np.zeros_like(q0)\n"
                ">>> veskar.admx_adam_update_q_inplace_f32(q0, q1, m_q, v_q, 0.01, 0.9, 0.999, 1e-8, 1)\n"
                ">>> np.round(q0, 6)\n"
                "array([[0.51, 0.49],\n"
                "       [0.2 , 0.8 ]], dtype=float32)\n") {
  return adam_inplace<float>(args, kQ, "admx_adam_update_q_inplace_f32", true);
}

}  // namespace veskar::py
