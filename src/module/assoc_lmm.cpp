// Mixed-model scans on eigen-rotated data: the null REML search, one null ML evaluation, the
// per-marker REML chunk scans and the fixed-lambda Wald chunk scans. Checks run in a fixed
// order before the output exists; the numeric work runs without the interpreter lock.
#include <cstdint>
#include <optional>
#include <string>

#include "common/call_context.hpp"
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "module/lmm_args.hpp"
#include "stats/lmm/reml_scan.hpp"
#include "stats/lmm/wald_scan.hpp"

namespace veskar::py {
namespace {

// The marker arrays of the chunk scans: rows already rotated, or raw rows with U'.
struct ChunkArgs {
  bool from_snp;
  std::optional<Array<const float, 2>> g_rot, snp, u_t;
  std::optional<RowMajor<const float>> snp_rows, u_rows;

  ChunkArgs(Args& args, bool raw) : from_snp(raw) {
    if (from_snp) {
      snp = args.array<const float, 2>("snp_chunk");
      u_t = args.array<const float, 2>("u_t");
    } else {
      g_rot = args.array<const float, 2>("g_rot_chunk");
    }
  }

  // `shape` is how the scan spells the chunk's shape in its messages.
  void check(std::size_t n, const std::string& shape) const {
    if (from_snp) {
      if (snp->shape(1) != n) runtime_error("snp_chunk must be " + shape);
      if (u_t->shape(0) != n || u_t->shape(1) != n) runtime_error("u_t must be (n, n) and row-major U^T");
    } else if (g_rot->shape(1) != n) {
      runtime_error("g_rot_chunk must be " + shape);
    }
  }

  std::size_t markers() const { return from_snp ? snp->shape(0) : g_rot->shape(0); }

  // Raw rows and U' are read row-major (copied when not C-ordered); rotated rows are read
  // through their strides in any layout.
  lmm::MarkerSource source() {
    if (!from_snp) return lmm::MarkerSource{strided_view(*g_rot), nullptr};
    snp_rows.emplace(*snp);
    u_rows.emplace(*u_t);
    return lmm::MarkerSource{row_major_view(*snp_rows).strided(), u_rows->data()};
  }
};

}  // namespace

VESKAR_FUNCTION(lmm_reml_null_f32) {
  ModelArgs in(args);
  lmm::RemlSearch search;
  search.low = args.f64("low");
  search.high = args.f64("high");
  search.max_iter = args.u64("max_iter", 50);
  search.tol = args.f64("tol", 1e-2);
  search.ml_max = args.boolean("ml_max", false);
  in.check();
  if (search.low >= search.high) runtime_error("low must be < high");
  const RowMajor<const double> x(in.xcov);
  const auto model = in.model(x);
  lmm::RemlNullFit fit{};
  run_without_python_lock([&] { fit = lmm::reml_null_search(model, search); });
  return own(Py_BuildValue("(ddd)", fit.lbd, fit.ml, fit.reml)).release();
}

VESKAR_FUNCTION(ml_loglike_null_f32) {
  ModelArgs in(args);
  const double x0 = args.f64("log10_lbd");
  in.check();
  const RowMajor<const double> x(in.xcov);
  return own(PyFloat_FromDouble(lmm::ml_loglike_rotated(in.model(x), lmm::MarkerColumn{}, x0))).release();
}

namespace {

// The per-marker REML scans share everything but their marker arrays.
PyObject* reml_chunk(Args& args, bool from_snp) {
  ModelArgs in(args);
  lmm::RemlSearch search;
  search.low = args.f64("low");
  search.high = args.f64("high");
  ChunkArgs chunk(args, from_snp);
  search.max_iter = args.u64("max_iter", 50);
  search.tol = args.f64("tol", 1e-2);
  const std::uint64_t threads = args.u64("threads", 0);
  const std::optional<double> nullml = args.opt_f64("nullml");
  const std::uint64_t rotate_block_rows = from_snp ? args.u64("rotate_block_rows", 256) : 1;
  search.ml_max = args.boolean("ml_max", false);

  in.check();
  chunk.check(in.n, "(m_chunk, n)");
  if (search.low >= search.high) runtime_error("low must be < high");
  const RowMajor<const double> x(in.xcov);
  const lmm::MarkerSource markers = chunk.source();
  Ref out = new_zeros<double>({markers.rows.rows, nullml ? 4u : 3u});
  std::optional<Pool> pool(std::in_place, PoolPolicy::per_call_from_threads(threads));
  const auto model = in.model(x);
  double* dst = array_data<double>(out);
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] {
    lmm::reml_chunk_scan(model, search, nullml, markers, *pool, static_cast<std::size_t>(rotate_block_rows), dst,
                         hooks);
    pool.reset();  // the call's own pool ends with the call
  });
  return out.release();
}

PyObject* assoc_chunk(Args& args, bool from_snp) {
  ModelArgs in(args);
  const double log10_lbd = args.f64("log10_lbd");
  ChunkArgs chunk(args, from_snp);
  const std::uint64_t threads = args.u64("threads", 0);
  const std::optional<double> nullml = args.opt_f64("nullml");
  const std::uint64_t rotate_block_rows = from_snp ? args.u64("rotate_block_rows", 512) : 1;

  in.check();
  chunk.check(in.n, "(m, n)");
  const std::size_t q0 = in.xcov.shape(1);
  if (!(q0 + 1 < in.n)) runtime_error("n must be > p_cov+1");
  if (!lmm::usable_log10_lambda(log10_lbd)) runtime_error("invalid log10_lbd");
  Ref out = new_zeros<double>({chunk.markers(), nullml ? 4u : 3u});
  require_c_order(in.xcov);
  const lmm::MarkerSource markers = chunk.source();
  const lmm::RotatedModel model{in.s_data, in.xcov.data(), in.y_data, in.n, q0};
  const lmm::FixedLambdaNull null = lmm::fixed_lambda_null(model, log10_lbd);
  const Pool pool(PoolPolicy::from_threads(threads));
  double* dst = array_data<double>(out);
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] {
    lmm::wald_chunk_scan(model, null, nullml, markers, pool, static_cast<std::size_t>(rotate_block_rows), dst, hooks);
  });
  return out.release();
}

}  // namespace

VESKAR_FUNCTION(lmm_reml_chunk_f32) { return reml_chunk(args, false); }

VESKAR_FUNCTION(lmm_reml_chunk_from_snp_f32) { return reml_chunk(args, true); }

VESKAR_FUNCTION(lmm_assoc_chunk_f32) { return assoc_chunk(args, false); }

VESKAR_FUNCTION(lmm_assoc_chunk_from_snp_f32) { return assoc_chunk(args, true); }

}  // namespace veskar::py
