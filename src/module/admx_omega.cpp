// Products of the centred ADMIXTURE genotype matrix with a thin Omega, and the power step that
// chains them. These calls keep the interpreter lock; their loops run on the process-wide pool.
#include <vector>

#include "common/call_context.hpp"
#include "module/admx_common.hpp"
#include "stats/rsvd/omega.hpp"

namespace veskar::py {
namespace {

using namespace admx_boundary;

std::string shape_text(const Array<const std::uint8_t, 2>& g, const Array<const float, 2>& omega, const char* rule) {
  return text("shape mismatch: G is (", num(g.shape(0)), ",", num(g.shape(1)), "), omega is (", num(omega.shape(0)),
              ",", num(omega.shape(1)), "), expected omega rows == G ", rule);
}

// f read through its stride.
std::vector<float> f_values(const Array<const float, 1>& f) {
  std::vector<float> v(f.shape(0));
  for (std::size_t j = 0; j < v.size(); ++j) v[j] = f.at(j);
  return v;
}

void check_f_length(const Array<const float, 1>& f, std::size_t m) {
  if (f.shape(0) != m) runtime_error(text("shape mismatch: f length=", num(f.shape(0)), " expected ", num(m)));
}

// An in-place target: row-major contiguous, else the function's message.
std::span<float> target(const Array<float, 2>& a, const char* message) {
  require_c_contiguous(a, message);
  return {a.data(), a.size()};
}
std::span<const float> flat_omega(const Array<const float, 2>& omega) {
  require_c_contiguous(omega, "omega not contiguous");
  return {omega.data(), omega.size()};
}
std::span<const float> flat_f(const Array<const float, 1>& f) {
  if (!f.contiguous_1d()) runtime_error("f not contiguous");
  return {f.data(), f.size()};
}

// A'·omega (transposed) or A·omega into a new array; omega and f read through their strides.
PyObject* allocating_product(Args& args, bool transposed) {
  auto g = args.array<const std::uint8_t, 2>("g");
  auto omega = args.array<const float, 2>("omega");
  auto f = args.array<const float, 1>("f");
  if (g.shape(transposed ? 0 : 1) != omega.shape(0)) runtime_error(shape_text(g, omega, transposed ? "rows" : "cols"));
  check_f_length(f, g.shape(0));
  Ref out = new_zeros<float>({g.shape(transposed ? 1 : 0), omega.shape(1)});
  const auto product = transposed ? rsvd::multiply_at_omega : rsvd::multiply_a_omega;
  const Pool pool(PoolPolicy::global());
  product(pool.threads(), strided_view(g), strided_view(omega), f_values(f), array_data<float>(out));
  return out.release();
}

std::size_t tile_of(const Args& args) {
  const auto t = args.opt_u64("tile_cols");
  return t ? static_cast<std::size_t>(*t) : 1024;
}

}  // namespace

VESKAR_FUNCTION(admx_multiply_at_omega) { return allocating_product(args, true); }

VESKAR_FUNCTION(admx_multiply_a_omega) { return allocating_product(args, false); }

VESKAR_FUNCTION(admx_multiply_at_omega_inplace) {
  auto g = args.array<const std::uint8_t, 2>("g");
  auto omega = args.array<const float, 2>("omega");
  auto f = args.array<const float, 1>("f");
  auto out = args.array<float, 2>("out");
  const std::size_t tile = tile_of(args);
  if (g.shape(0) != omega.shape(0))
    runtime_error(text("shape mismatch: G rows=", num(g.shape(0)), ", omega rows=", num(omega.shape(0))));
  const auto o = target(out, "output not contiguous");
  const auto w = flat_omega(omega);
  const auto fv = flat_f(f);
  refuse_overlap({memory_of(out)}, {memory_of(g)});
  const Pool pool(PoolPolicy::global());
  rsvd::at_omega_tiles(pool.threads(), strided_view(g), w, fv, o, omega.shape(1), tile);
  Py_RETURN_NONE;
}

VESKAR_FUNCTION(admx_multiply_a_omega_inplace) {
  auto g = args.array<const std::uint8_t, 2>("g");
  auto omega = args.array<const float, 2>("omega");
  auto f = args.array<const float, 1>("f");
  auto out = args.array<float, 2>("out");
  const auto o = target(out, "output not contiguous");
  const auto w = flat_omega(omega);
  const auto fv = flat_f(f);
  refuse_overlap({memory_of(out)}, {memory_of(g)});
  const Pool pool(PoolPolicy::global());
  rsvd::a_omega_rows(pool.threads(), strided_view(g), w, fv, o, omega.shape(1));
  Py_RETURN_NONE;
}

VESKAR_FUNCTION(admx_rsvd_power_step_inplace) {
  auto g = args.array<const std::uint8_t, 2>("g");
  auto omega = args.array<const float, 2>("omega");
  auto f = args.array<const float, 1>("f");
  auto y_out = args.array<float, 2>("y_out");
  auto g_small_out = args.array<float, 2>("g_small_out");
  const std::size_t tile = tile_of(args);
  const auto small = target(g_small_out, "g_small_out not contiguous");
  const auto y = target(y_out, "y_out not contiguous");
  const auto w = flat_omega(omega);
  const auto fv = flat_f(f);
  refuse_overlap({memory_of(g_small_out), memory_of(y_out)}, {memory_of(g)});
  const std::size_t k = omega.shape(1);
  const Pool pool(PoolPolicy::global());
  rsvd::a_omega_rows(pool.threads(), strided_view(g), w, fv, small, k);
  rsvd::at_omega_tiles(pool.threads(), strided_view(g), small, fv, y, k, tile);
  Py_RETURN_NONE;
}

}  // namespace veskar::py
