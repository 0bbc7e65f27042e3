// Low-rank (FaST-LMM) mixed-model scans: the fixed-ratio test of projected chunks, the whole
// scan of packed rows with its null search, and the REML null fit and per-marker REML scan.
// Checks run in a fixed order before the output exists; the numeric work runs without the
// interpreter lock.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "module/packed_args.hpp"
#include "stats/lmm/lowrank_model.hpp"
#include "stats/lmm/lowrank_packed.hpp"
#include "stats/lmm/lowrank_reml.hpp"
#include "stats/lmm/lowrank_scan.hpp"
#include "stats/lmm/rotated_model.hpp"

namespace veskar::py {
namespace {

// More eigenpairs than samples cannot come from a kinship of those samples, and would make
// the complement's rank n − k negative.
void check_rank(std::size_t k, std::size_t n) {
  // Only k > n is refused, so k equal to n passes with a complement rank of zero; for example k=5
  // with n=3 raises the message with "k=5, n=3".
  if (k > n)
    runtime_error("len(s) must not exceed the number of samples: k=" + std::to_string(k) + ", n=" + std::to_string(n));
}

// A failed null fit's value (-1e8, -1e100, NaN) would make every likelihood-ratio test look
// significant or undefined: refused rather than tested against.
void check_nullml(const std::optional<double>& nullml) {
  // An absent nullml passes without a check; a given value is refused whenever
  // lmm::usable_null_loglike rejects it.
  if (nullml && !lmm::usable_null_loglike(*nullml))
    runtime_error("nullml must be a finite null log-likelihood, not the failure value of a null fit");
}

}  // namespace

// Tests each marker row of a chunk at one fixed lambda. It takes the eigen-space projections (the
// first sample axis is length k = len(s)) and the complement projections (length n). It returns an
// (m, 3) array, or (m, 4) when nullml is given. The shapes, finiteness and layout are checked
// before the output array is created.
VESKAR_FUNCTION(fastlmm_assoc_chunk_f32) {
  auto s = args.array<const double, 1>("s");
  auto u1tx = args.array<const double, 2>("u1tx");
  auto u2tx = args.array<const double, 2>("u2tx");
  auto u1ty = args.array<const double, 1>("u1ty");
  auto u2ty = args.array<const double, 1>("u2ty");
  const double log10_lbd = args.f64("log10_lbd");
  auto g1 = args.array<const float, 2>("u1tsnp_chunk");
  auto g2 = args.array<const float, 2>("u2tsnp_chunk");
  // A threads value of 0 is passed unchanged to PoolPolicy::from_threads, which decides what it
  // means.
  const std::uint64_t threads = args.u64("threads", 0);
  const std::optional<double> nullml = args.opt_f64("nullml");

  const double* sd = contiguous_data(s);
  const double* u1tyd = contiguous_data(u1ty);
  const double* u2tyd = contiguous_data(u2ty);
  // Every other extent is checked against these four sizes: k from s, n from u2ty, p from the
  // columns of u1tx, and m from the rows of u1tsnp_chunk.
  const std::size_t k = s.shape(0), n = u2ty.shape(0), p = u1tx.shape(1), m = g1.shape(0);
  // The axes that must agree; a refusal blames the argument out of step with the most others.
  const std::vector<Axis> eigen{axis_of(s, 0), axis_of(u1tx, 0), axis_of(u1ty, 0), axis_of(g1, 1)};
  const std::vector<Axis> samples{axis_of(u2tx, 0), axis_of(u2ty, 0), axis_of(g2, 1)};
  const std::vector<Axis> covariates{axis_of(u1tx, 1), axis_of(u2tx, 1)};
  const std::vector<Axis> markers{axis_of(g1, 0), axis_of(g2, 0)};
  // An empty s is refused before any shape comparison, so k is at least 1 in the messages that
  // follow.
  if (k == 0) runtime_error("empty s");
  // Each mismatch passes its whole axis group to shared_extent, so the refusal names the outlying
  // array rather than the one compared here.
  if (u1tx.shape(0) != k) shared_extent(eigen, "u1tx rows must equal len(s)");
  if (u1ty.shape(0) != k) shared_extent(eigen, "u1ty len must equal len(s)");
  if (u2tx.shape(1) != p) shared_extent(covariates, "u1tx/u2tx must have same column count");
  if (u2tx.shape(0) != n) shared_extent(samples, "u2ty len must equal u2tx rows");
  if (g1.shape(1) != k) shared_extent(eigen, "u1tsnp_chunk must be (m, k)");
  if (g2.shape(1) != n) shared_extent(samples, "u2tsnp_chunk must be (m, n)");
  if (g2.shape(0) != m) shared_extent(markers, "u1tsnp_chunk and u2tsnp_chunk must have same row count");
  // Requiring n > p+1 keeps df = n − p − 1 at 1 or more. For example, n=2 with p=1 is refused,
  // while n=3 with p=1 gives df=1.
  if (n <= p + 1) runtime_error("n must be > p+1");
  // Only the model arrays must be finite; the two marker chunks get no finiteness check here.
  require_finite(u1ty);
  require_finite(u2ty);
  require_finite(u1tx);
  require_finite(u2tx);
  // C order is required rather than arranged, because the RowMajorView objects below wrap data()
  // directly with strides of p, k and n.
  require_c_order(u1tx);
  require_c_order(u2tx);
  require_c_order(g1);
  require_c_order(g2);
  // The usable_lambda test sees lambda itself, so a log10_lbd large enough to overflow exp10
  // reaches it as infinity.
  const double lambda = ::exp10(log10_lbd);
  if (!lmm::usable_lambda(lambda)) runtime_error("invalid log10_lbd");

  // The model holds raw pointers into the caller's arrays, so those arrays must stay alive through
  // the scan.
  const auto model = lmm::make_lowrank_null_model(sd, RowMajorView<double>{u1tx.data(), k, p},
                                                  RowMajorView<double>{u2tx.data(), n, p}, u1tyd, u2tyd);
  // The null fit at this lambda supplies logdet_v, which every marker test reuses. It runs with
  // the lock held, before the rank and nullml checks.
  const lmm::FastLmmNullFit fit = lmm::fastlmm_fixed_lambda(model, lambda);
  check_rank(k, n);
  check_nullml(nullml);
  lmm::FastLmmSettings st;
  // The reciprocal of lambda is stored; for example, log10_lbd = -1 gives lambda 0.1 and inv_delta
  // 10.
  st.inv_delta = 1.0 / lambda;
  // One degree of freedom goes to the marker: n=100 with p=3 gives df=96.
  st.df = static_cast<double>(n) - static_cast<double>(p) - 1.0;
  st.n = static_cast<double>(n);
  st.c_n = lmm::profile_constant(st.n);
  st.logdet_v = fit.logdet_v;
  st.l0 = nullml;

  // The output is zero-filled, so any cell the scan leaves unwritten reads as 0.
  Ref out = new_zeros<double>({m, nullml ? 4u : 3u});
  const Pool pool(PoolPolicy::from_threads(threads));
  double* dst = array_data<double>(out);
  // Rows of u1tsnp_chunk have length k and rows of u2tsnp_chunk have length n, both float32 over
  // the C-ordered data checked above.
  const RowMajorView<float> g1_rows{g1.data(), m, k}, g2_rows{g2.data(), m, n};
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  // The lambda captures by reference, which works because every captured local outlives this
  // blocking call.
  run_without_python_lock([&] { lmm::fastlmm_chunk_scan(model, fit, st, g1_rows, g2_rows, pool, dst, hooks); });
  return out.release();
}

// Scans packed 2-bit rows with a full mixed model. It first searches for the null lambda between
// low and high with the lock held, then tests each row without the lock. It returns the tuple
// (lambda, ll_ml, ll_reml, out), where out is (m, 4).
VESKAR_FUNCTION(fastlmm_assoc_packed_f32) {
  // PackedArgs is built first, so its arguments are read before u and the rest.
  const PackedArgs pk(args);
  auto u = args.array<const float, 2>("u");
  auto s = args.array<const float, 1>("s");
  auto y = args.array<const double, 1>("y");
  auto x = args.opt_array<const double, 2>("x");
  auto sample_indices = args.opt_array<const std::int64_t, 1>("sample_indices");
  // Defaults: low -5, high 5, max_iter 50, tol 0.01, tau 0.
  const double low = args.f64("low", -5.0);
  const double high = args.f64("high", 5.0);
  const std::uint64_t max_iter = args.u64("max_iter", 50);
  const double tol = args.f64("tol", 1e-2);
  const double tau = args.f64("tau", 0.0);
  const std::uint64_t threads = args.u64("threads", 0);
  const std::string model_name = args.str("model", "add");
  // The callback is borrowed rather than owned; progress_hook receives the raw object pointer.
  const Ref callback = Ref::borrowed(args.raw("progress_callback"));
  const std::uint64_t progress_every = args.u64("progress_every", 0);

  // Equal bounds are refused as well, since the test is low >= high.
  if (low >= high) runtime_error("low must be < high");
  // The test is written as a negation so that a NaN tol also fails, because NaN > 0 is false.
  if (!(tol > 0.0 && std::isfinite(tol))) runtime_error("tol must be positive and finite");
  // A tau of exactly 0, the default, is allowed.
  if (std::isnan(tau) || std::isinf(tau) || tau < 0.0) runtime_error("tau must be finite and >= 0");
  check_n_samples(pk.n_samples);
  // The genetic model name is parsed before the width check, so an unknown model is reported
  // first.
  const lmm::GeneticModel genetic_model = lmm::parse_genetic_model(model_name);
  check_packed_width(pk.packed, pk.n_samples, WidthText::Plain);
  const std::size_t m = pk.packed.shape(0);
  const auto [flip, maf] = check_row_arrays(pk.row_flip, pk.row_maf, m, RowLengthText::Each);
  const double* yd = contiguous_data(y);
  const std::size_t n = y.shape(0);
  if (n == 0) runtime_error("y must not be empty");
  std::optional<std::vector<std::uint64_t>> samples;
  // With a selection, y follows the selected samples: the selection's length must match len(y),
  // and each index must lie below n_samples.
  if (sample_indices) {
    // Unlike the other entries, the selection's size is checked before its values.
    contiguous_data(*sample_indices);
    check_selected_count(sample_indices->shape(0), n, CountText::Plain);
    samples = checked_indices(*sample_indices, pk.n_samples);
  } else if (n != pk.n_samples) {
    require_extent(y, 0, pk.n_samples,
                   "len(y)=" + std::to_string(n) + " must equal n_samples=" + std::to_string(pk.n_samples) +
                       " when sample_indices is not provided");
  }
  // u has one row per packed sample, not per selected sample; the selection indexes into its rows.
  require_extent(
      u, 0, pk.n_samples,
      "u row count mismatch: got " + std::to_string(u.shape(0)) + ", expected " + std::to_string(pk.n_samples));
  const std::size_t c = u.shape(1);
  if (c == 0) runtime_error("u must have at least 1 component");
  const float* sd = contiguous_data(s);
  require_extent(s, 0, c, "s length mismatch: got " + std::to_string(s.shape(0)) + ", expected " + std::to_string(c));
  if (n <= 1) runtime_error("effective rank is 0 after accounting for sample size");
  // q is 0 without x. Then p = q+1; for example, q=2 gives p=3.
  const std::size_t q = x ? x->shape(1) : 0;
  if (x)
    require_extent(*x, 0, n,
                   "x row count mismatch: got " + std::to_string(x->shape(0)) + ", expected " + std::to_string(n));
  require_finite(y);
  if (x) require_finite(*x);
  const std::size_t p = q + 1;
  // Since p >= n implies p+1 >= n, this refusal fires first with its null-model message. For
  // example, n=3 with q=2 hits it, while n=4 with q=2 hits the next line.
  if (p >= n) runtime_error("n must be > p for null model: n=" + std::to_string(n) + ", p=" + std::to_string(p));
  if (p + 1 >= n) runtime_error("n must be > p+1 for SNP tests: n=" + std::to_string(n) + ", p=" + std::to_string(p));
  require_c_order(u);
  const RowMajor<const std::uint8_t> rows(pk.packed);
  if (x) require_c_order(*x);

  // The input holds only views and pointers: samples stays nullptr without a selection, and x
  // stays unset without covariates.
  lmm::FastLmmPackedInput in;
  in.packed = row_major_view(rows);
  in.flip = flip;
  in.maf = maf;
  in.u = RowMajorView<float>{u.data(), pk.n_samples, c};
  in.s = sd;
  in.y = yd;
  in.n = n;
  if (x) in.x = RowMajorView<double>{x->data(), n, q};
  // The pointer refers into the optional vector, which lives until the function returns.
  in.samples = samples ? samples->data() : nullptr;
  in.genetic_model = genetic_model;

  // The null model and its search run with the lock held.
  const lmm::FastLmmPackedModel model(in);
  // The fit's lambda, ll_ml and ll_reml become the tuple's first three values.
  const lmm::FastLmmNullFit fit = lmm::fastlmm_packed_null(model, low, high, tol, max_iter, tau);
  Ref out = new_zeros<double>({m, 4});
  const Pool pool(PoolPolicy::from_threads(threads));
  // Unlike the chunk entries, this scan also reports progress, at the interval given by
  // progress_every.
  const CallHooks hooks{.interrupt = scan_interrupt_hook(), .progress = progress_hook(callback.get())};
  double* dst = array_data<double>(out);
  run_without_python_lock([&] {
    lmm::fastlmm_packed_scan(model, fit, tau, in, static_cast<std::size_t>(progress_every), pool, hooks, dst);
  });
  // "N" makes the tuple take over the released output reference instead of adding one.
  return own(Py_BuildValue("(dddN)", fit.lambda, fit.ll_ml, fit.ll_reml, out.release())).release();
}

namespace {

// The five model arrays of the REML functions: 1-D ones in place when contiguous (else
// copied), 2-D ones row-major; their shared checks in order.
struct RemlModelArgs {
  // The raw arrays keep the caller's data alive for as long as the views below point into it.
  Array<const double, 1> s_arr;
  Array<const double, 2> u1tx_arr, u2tx_arr;
  Array<const double, 1> u1ty_arr, u2ty_arr;
  // The views are built by read(), not the constructor, so that an entry can read its other
  // arguments before these views are built.
  std::optional<Flat<const double>> s, u1ty, u2ty;
  std::optional<RowMajor<const double>> u1tx, u2tx;
  // These sizes stay zero until read() runs.
  std::size_t k = 0, n = 0, p = 0;

