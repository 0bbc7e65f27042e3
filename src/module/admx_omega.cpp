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

VESKAR_FUNCTION(admx_multiply_at_omega, "admx_multiply_at_omega(g, omega, f)",
                "Product of the transposed centred genotype matrix with omega, Aᵀ omega.\n"
                "\n"
                "The centred matrix A (M x N) is never built: A[j, i] = G[j, i] - 2 f[j] in float32,\n"
                "and 0 for a missing genotype (3). A new array receives the product.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "g : numpy.ndarray of uint8, shape (M, N)\n"
                "    Genotypes, one row per marker and one column per sample: copies of the counted\n"
                "    allele (0, 1 or 2), 3 for a missing call; any other value is used as a dosage.\n"
                "    Any memory layout.\n"
                "omega : numpy.ndarray of float32, shape (M, K)\n"
                "    One row per marker. Any memory layout.\n"
                "f : numpy.ndarray of float32, shape (M,)\n"
                "    Frequency of the counted allele of each marker (as `admx_allele_frequency`\n"
                "    gives it); each genotype is centred by twice its marker's value.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray of float32, shape (N, K)\n"
                "    Aᵀ omega, one row per sample.\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    \"shape mismatch: G is (M,N), omega is (..), expected omega rows == G rows\" when\n"
                "    omega has the wrong number of rows, then \"shape mismatch: f length={} expected\n"
                "    {}\" when f does not have M values.\n"
                "TypeError\n"
                "    For an argument that is not an array of the stated dtype and dimensions.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "out[i, c] is the float32 sum over markers j in order of A[j, i] omega[j, c].\n"
                "The interpreter lock is held for the call; rows run in parallel on the process-wide\n"
                "pool, each summed by one task in a fixed order, so the result does not depend on the\n"
                "number of workers.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> g = np.array([[0, 1, 2, 1], [2, 2, 1, 3], [0, 0, 1, 1]], dtype=np.uint8)\n"
                ">>> f = veskar.admx_allele_frequency(g)\n"
                ">>> a = np.where(g == 3, 0, g - 2 * f[:, None]).astype(np.float32)\n"
                ">>> omega = np.arange(6, dtype=np.float32).reshape(3, 2)\n"
                ">>> out = veskar.admx_multiply_at_omega(g, omega, f)\n"
                ">>> out.shape, bool(np.allclose(out, a.T @ omega, atol=1e-5))\n"
                "((4, 2), True)\n") {
  return allocating_product(args, true);
}

VESKAR_FUNCTION(admx_multiply_a_omega, "admx_multiply_a_omega(g, omega, f)",
                "Product of the centred genotype matrix with omega, A omega.\n"
                "\n"
                "The centred matrix A (M x N) is never built: A[j, i] = G[j, i] - 2 f[j] in float32,\n"
                "and 0 for a missing genotype (3). A new array receives the product.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "g : numpy.ndarray of uint8, shape (M, N)\n"
                "    Genotypes, one row per marker and one column per sample: copies of the counted\n"
                "    allele (0, 1 or 2), 3 for a missing call; any other value is used as a dosage.\n"
                "    Any memory layout.\n"
                "omega : numpy.ndarray of float32, shape (N, K)\n"
                "    One row per sample. Any memory layout.\n"
                "f : numpy.ndarray of float32, shape (M,)\n"
                "    Frequency of the counted allele of each marker (as `admx_allele_frequency`\n"
                "    gives it); each genotype is centred by twice its marker's value.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray of float32, shape (M, K)\n"
                "    A omega, one row per marker.\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    \"shape mismatch: G is (M,N), omega is (..), expected omega rows == G cols\" when\n"
                "    omega has the wrong number of rows, then \"shape mismatch: f length={} expected\n"
                "    {}\" when f does not have M values.\n"
                "TypeError\n"
                "    For an argument that is not an array of the stated dtype and dimensions.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "out[j, c] is the float32 sum over samples i in order of A[j, i] omega[i, c].\n"
                "The interpreter lock is held for the call; rows run in parallel on the process-wide\n"
                "pool, each summed by one task in a fixed order, so the result does not depend on the\n"
                "number of workers.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> g = np.array([[0, 1, 2, 1], [2, 2, 1, 3], [0, 0, 1, 1]], dtype=np.uint8)\n"
                ">>> f = veskar.admx_allele_frequency(g)\n"
                ">>> a = np.where(g == 3, 0, g - 2 * f[:, None]).astype(np.float32)\n"
                ">>> omega = np.arange(8, dtype=np.float32).reshape(4, 2)\n"
                ">>> out = veskar.admx_multiply_a_omega(g, omega, f)\n"
                ">>> out.shape, bool(np.allclose(out, a @ omega, atol=1e-5))\n"
                "((3, 2), True)\n") {
  return allocating_product(args, false);
}

