// GLM scans on float32 marker chunks: glmf32, glmf32_full.
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "stats/assoc/glm.hpp"

namespace veskar::py {
namespace {

using assoc::GlmLayout;

// Serves both glmf32 entries: layout only changes each output row's width and contents.
PyObject* glm_dense(Args& args, GlmLayout layout) {
  auto y = args.array<const double, 1>("y");
  auto x = args.array<const double, 2>("x");
  auto ixx = args.array<const double, 2>("ixx");
  auto g = args.array<const float, 2>("g");
  const std::uint64_t step = args.u64("step", 10000);
  const std::uint64_t threads = args.u64("threads", 0);

  const double* yd = contiguous_data(y);
  const std::size_t q0 = x.shape(1);
  const std::vector<Axis> samples{axis_of(y, 0), axis_of(x, 0), axis_of(g, 1)};
  if (x.shape(0) != y.shape(0)) shared_extent(samples, "X.n_rows must equal len(y)");
  require_shape(ixx, {q0, q0}, "ixx must be (q0,q0)");
  // The shared sample extent of y, the rows of X and the columns of G becomes n.
  const std::size_t n = shared_extent(samples, "G must be shape (m, n) for float32 fast path");
  // n must exceed q0+1; for example, q0=2 needs at least n=4.
  if (n <= q0 + 1)
    runtime_error("n too small: require n > q0+1, got n=" + std::to_string(n) + ", q0=" + std::to_string(q0));
  require_finite(y);
  require_finite(x);
  // ixx must be the inverse of X'X for the given x.
  require_inverse_of_gram(x, ixx);

  RowMajor<const double> xr(x), ir(ixx);
  RowMajor<const float> gr(g);
  const auto model = assoc::make_glm_model(yd, n, row_major_view(xr), row_major_view(ir));
  const std::size_t m = gr.rows();
  // glm_row_width(q0, layout) gives the number of output columns.
  Ref out = new_zeros<double>({m, assoc::glm_row_width(q0, layout)});
  double* od = array_data<double>(out);
  const Pool pool(PoolPolicy::from_threads(threads));
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] {
    // step is passed as the scan's block size.
    assoc::glm_scan_dense(model, row_major_view(gr), static_cast<std::size_t>(step), pool, od, layout, hooks);
  });
  return out.release();
}

}  // namespace

VESKAR_FUNCTION(glmf32) { return glm_dense(args, GlmLayout::Marker); }

VESKAR_FUNCTION(glmf32_full) { return glm_dense(args, GlmLayout::Full); }

}  // namespace veskar::py