  // The constructor reads only the five model arrays, in the order s, u1tx, u2tx, u1ty, u2ty.
  explicit RemlModelArgs(Args& args)
      : s_arr(args.array<const double, 1>("s")),
        u1tx_arr(args.array<const double, 2>("u1tx")),
        u2tx_arr(args.array<const double, 2>("u2tx")),
        u1ty_arr(args.array<const double, 1>("u1ty")),
        u2ty_arr(args.array<const double, 1>("u2ty")) {}

  // read() must come before check_model() and model(), which dereference these optionals.
  void read() {
    s.emplace(s_arr);
    u1tx.emplace(u1tx_arr);
    u2tx.emplace(u2tx_arr);
    u1ty.emplace(u1ty_arr);
    u2ty.emplace(u2ty_arr);
    k = s->size();
    n = u2ty->size();
    p = u1tx->cols();
  }

  // A refusal blames the argument out of step with the most others along the axis, the
  // entry's own arrays on the eigenpairs' and the samples' axes among them.
  void check_model(const std::vector<Axis>& more_eigen = {}, const std::vector<Axis>& more_samples = {}) const {
    std::vector<Axis> eigen{axis_of(s_arr, 0), axis_of(u1tx_arr, 0), axis_of(u1ty_arr, 0)};
    eigen.insert(eigen.end(), more_eigen.begin(), more_eigen.end());
    std::vector<Axis> samples{axis_of(u2tx_arr, 0), axis_of(u2ty_arr, 0)};
    samples.insert(samples.end(), more_samples.begin(), more_samples.end());
    // An empty s is refused before any shape comparison.
    if (k == 0) runtime_error("empty s");
    if (u1tx->rows() != k) shared_extent(eigen, "u1tx rows must equal len(s)");
    if (u1ty->size() != k) shared_extent(eigen, "u1ty len must equal len(s)");
    // Zero covariate columns are refused here. The fastlmm_assoc_chunk_f32 entry has no such
    // check.
    if (p == 0) runtime_error("u1tx must have at least 1 column");
    // The covariate axes form their own two-array group, independent of the extra axes passed in.
    if (u2tx->cols() != p)
      shared_extent({axis_of(u1tx_arr, 1), axis_of(u2tx_arr, 1)}, "u1tx and u2tx must have same column count");
    if (u2tx->rows() != n) shared_extent(samples, "u2tx rows must equal len(u2ty)");
    require_finite(u1ty_arr);
    require_finite(u2ty_arr);
    require_finite(u1tx_arr);
    require_finite(u2tx_arr);
  }

