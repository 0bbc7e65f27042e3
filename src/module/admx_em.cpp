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
  // The three inputs must agree first, so m, n and k below come from consistent shapes and a G, P
  // or Q mismatch is reported before any output problem.
  check_gpq_shapes(g, p, q);
  const std::size_t m = g.shape(0), n = g.shape(1), k = p.shape(1);
  // Callers pass p_em and q_em together or both null, so only p_em is tested for presence. For
  // example, with m=3, n=4, k=2, p_em must be 2-D (3,2) and q_em (4,2); any other dimension count
  // also fails is().
  if (p_em && (!p_em->is(m, k) || !q_em->is(n, k))) {
    const std::string old = text("output shape mismatch: p_em=", p_em->shape_text(), ", q_em=", q_em->shape_text(),
                                 ", expected (", num(m), ",", num(k), ") and (", num(n), ",", num(k), ")");
    // When both outputs are wrong, p_em is blamed first; q_em is blamed only when p_em is right.
    if (!p_em->is(m, k)) refuse_shape(shaped(*p_em), {m, k}, {}, old);
    refuse_shape(shaped(*q_em), {n, k}, {}, old);
  }
  // Contiguity comes after every shape check, so a shape message wins over a contiguity message.
  require_c_contiguous(p, "p: P not contiguous");
  require_c_contiguous(q, "q: Q not contiguous");
  if (p_em) {
    if (!p_em->c_contiguous()) runtime_error("p_em is not contiguous");
    if (!q_em->c_contiguous()) runtime_error("q_em is not contiguous");
  }
}

// The outputs are written while g, p and q are still being read, so their bytes are checked
// against the three inputs.
template <class T>
void refuse_em_overlap(const Array<const std::uint8_t, 2>& g, const Array<const T, 2>& p, const Array<const T, 2>& q,
                       const Array<T, 2>& p_em, const Array<T, 2>& q_em) {
  refuse_overlap({memory_of(p_em), memory_of(q_em)}, {memory_of(g), memory_of(p), memory_of(q)});
}

}  // namespace

// The outputs are allocated fresh and zeroed here, so no overlap check is needed. The result is
// the tuple (p_em, q_em).
VESKAR_FUNCTION(admx_em_step) {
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
  // PyTuple_Pack takes its own references, and the two Refs drop theirs when they go out of scope.
  return own(PyTuple_Pack(2, p_em.get(), q_em.get())).release();
}

VESKAR_FUNCTION(admx_em_step_inplace) {
  auto g = args.array<const std::uint8_t, 2>("g");
  auto p = args.array<const double, 2>("p");
  auto q = args.array<const double, 2>("q");
  const auto p_out = out_arg<double>(args, "p_em");
  const auto q_out = out_arg<double>(args, "q_em");
  check_em<double>(g, p, q, &p_out, &q_out);
  // array() is safe here only because check_em has already confirmed both outputs are 2-D with the
  // expected extents.
  const auto p_em = p_out.array(), q_em = q_out.array();
  refuse_empty_k(p.shape(1));
  refuse_em_overlap(g, p, q, p_em, q_em);
  const Pool pool(PoolPolicy::global());
  adamixture::em_step_f64(pool.threads(), strided_view(g), p.data(), q.data(), p.shape(1), p_em.data(), q_em.data());
  Py_RETURN_NONE;
}

// Single-precision step into the caller's p_em and q_em. The kernel reports failure through its
// return value and fills message.
VESKAR_FUNCTION(admx_em_step_inplace_f32) {
  auto g = args.array<const std::uint8_t, 2>("g");
  auto p = args.array<const float, 2>("p");
  auto q = args.array<const float, 2>("q");
  const auto p_out = out_arg<float>(args, "p_em");
  const auto q_out = out_arg<float>(args, "q_em");
  const auto tile_cols = args.opt_u64("tile_cols");
  check_em<float>(g, p, q, &p_out, &q_out);
  const auto p_em = p_out.array(), q_em = q_out.array();
  const std::size_t m = g.shape(0), n = g.shape(1), k = p.shape(1);
  // When G has no rows or no columns, the call returns None before K is checked, so an empty G
  // with K=0 is accepted and nothing is written.
  if (m == 0 || n == 0) Py_RETURN_NONE;
  refuse_empty_k(k);
  refuse_em_overlap(g, p, q, p_em, q_em);
  // Per-call scratch space: n floats and n*k floats, each zero-initialised.
  std::vector<float> n_scratch(n, 0.0f), c_scratch(n * k, 0.0f);
  // With tile_cols given, the tile is that value, but at least 1, so 0 becomes 1. Without it, the
  // tile is n, for example 500 for 500 columns.
  const std::size_t tile = std::max<std::size_t>(tile_cols ? static_cast<std::size_t>(*tile_cols) : n, 1);
  std::string message;
  const Pool pool(PoolPolicy::global());
  if (!adamixture::em_kernel_f32(pool.threads(), strided_view(g), {p.data(), m * k}, {q.data(), n * k},
                                 {p_em.data(), m * k}, {q_em.data(), n * k}, n_scratch, c_scratch, tile, message))
    runtime_error(message);
  Py_RETURN_NONE;
}

VESKAR_FUNCTION(admx_adam_optimize_f32) {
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
  // Unlike the single-precision step, an empty M, N or K here is an error rather than a silent
  // return.
  if (m == 0 || n == 0 || k == 0) runtime_error("invalid empty input matrix for ADAM optimization");
  require_c_contiguous(p0, "p0: P0 not contiguous");
  require_c_contiguous(q0, "q0: Q0 not contiguous");
  o.tile = std::max<std::size_t>(tile_cols ? static_cast<std::size_t>(*tile_cols) : n, 1);

  const Pool pool(PoolPolicy::global());
  // The result's p and q are copied below into new (m,k) and (n,k) arrays. The return value is (P,
  // Q, loglik, iterations).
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
