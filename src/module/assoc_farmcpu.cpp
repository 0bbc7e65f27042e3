// FarmCPU steps: REM (pseudo-QTN selection scored by the delta-grid likelihood) and SUPER
// (linkage pruning of candidates), each on dense float32 or packed 2-bit genotypes. Checks
// and the selection run with the interpreter lock held; the extraction and the arithmetic
// run on the calling thread without it.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "module/packed_args.hpp"
#include "stats/assoc/farmcpu.hpp"

namespace veskar::py {
namespace {

// The selected samples: sample_indices checked against n_samples, or all of them.
std::vector<std::uint64_t> selected_samples(const std::optional<Array<const std::int64_t, 1>>& given,
                                            std::uint64_t n_samples) {
  // Without sample_indices, every sample is used in order. For example, n_samples=3 gives [0, 1,
  // 2].
  if (given) return checked_indices(*given, n_samples);
  std::vector<std::uint64_t> all(static_cast<std::size_t>(n_samples));
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

// The default delta grid spans exponents -5 to 5 in steps of 0.1.
assoc::DeltaGrid grid_args(Args& args) {
  assoc::DeltaGrid grid;
  grid.exp_start = args.f64("delta_exp_start", -5.0);
  grid.exp_end = args.f64("delta_exp_end", 5.0);
  grid.step = args.f64("delta_step", 0.1);
  grid.svd_eps = args.f64("svd_eps", 1e-8);
  return grid;
}

// The lead markers of a REM call, with its checked sz and p-value/position arrays.
struct LeadArgs {
  std::int64_t sz;
  std::uint64_t n_lead;
  Array<const double, 1> pvalue;
  Array<const std::int64_t, 1> pos;

  explicit LeadArgs(Args& args)
      : sz(args.i64("sz")),
        n_lead(args.u64("n_lead")),
        pvalue(args.array<const double, 1>("pvalue")),
        pos(args.array<const std::int64_t, 1>("pos")) {}

  // sz, then the contiguity and lengths of pvalue and pos. markers: the axes that must agree
  // with theirs (pvalue's and pos's first), of which the one out of step with the most is blamed.
  void check(const char* entry, const std::vector<Axis>& markers) const {
    // The order is sz, then the contiguity of pvalue and then pos, then their lengths.
    // shared_extent gets the markers so that it can name the argument out of step.
    if (sz <= 0) runtime_error("sz must be > 0");
    contiguous_data(pvalue);
    contiguous_data(pos);
    if (pvalue.shape(0) != pos.shape(0))
      shared_extent(markers, std::string("pvalue and pos length mismatch in ") + entry);
  }

  // The leads come from pvalue and pos, given sz and n_lead. Both arrays have length m here, after
  // check().
  std::vector<std::uint64_t> leads() const {
    const std::size_t m = pvalue.shape(0);
    return assoc::select_pseudo_qtns(sz, n_lead, {pvalue.data(), m}, {pos.data(), m});
  }
};

// Runs the score without the lock and returns (score, leads).
PyObject* rem_result(const std::vector<std::uint64_t>& leads, const std::function<assoc::SnpPool()>& extract,
                     const std::vector<double>& y, const RowMajor<const double>& x, const assoc::DeltaGrid& grid) {
  // score is written inside the lambda and read only after run_without_python_lock returns. The
  // hooks are built while the lock is still held.
  double score = 0.0;
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] {
    const assoc::SnpPool pool = extract();
    score = assoc::farmcpu_ll_score(y, {x.data(), x.rows() * x.cols()}, y.size(), x.cols(), pool, leads.size(), grid,
                                    hooks);
  });
  // The list is built after the lock is back. PyList_SET_ITEM takes over each new integer's
  // reference.
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(leads.size())));
  for (std::size_t i = 0; i < leads.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(leads[i])));
  return own(Py_BuildValue("(dN)", score, list.release())).release();
}

