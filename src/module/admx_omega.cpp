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

std::string length_text(const char* what, std::size_t got, std::size_t expected) {
  return text("shape mismatch: ", what, " length=", num(got), " expected ", num(expected));
}

// f has a value per marker, as g has rows (and omega has, when it multiplies A').
void check_f_length(const Array<const std::uint8_t, 2>& g, const Array<const float, 2>& omega,
                    const Array<const float, 1>& f, bool omega_by_marker) {
  if (f.shape(0) == g.shape(0)) return;
  std::vector<Axis> markers{axis_of(g, 0), axis_of(f, 0)};
  if (omega_by_marker) markers.insert(markers.begin() + 1, axis_of(omega, 0));
  shared_extent(markers, length_text("f", f.shape(0), g.shape(0)));
}

// The length checks of the in-place products, made here first to name the argument and both
// shapes: out must hold rows x K values, whatever its shape.
void check_out_length(const Array<float, 2>& out, std::size_t rows, std::size_t k) {
  if (out.size() != rows * k) require_shape(out, {rows, k}, length_text("out", out.size(), rows * k));
}
// A·omega: f per marker, omega N x K, out M x K.
void check_a_omega_lengths(const Array<const std::uint8_t, 2>& g, const Array<const float, 2>& omega,
                           const Array<const float, 1>& f, const Array<float, 2>& out) {
  check_f_length(g, omega, f, false);
  const std::size_t k = omega.shape(1);
  if (omega.size() != g.shape(1) * k)
    shared_extent({axis_of(g, 1), axis_of(omega, 0)}, length_text("omega", omega.size(), g.shape(1) * k));
  check_out_length(out, g.shape(0), k);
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
  if (g.shape(transposed ? 0 : 1) != omega.shape(0)) {
    std::vector<Axis> shared{axis_of(g, transposed ? 0 : 1), axis_of(omega, 0)};
    if (transposed) shared.push_back(axis_of(f, 0));
    shared_extent(shared, shape_text(g, omega, transposed ? "rows" : "cols"));
  }
  check_f_length(g, omega, f, transposed);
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
    shared_extent({axis_of(g, 0), axis_of(omega, 0), axis_of(f, 0)},
                  text("shape mismatch: G rows=", num(g.shape(0)), ", omega rows=", num(omega.shape(0))));
  const auto o = target(out, "out: output not contiguous");
  const auto w = flat_omega(omega);
  const auto fv = flat_f(f);
  refuse_overlap({memory_of(out)}, {memory_of(g)});
  check_f_length(g, omega, f, true);
  check_out_length(out, g.shape(1), omega.shape(1));
  const Pool pool(PoolPolicy::global());
  rsvd::at_omega_tiles(pool.threads(), strided_view(g), w, fv, o, omega.shape(1), tile);
  Py_RETURN_NONE;
}

VESKAR_FUNCTION(admx_multiply_a_omega_inplace) {
  auto g = args.array<const std::uint8_t, 2>("g");
  auto omega = args.array<const float, 2>("omega");
  auto f = args.array<const float, 1>("f");
  auto out = args.array<float, 2>("out");
  const auto o = target(out, "out: output not contiguous");
  const auto w = flat_omega(omega);
  const auto fv = flat_f(f);
  refuse_overlap({memory_of(out)}, {memory_of(g)});
  check_a_omega_lengths(g, omega, f, out);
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
  check_a_omega_lengths(g, omega, f, g_small_out);
  const Pool pool(PoolPolicy::global());
  rsvd::a_omega_rows(pool.threads(), strided_view(g), w, fv, small, k);
  // A wrong y_out keeps the first product in g_small_out.
  check_out_length(y_out, g.shape(1), k);
  rsvd::at_omega_tiles(pool.threads(), strided_view(g), small, fv, y, k, tile);
  Py_RETURN_NONE;
}

}  // namespace veskar::py
