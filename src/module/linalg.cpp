// Dense linear algebra for the package's analyses on the module's own OpenBLAS, each call on
// one OpenBLAS thread: the symmetric eigendecomposition, the matrix product and the triangle of
// a QR factorisation, whose bits then do not depend on any thread count. Inputs are read in any
// layout; the work runs without the interpreter lock.
#include <cstddef>
#include <vector>

#include "common/checked_size.hpp"
#include "math/linalg/dense.hpp"
#include "module/binding.hpp"

namespace veskar::py {
namespace {

// The logical values of a 2-D array, row-major, in a buffer of its own.
std::vector<double> row_major_copy(const Array<const double, 2>& a) {
  const std::size_t rows = a.shape(0), cols = a.shape(1);
  std::vector<double> out(checked_size(rows, cols));
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) out[i * cols + j] = a.at(i, j);
  return out;
}

}  // namespace

VESKAR_FUNCTION(eigh_f64) {
  auto a = args.array<const double, 2>("a");
  const std::size_t n = a.shape(0);
  require_extent(a, 1, n, "a must be square");
  require_finite(a);
  std::vector<double> u = row_major_copy(a), w(n);
  bool ok = false;
  run_without_python_lock([&] { ok = linalg::sym_eigen_rows(u.data(), n, w.data()); });
  if (!ok) runtime_error("the eigendecomposition did not converge");
  Ref s = hand_over(std::move(w), {n});
  Ref u_t = hand_over(std::move(u), {n, n});
  return own(Py_BuildValue("(NN)", s.release(), u_t.release())).release();
}

VESKAR_FUNCTION(matmul_f64) {
  auto a = args.array<const double, 2>("a");
  auto b = args.array<const double, 2>("b");
  const std::size_t m = a.shape(0), k = a.shape(1), n = b.shape(1);
  require_extent(b, 0, k, "b must have as many rows as a has columns");
  const RowMajor<const double> ar(a), br(b);
  std::vector<double> c(checked_size(m, n));
  run_without_python_lock([&] { linalg::gemm_rows(ar.data(), m, k, br.data(), n, c.data()); });
  return hand_over(std::move(c), {m, n}).release();
}

VESKAR_FUNCTION(qr_r_f64) {
  auto a = args.array<const double, 2>("a");
  const std::size_t rows = a.shape(0), cols = a.shape(1);
  require_finite(a);
  const RowMajor<const double> ar(a);
  const std::size_t k = rows < cols ? rows : cols;
  std::vector<double> r(checked_size(k, cols));
  run_without_python_lock([&] { linalg::qr_upper_rows(ar.data(), rows, cols, r.data()); });
  return hand_over(std::move(r), {k, cols}).release();
}

}  // namespace veskar::py