VESKAR_FUNCTION(admx_multiply_at_omega_inplace, "admx_multiply_at_omega_inplace(g, omega, f, out, tile_cols=None)",
                "Product of the transposed centred genotype matrix with omega, Aᵀ omega, in place.\n"
                "\n"
                "The centred matrix A (M x N) is never built: A[j, i] = G[j, i] - 2 f[j] in float32,\n"
                "and 0 for a missing genotype (3). The product is written over `out`.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "g : numpy.ndarray of uint8, shape (M, N)\n"
                "    Genotypes, one row per marker and one column per sample: copies of the counted\n"
                "    allele (0, 1 or 2), 3 for a missing call; any other value is used as a dosage.\n"
                "    Any memory layout.\n"
                "omega : numpy.ndarray of float32, shape (M, K)\n"
                "    One row per marker; C-contiguous.\n"
                "f : numpy.ndarray of float32, shape (M,)\n"
                "    Frequency of the counted allele of each marker (as `admx_allele_frequency`\n"
                "    gives it); contiguous.\n"
                "out : numpy.ndarray of float32, N x K elements\n"
                "    Receives Aᵀ omega in row-major order; writeable and C-contiguous, sharing no\n"
                "    memory with g. Only its number of elements is checked, not its shape.\n"
                "tile_cols : int, optional\n"
                "    Samples per tile; None means 1024, 0 means 1.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "None\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    In this order: \"shape mismatch: G rows={}, omega rows={}\"; \"output not\n"
                "    contiguous\", \"omega not contiguous\", \"f not contiguous\"; \"output out shares memory\n"
                "    with g\"; \"shape mismatch: f length={} expected {}\", \"shape mismatch: omega\n"
                "    length={} expected {}\" (M K values), \"shape mismatch: out length={} expected\n"
                "    {}\" (K N values).\n"
                "TypeError\n"
                "    For an argument that is not an array of the stated dtype and dimensions, or a\n"
                "    read-only `out`.\n"
                "OverflowError\n"
                "    For a negative `tile_cols`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "out[i, c] is the float32 sum over markers j of A[j, i] omega[j, c].\n"
                "The interpreter lock is held for the call. Samples are taken in tiles of `tile_cols`\n"
                "(None means 1024, 0 means 1); each tile's markers are summed in fixed chunks on the\n"
                "process-wide pool, so the result depends neither on the tile nor on the number of\n"
                "workers.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> g = np.array([[0, 1, 2, 1], [2, 2, 1, 3], [0, 0, 1, 1]], dtype=np.uint8)\n"
                ">>> f = veskar.admx_allele_frequency(g)\n"
                ">>> a = np.where(g == 3, 0, g - 2 * f[:, None]).astype(np.float32)\n"
                ">>> omega = np.arange(6, dtype=np.float32).reshape(3, 2)\n"
                ">>> out = np.empty((4, 2), dtype=np.float32)\n"
                ">>> veskar.admx_multiply_at_omega_inplace(g, omega, f, out, tile_cols=2)\n"
                ">>> bool(np.allclose(out, a.T @ omega, atol=1e-5))\n"
                "True\n") {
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

VESKAR_FUNCTION(admx_multiply_a_omega_inplace, "admx_multiply_a_omega_inplace(g, omega, f, out)",
                "Product of the centred genotype matrix with omega, A omega, into a caller array.\n"
                "\n"
                "The centred matrix A (M x N) is never built: A[j, i] = G[j, i] - 2 f[j] in float32,\n"
                "and 0 for a missing genotype (3). The product is written over `out`.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "g : numpy.ndarray of uint8, shape (M, N)\n"
                "    Genotypes, one row per marker and one column per sample: copies of the counted\n"
                "    allele (0, 1 or 2), 3 for a missing call; any other value is used as a dosage.\n"
                "    Any memory layout.\n"
                "omega : numpy.ndarray of float32, shape (N, K)\n"
                "    One row per sample; C-contiguous.\n"
                "f : numpy.ndarray of float32, shape (M,)\n"
                "    Frequency of the counted allele of each marker (as `admx_allele_frequency`\n"
                "    gives it); contiguous.\n"
                "out : numpy.ndarray of float32, M x K elements\n"
                "    Receives A omega in row-major order; writeable and C-contiguous, sharing no memory\n"
                "    with g. Only its number of elements is checked, not its shape.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "None\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    In this order: \"output not contiguous\", \"omega not contiguous\", \"f not contiguous\";\n"
                "    \"output out shares memory with g\"; \"shape mismatch: f length={} expected {}\",\n"
                "    \"shape mismatch: omega length={} expected {}\" (N K values), \"shape mismatch: out\n"
                "    length={} expected {}\" (M K values).\n"
                "TypeError\n"
                "    For an argument that is not an array of the stated dtype and dimensions, or a\n"
                "    read-only `out`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "out[j, c] is the float32 sum over samples i in order of A[j, i] omega[i, c].\n"
                "The interpreter lock is held for the call; rows run in parallel on the process-wide\n"
                "pool, each summed by one task in a fixed order, so the result does not depend on the\n"
                "number of workers.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> g = np.array([[0, 1, 2, 1], [2, 2, 1, 3], [0, 0, 1, 1]], dtype=np.uint8)\n"
                ">>> f = veskar.admx_allele_frequency(g)\n"
                ">>> a = np.where(g == 3, 0, g - 2 * f[:, None]).astype(np.float32)\n"
                ">>> omega = np.arange(8, dtype=np.float32).reshape(4, 2)\n"
                ">>> out = np.empty((3, 2), dtype=np.float32)\n"
                ">>> veskar.admx_multiply_a_omega_inplace(g, omega, f, out)\n"
                ">>> np.array_equal(out, veskar.admx_multiply_a_omega(g, omega, f))\n"
                "True\n") {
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

VESKAR_FUNCTION(admx_rsvd_power_step_inplace,
                "admx_rsvd_power_step_inplace(g, omega, f, y_out, g_small_out, tile_cols=None)",
                "One power step of a randomised SVD: Aᵀ (A omega), into caller arrays.\n"
                "\n"
                "The centred matrix A (M x N) is never built: A[j, i] = G[j, i] - 2 f[j] in float32,\n"
                "and 0 for a missing genotype (3).\n"
                "First `g_small_out` receives A omega (M x K), then `y_out` receives\n"
                "Aᵀ g_small_out (N x K), the two products of `admx_multiply_a_omega_inplace` and\n"
                "`admx_multiply_at_omega_inplace` in one call.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "g : numpy.ndarray of uint8, shape (M, N)\n"
                "    Genotypes, one row per marker and one column per sample: copies of the counted\n"
                "    allele (0, 1 or 2), 3 for a missing call; any other value is used as a dosage.\n"
                "    Any memory layout.\n"
                "omega : numpy.ndarray of float32, shape (N, K)\n"
                "    One row per sample; C-contiguous.\n"
                "f : numpy.ndarray of float32, shape (M,)\n"
                "    Frequency of the counted allele of each marker (as `admx_allele_frequency`\n"
                "    gives it); contiguous.\n"
                "y_out : numpy.ndarray of float32, N x K elements\n"
                "    Receives Aᵀ A omega in row-major order; writeable and C-contiguous, sharing no\n"
                "    memory with g. Only its number of elements is checked.\n"
                "g_small_out : numpy.ndarray of float32, M x K elements\n"
                "    Receives A omega in row-major order; writeable and C-contiguous, sharing no memory\n"
                "    with g. Only its number of elements is checked.\n"
                "tile_cols : int, optional\n"
                "    Samples per tile of the second product; None means 1024, 0 means 1.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "None\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    In this order: \"g_small_out not contiguous\", \"y_out not contiguous\", \"omega not\n"
                "    contiguous\", \"f not contiguous\"; \"output g_small_out shares memory with g\" (or\n"
                "    y_out); then the length checks of the first product (\"shape mismatch: f\n"
                "    length={} expected {}\", \"shape mismatch: omega length={} expected {}\",\n"
                "    \"shape mismatch: out length={} expected {}\" for g_small_out) and of the second\n"
                "    (the out length of y_out against K N). When the second product fails,\n"
                "    `g_small_out` already holds A omega.\n"
                "TypeError\n"
                "    For an argument that is not an array of the stated dtype and dimensions, or a\n"
                "    read-only output.\n"
                "OverflowError\n"
                "    For a negative `tile_cols`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The interpreter lock is held for the call. Samples are taken in tiles of `tile_cols`\n"
                "(None means 1024, 0 means 1); each tile's markers are summed in fixed chunks on the\n"
                "process-wide pool, so the result depends neither on the tile nor on the number of\n"
                "workers.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> g = np.array([[0, 1, 2, 1], [2, 2, 1, 3], [0, 0, 1, 1]], dtype=np.uint8)\n"
                ">>> f = veskar.admx_allele_frequency(g)\n"
                ">>> a = np.where(g == 3, 0, g - 2 * f[:, None]).astype(np.float32)\n"
                ">>> omega = np.arange(8, dtype=np.float32).reshape(4, 2)\n"
                ">>> y, small = np.empty((4, 2), dtype=np.float32), np.empty((3, 2), dtype=np.float32)\n"
                ">>> veskar.admx_rsvd_power_step_inplace(g, omega, f, y, small)\n"
                ">>> bool(np.allclose(small, a @ omega, atol=1e-5))\n"
                "True\n"
                ">>> bool(np.allclose(y, a.T @ (a @ omega), atol=1e-4))\n"
                "True\n") {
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
