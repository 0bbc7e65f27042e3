// ADMIXTURE Adam steps toward an EM target: allocating (float64) and in place (float64, float32).
#include "common/call_context.hpp"
#include "module/admx_common.hpp"

namespace veskar::py {
namespace {

using namespace admx_boundary;

// Names of one family: "p" or "q".
struct Names {
  // Each field is the argument key of one array: the current and target values, then the two
  // moment arrays.
  const char *x0, *x1, *m, *v;
};
constexpr Names kP{"p0", "p1", "m_p", "v_p"};
constexpr Names kQ{"q0", "q1", "m_q", "v_q"};

// "p0 not contiguous" for an input, "p0 is not contiguous" for an array written in place.
constexpr const char* kNotContiguous = " not contiguous";
constexpr const char* kIsNotContiguous = " is not contiguous";
// Raises with the name joined to the tail, so "p0" with kNotContiguous reads "p0 not contiguous".
void require_contiguous(bool c_contiguous, const char* name, const char* tail) {
  if (!c_contiguous) runtime_error(text(name, tail));
}

// The four rates are read in the element type T (f32 for float, f64 otherwise); the step count t
// is always read as u64.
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

// Reads four float64 matrices, checks they share one shape, writes the step into three freshly
// allocated arrays and returns them as a tuple (x, m, v); the inputs are left untouched.
PyObject* adam_new(Args& args, const Names& nm, const char* function, bool q_rows) {
  auto x0 = args.array<const double, 2>(nm.x0);
  auto x1 = args.array<const double, 2>(nm.x1);
  auto m = args.array<const double, 2>(nm.m);
  auto v = args.array<const double, 2>(nm.v);
  const auto a = adam_params<double>(args);
  if (!same_shape(x0, x1) || !same_shape(x0, m) || !same_shape(x0, v))
    refuse_unequal_shapes({shaped(x0), shaped(x1), shaped(m), shaped(v)},
                          text("shape mismatch in ", function, " (", nm.x0, "/", nm.x1, "/", nm.m, "/", nm.v, ")"));
  const std::size_t rows = x0.shape(0), k = x0.shape(1);
  // Contiguity and a non-empty k are demanded only when there are rows, so a (0, k) input passes
  // unchecked and yields three empty (0, k) results.
  if (rows > 0) {
    require_contiguous(x0.c_contiguous(), nm.x0, kNotContiguous);
    require_contiguous(x1.c_contiguous(), nm.x1, kNotContiguous);
    require_contiguous(m.c_contiguous(), nm.m, kNotContiguous);
    require_contiguous(v.c_contiguous(), nm.v, kNotContiguous);
    refuse_empty_k(k);
  }
  // Zero-filled so that the returned arrays are defined even when no step runs.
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

// Steps x0, m and v in place toward x1, for float64 or float32; returns None.
template <class T>
PyObject* adam_inplace(Args& args, const Names& nm, const char* function, bool q_rows) {
  const auto x0_out = out_arg<T>(args, nm.x0);
  auto x1 = args.array<const T, 2>(nm.x1);
  const auto m_out = out_arg<T>(args, nm.m);
  const auto v_out = out_arg<T>(args, nm.v);
  const auto a = adam_params<T>(args);
  // An x1 with a zero dimension skips the contiguity check; the shape tests below still apply to
  // it.
  if (x1.shape(0) > 0 && x1.shape(1) > 0) require_contiguous(x1.c_contiguous(), nm.x1, kNotContiguous);
  // All four share one shape; x1, always 2-D, can set it when the targets are not.
  const std::vector<Shaped> group{shaped(x0_out), shaped(x1), shaped(m_out), shaped(v_out)};
  // x0 must be 2-D and m and v must match it before rows and k are taken from it.
  if (x0_out.ndim() != 2 || !x0_out.same_as(m_out) || !x0_out.same_as(v_out))
    refuse_unequal_shapes(group, text("shape mismatch in ", function, ": ", nm.x0, "=", x0_out.shape_text(), ", ", nm.m,
                                      "=", m_out.shape_text(), ", ", nm.v, "=", v_out.shape_text()));
  const std::size_t rows = x0_out.dim(0), k = x0_out.dim(1);
  // x1 must equal (rows, k): x0 of 3×4 with x1 of 3×5 is refused with "expected [3,4]".
  if (!x0_out.is(x1.shape(0), x1.shape(1)))
    refuse_unequal_shapes(
        group, text("shape mismatch: ", nm.x1, "=", shape_list(x1), ", expected [", num(rows), ",", num(k), "]"));
  require_contiguous(x0_out.c_contiguous(), nm.x0, kIsNotContiguous);
  require_contiguous(m_out.c_contiguous(), nm.m, kIsNotContiguous);
  require_contiguous(v_out.c_contiguous(), nm.v, kIsNotContiguous);
  const auto x0 = x0_out.array(), m = m_out.array(), v = v_out.array();
  // Returns before refuse_empty_k, so any target shape with zero rows is accepted and nothing is
  // written.
  if (rows == 0) Py_RETURN_NONE;
  refuse_empty_k(k);
  // x0 is updated element by element from itself; every other pairing would read values
  // already overwritten.
  refuse_overlap({memory_of(x0), memory_of(m), memory_of(v)}, {memory_of(x1)});
  const Pool pool(PoolPolicy::global());
  // The same x0, m and v pointers are passed as both inputs and outputs, which is what makes the
  // step in place.
  adamixture::adam_step<T>(pool.threads(), x0.data(), x1.data(), m.data(), v.data(), x0.data(), m.data(), v.data(),
                           rows, k, a, q_rows);
  Py_RETURN_NONE;
}

}  // namespace

// The p forms pass q_rows false; the q forms below pass true, with the q argument names.
VESKAR_FUNCTION(admx_adam_update_p) { return adam_new(args, kP, "admx_adam_update_p", false); }

VESKAR_FUNCTION(admx_adam_update_q) { return adam_new(args, kQ, "admx_adam_update_q", true); }

VESKAR_FUNCTION(admx_adam_update_p_inplace) {
  return adam_inplace<double>(args, kP, "admx_adam_update_p_inplace", false);
}

VESKAR_FUNCTION(admx_adam_update_q_inplace) {
  return adam_inplace<double>(args, kQ, "admx_adam_update_q_inplace", true);
}

// Same as the float64 in-place form, but the arrays and rates are float32.
VESKAR_FUNCTION(admx_adam_update_p_inplace_f32) {
  return adam_inplace<float>(args, kP, "admx_adam_update_p_inplace_f32", false);
}

VESKAR_FUNCTION(admx_adam_update_q_inplace_f32) {
  return adam_inplace<float>(args, kQ, "admx_adam_update_q_inplace_f32", true);
}

}  // namespace veskar::py