  // The model points into the views, so this struct must outlive the returned model.
  lmm::LowRankNullModel model() const {
    return lmm::make_lowrank_null_model(s->data(), row_major_view(*u1tx), row_major_view(*u2tx), u1ty->data(),
                                        u2ty->data());
  }
};

}  // namespace

// Fits the low-rank null model by a REML search between low and high. It returns the tuple (delta,
// ml, reml).
VESKAR_FUNCTION(fastlmm_reml_null_f32) {
  RemlModelArgs in(args);
  const double low = args.f64("low");
  const double high = args.f64("high");
  const std::uint64_t max_iter = args.u64("max_iter", 50);
  const double tol = args.f64("tol", 1e-2);
  const std::string model_name = args.str("model", "add");

  if (low >= high) runtime_error("low must be < high");
  lmm::parse_genetic_model(model_name);  // checked, though the null fit has no marker
  // Views and sizes are built only after low, high and the model name have been checked.
  in.read();
  in.check_model();
  // The null fit needs only n > p, while the per-marker scan below requires n > p+1.
  if (in.n <= in.p) runtime_error("n must be > p");
  check_rank(in.k, in.n);
  const auto model = in.model();
  // The result is value-initialized and filled inside the lock-free lambda.
  lmm::LowRankNullResult r{};
  run_without_python_lock([&] { r = lmm::lowrank_reml_null(model, low, high, tol, max_iter); });
  return own(Py_BuildValue("(ddd)", r.delta, r.ml, r.reml)).release();
}

// Runs a per-marker REML search on raw marker rows. Each row is length n and is projected through
// u1t (shape (k, n)). The output is (m, 3), or (m, 4) when nullml is given.
VESKAR_FUNCTION(fastlmm_reml_chunk_f32) {
  RemlModelArgs in(args);
  auto snp = args.array<const float, 2>("snp_chunk");
  auto u1t = args.array<const float, 2>("u1t");
  lmm::LowRankSearch search;
  search.low = args.f64("low");
  search.high = args.f64("high");
  search.max_iter = args.u64("max_iter", 50);
  search.tol = args.f64("tol", 1e-2);
  const std::uint64_t threads = args.u64("threads", 0);
  search.nullml = args.opt_f64("nullml");
  const std::string model_name = args.str("model", "add");

  if (search.low >= search.high) runtime_error("low must be < high");
  const lmm::GeneticModel genetic_model = lmm::parse_genetic_model(model_name);
  in.read();
  // Both row-major views are built before any shape check, so the checks below see the arrays' own
  // extents.
  const RowMajor<const float> snp_rows(snp), u1t_rows(u1t);
  // The rows of u1t join the eigen-axis group, and the columns of u1t and snp_chunk join the
  // sample-axis group.
  in.check_model({axis_of(u1t, 0)}, {axis_of(u1t, 1), axis_of(snp, 1)});
  require_shape(u1t, {in.k, in.n}, "u1t must have shape (k, n) where k=len(s), n=len(u2ty)");
  require_extent(snp, 1, in.n, "snp_chunk must have shape (m, n) where n=len(u2ty)");
  if (in.n <= in.p + 1) runtime_error("n must be > p+1");
  check_rank(in.k, in.n);
  check_nullml(search.nullml);

  const auto model = in.model();
  // One degree of freedom goes to the marker: n=100 with p=3 gives m_reml=96.
  search.m_reml = static_cast<double>(in.n) - static_cast<double>(in.p) - 1.0;
  search.c_reml = lmm::profile_constant(search.m_reml);
  search.n = static_cast<double>(in.n);
  search.c_n = lmm::profile_constant(search.n);
  const lmm::LowRankMarkers markers{row_major_view(snp_rows), row_major_view(u1t_rows), genetic_model};
  Ref out = new_zeros<double>({snp_rows.rows(), search.nullml ? 4u : 3u});
  std::optional<Pool> pool(std::in_place, PoolPolicy::per_call_from_threads(threads));
  double* dst = array_data<double>(out);
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] {
    lmm::lowrank_reml_chunk_scan(model, markers, search, *pool, dst, hooks);
    pool.reset();  // the call's own pool ends with the call
  });
  return out.release();
}

}  // namespace veskar::py