// Prunes without the lock and returns the keep mask.
PyObject* super_result(const std::function<assoc::SnpPool()>& extract, std::size_t n,
                       const Array<const double, 1>& pvalue, double thr) {
  // k is the candidate count, taken from pvalue's length, and sets the size of the keep mask.
  const std::size_t k = pvalue.shape(0);
  std::vector<std::uint8_t> keep;
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] {
    const assoc::SnpPool pool = extract();
    keep = assoc::ld_prune_candidates(pool, n, k, {pvalue.data(), k}, thr, hooks);
  });
  Ref out = new_zeros<bool>({k});
  bool* od = array_data<bool>(out);
  // Each nonzero byte of keep becomes True in the returned bool array.
  for (std::size_t i = 0; i < k; ++i) od[i] = keep[i] != 0;
  return out.release();
}

}  // namespace

// g has one row per marker and one column per sample. pvalue, pos and g's rows share the marker
// axis, and g's columns, y and x's rows share the sample axis.
VESKAR_FUNCTION(farmcpu_rem_dense) {
  LeadArgs lead(args);
  auto g = args.array<const float, 2>("g");
  auto y = args.array<const double, 1>("y");
  auto x = args.array<const double, 2>("x");
  const assoc::DeltaGrid grid = grid_args(args);

  const std::vector<Axis> markers{axis_of(lead.pvalue, 0), axis_of(lead.pos, 0), axis_of(g, 0)};
  const std::vector<Axis> samples{axis_of(g, 1), axis_of(y, 0), axis_of(x, 0)};
  lead.check("farmcpu_rem_dense", markers);
  const std::size_t m = lead.pvalue.shape(0), n = g.shape(1);
  // g must have exactly one row per p-value.
  if (g.shape(0) != m)
    shared_extent(markers,
                  "g row count mismatch: g m=" + std::to_string(g.shape(0)) + ", pvalue len=" + std::to_string(m));
  // y must be contiguous before its length is compared, because yd is read below as n consecutive
  // doubles.
  const double* yd = contiguous_data(y);
  if (y.shape(0) != n)
    shared_extent(samples,
                  "y length mismatch: got " + std::to_string(y.shape(0)) + ", expected n=" + std::to_string(n));
  if (x.shape(0) != n) shared_extent(samples, "X.n_rows must equal len(y)");
  require_finite(y);
  require_finite(x);

  const std::vector<std::uint64_t> leads = lead.leads();
  const RowMajor<const double> xr(x);
  const auto gv = strided_view(g);
  // y is copied into a vector of n doubles. The extraction lambda captures gv and leads by
  // reference and is run inside rem_result, before they go out of scope.
  return rem_result(
      leads, [&] { return assoc::extract_dense_rows(gv, leads); }, std::vector<double>(yd, yd + n), xr, grid);
}

