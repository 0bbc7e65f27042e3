// GLM scans on float32 marker chunks: glmf32, glmf32_full.
#include <string>

#include "common/call_context.hpp"
#include "module/binding.hpp"
#include "stats/assoc/glm.hpp"

namespace veskar::py {
namespace {

using assoc::GlmLayout;

PyObject* glm_dense(Args& args, GlmLayout layout) {
  auto y = args.array<const double, 1>("y");
  auto x = args.array<const double, 2>("x");
  auto ixx = args.array<const double, 2>("ixx");
  auto g = args.array<const float, 2>("g");
  const std::uint64_t step = args.u64("step", 10000);
  const std::uint64_t threads = args.u64("threads", 0);

  const double* yd = contiguous_data(y);
  const std::size_t n = y.shape(0);
  const std::size_t q0 = x.shape(1);
  if (x.shape(0) != n) runtime_error("X.n_rows must equal len(y)");
  if (ixx.shape(0) != q0 || ixx.shape(1) != q0) runtime_error("ixx must be (q0,q0)");
  if (g.shape(1) != n) runtime_error("G must be shape (m, n) for float32 fast path");
  if (n <= q0 + 1)
    runtime_error("n too small: require n > q0+1, got n=" + std::to_string(n) + ", q0=" + std::to_string(q0));

  RowMajor<const double> xr(x), ir(ixx);
  RowMajor<const float> gr(g);
  const auto model = assoc::make_glm_model(yd, n, row_major_view(xr), row_major_view(ir));
  const std::size_t m = gr.rows();
  Ref out = new_zeros<double>({m, assoc::glm_row_width(q0, layout)});
  double* od = array_data<double>(out);
  const Pool pool(PoolPolicy::from_threads(threads));
  run_without_python_lock(
      [&] { assoc::glm_scan_dense(model, row_major_view(gr), static_cast<std::size_t>(step), pool, od, layout); });
  return out.release();
}

}  // namespace

VESKAR_FUNCTION(glmf32, "glmf32(y, x, ixx, g, step=10000, threads=0)",
                "Fast GLM interface:\n"
                "y: (n,) float64\n"
                "X: (n, q0) float64\n"
                "ixx: (q0, q0) float64\n"
                "G: (m, n) float32 (marker rows)\n"
                "\n"
                "Returns: (m, q0 + 3) float64\n"
                "  col0: beta_snp\n"
                "  col1: se_snp\n"
                "  col2..: p-values for coefficients (q0 covariates + snp)") {
  return glm_dense(args, GlmLayout::Marker);
}

VESKAR_FUNCTION(glmf32_full, "glmf32_full(y, x, ixx, g, step=10000, threads=0)",
                "Full GLM interface (returns beta/se/p for all coefficients).\n"
                "\n"
                "Returns: (m, 3 * (q0 + 1)) float64\n"
                "  For each coefficient j (0..q0 covariates, q0 is SNP):\n"
                "    col[3*j+0] = beta_j\n"
                "    col[3*j+1] = se_j\n"
                "    col[3*j+2] = p_j") {
  return glm_dense(args, GlmLayout::Full);
}

}  // namespace veskar::py