VESKAR_FUNCTION(farmcpu_rem_packed) {
  LeadArgs lead(args);
  const PackedArgs pk(args);
  auto y = args.array<const double, 1>("y");
  auto x = args.array<const double, 2>("x");
  auto sample_indices = args.opt_array<const std::int64_t, 1>("sample_indices");
  const assoc::DeltaGrid grid = grid_args(args);

  const std::vector<Axis> markers{axis_of(lead.pvalue, 0), axis_of(lead.pos, 0), axis_of(pk.packed, 0),
                                  axis_of(pk.row_flip, 0), axis_of(pk.row_maf, 0)};
  lead.check("farmcpu_rem_packed", markers);
  const std::size_t m = lead.pvalue.shape(0);
  // The packed rows' width is checked against n_samples before any row counts are compared.
  check_packed_width(pk.packed, pk.n_samples, WidthText::Plain);
  if (pk.packed.shape(0) != m)
    shared_extent(markers, "packed row count mismatch: packed m=" + std::to_string(pk.packed.shape(0)) +
                               ", pvalue len=" + std::to_string(m));
  // On a length mismatch, contiguity is checked first, so a non-contiguous row_flip or row_maf is
  // reported before the length mismatch.
  if (pk.row_flip.shape(0) != m || pk.row_maf.shape(0) != m) {
    contiguous_data(pk.row_flip);
    contiguous_data(pk.row_maf);
    shared_extent(markers, "row_flip/row_maf length mismatch with packed rows");
  }
  const auto [flip, maf] = check_row_arrays(pk.row_flip, pk.row_maf, m, RowLengthText::Joint);
  const double* yd = contiguous_data(y);
  // n, the number of samples scored, comes from y, not from n_samples.
  const std::size_t n = y.shape(0);
  // The samples' axes: with sample_indices, the one out of step with the others is blamed;
  // without, every sample is read and n_samples (which the rows' width bears out) is the count.
  std::vector<Axis> sample_axes{axis_of(y, 0), axis_of(x, 0)};
  if (sample_indices) sample_axes.push_back(axis_of(*sample_indices, 0));
  // With sample_indices, the axis out of step is blamed. Without them, y and x must both have
  // n_samples rows.
  const auto refuse_samples = [&](const std::string& old) {
    if (sample_indices) shared_extent(sample_axes, old);
    require_extent(y, 0, pk.n_samples, old);
    require_extent(x, 0, pk.n_samples, old);
  };
  if (x.shape(0) != n) refuse_samples("X.n_rows must equal len(y)");
  // The number of selected samples must equal len(y). For example, with no sample_indices,
  // n_samples=100 and a y of length 90 are refused.
  const std::vector<std::uint64_t> samples = selected_samples(sample_indices, pk.n_samples);
  if (samples.size() != n)
    refuse_samples("sample_indices length mismatch: got " + std::to_string(samples.size()) +
                   ", expected len(y)=" + std::to_string(n));
  require_finite(y);
  require_finite(x);

  const std::vector<std::uint64_t> leads = lead.leads();
  const RowMajor<const double> xr(x);
  const RowMajor<const std::uint8_t> rows(pk.packed);
  const assoc::PackedRows src{row_major_view(rows), flip, maf};
  return rem_result(
      leads, [&] { return assoc::extract_packed_rows(src, leads, samples); }, std::vector<double>(yd, yd + n), xr,
      grid);
}

// Candidates are g's rows named by row_indices, each paired with the p-value at the same position.
// The default pruning threshold is 0.7.
VESKAR_FUNCTION(farmcpu_super_dense) {
  auto row_indices = args.array<const std::int64_t, 1>("row_indices");
  auto pvalue = args.array<const double, 1>("pvalue");
  auto g = args.array<const float, 2>("g");
  const double thr = args.f64("thr", 0.7);

  contiguous_data(row_indices);
  contiguous_data(pvalue);
  if (row_indices.shape(0) != pvalue.shape(0))
    runtime_error("row_indices and pvalue length mismatch in farmcpu_super_dense");
  const std::vector<std::uint64_t> rows = checked_indices(row_indices, g.shape(0));
  const auto gv = strided_view(g);
  // The sample count passed to the pruning is g's column count.
  return super_result([&] { return assoc::extract_dense_rows(gv, rows); }, g.shape(1), pvalue, thr);
}

VESKAR_FUNCTION(farmcpu_super_packed) {
  auto row_indices = args.array<const std::int64_t, 1>("row_indices");
  auto pvalue = args.array<const double, 1>("pvalue");
  const PackedArgs pk(args);
  auto sample_indices = args.opt_array<const std::int64_t, 1>("sample_indices");
  const double thr = args.f64("thr", 0.7);

  contiguous_data(row_indices);
  contiguous_data(pvalue);
  if (row_indices.shape(0) != pvalue.shape(0))
    runtime_error("row_indices and pvalue length mismatch in farmcpu_super_packed");
  check_packed_width(pk.packed, pk.n_samples, WidthText::Plain);
  // The row arrays are checked against all packed rows, since row_indices may pick any of them.
  const auto [flip, maf] = check_row_arrays(pk.row_flip, pk.row_maf, pk.packed.shape(0), RowLengthText::Joint);
  const std::vector<std::uint64_t> picked = checked_indices(row_indices, pk.packed.shape(0));
  const std::vector<std::uint64_t> samples = selected_samples(sample_indices, pk.n_samples);
  const RowMajor<const std::uint8_t> rows(pk.packed);
  const assoc::PackedRows src{row_major_view(rows), flip, maf};
  // The sample count passed to the pruning is the number of selected samples, which is less than
  // n_samples when sample_indices picks a subset.
  return super_result([&] { return assoc::extract_packed_rows(src, picked, samples); }, samples.size(), pvalue, thr);
}

}  // namespace veskar::py
