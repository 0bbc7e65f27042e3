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

#include "common/bed_codes.hpp"
#include "common/index_checks.hpp"
#include "module/binding.hpp"
#include "stats/assoc/farmcpu.hpp"

namespace veskar::py {
namespace {

std::vector<std::uint64_t> checked_indices(const Array<const std::int64_t, 1>& a, std::uint64_t bound,
                                           const char* name) {
  const std::int64_t* d = contiguous_data(a);
  return validate_indices(d, a.shape(0), bound, name);
}

// The packed genotype arrays shared by the packed REM and SUPER entries.
struct PackedArgs {
  Array<const std::uint8_t, 2> packed;
  std::uint64_t n_samples;
  Array<const bool, 1> row_flip;
  Array<const float, 1> row_maf;
  std::optional<RowMajor<const std::uint8_t>> rows;

  explicit PackedArgs(Args& args)
      : packed(args.array<const std::uint8_t, 2>("packed")),
        n_samples(args.u64("n_samples")),
        row_flip(args.array<const bool, 1>("row_flip")),
        row_maf(args.array<const float, 1>("row_maf")) {}

  void check_width() const {
    const std::uint64_t expected = bed_bytes_per_snp(static_cast<std::size_t>(n_samples));
    if (packed.shape(1) != expected)
      runtime_error("packed second dimension mismatch: got " + std::to_string(packed.shape(1)) + ", expected " +
                    std::to_string(expected));
  }

  // row_flip and row_maf: contiguous, one per row (m rows).
  void check_row_arrays(std::size_t m) const {
    contiguous_data(row_flip);
    contiguous_data(row_maf);
    if (row_flip.shape(0) != m || row_maf.shape(0) != m)
      runtime_error("row_flip/row_maf length mismatch with packed rows");
  }

  // The selected samples: sample_indices validated against n_samples, or all of them.
  static std::vector<std::uint64_t> samples(const std::optional<Array<const std::int64_t, 1>>& given,
                                            std::uint64_t n_samples) {
    if (given) return checked_indices(*given, n_samples, "sample_indices");
    std::vector<std::uint64_t> all(static_cast<std::size_t>(n_samples));
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
  }

  assoc::PackedRows view() {
    rows.emplace(packed);
    return assoc::PackedRows{row_major_view(*rows), row_flip.data(), row_maf.data()};
  }
};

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

  // sz, then the contiguity and lengths of pvalue and pos.
  void check(const char* entry) const {
    if (sz <= 0) runtime_error("sz must be > 0");
    contiguous_data(pvalue);
    contiguous_data(pos);
    if (pvalue.shape(0) != pos.shape(0)) runtime_error(std::string("pvalue and pos length mismatch in ") + entry);
  }

  std::vector<std::uint64_t> leads() const {
    const std::size_t m = pvalue.shape(0);
    return assoc::select_pseudo_qtns(sz, n_lead, {pvalue.data(), m}, {pos.data(), m});
  }
};

// Runs the score without the lock and returns (score, leads).
PyObject* rem_result(const std::vector<std::uint64_t>& leads, const std::function<assoc::SnpPool()>& extract,
                     const std::vector<double>& y, const RowMajor<const double>& x, const assoc::DeltaGrid& grid) {
  double score = 0.0;
  run_without_python_lock([&] {
    const assoc::SnpPool pool = extract();
    score = assoc::farmcpu_ll_score(y, {x.data(), x.rows() * x.cols()}, y.size(), x.cols(), pool, leads.size(), grid);
  });
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(leads.size())));
  for (std::size_t i = 0; i < leads.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(leads[i])));
  return own(Py_BuildValue("(dN)", score, list.release())).release();
}

// Prunes without the lock and returns the keep mask.
PyObject* super_result(const std::function<assoc::SnpPool()>& extract, std::size_t n,
                       const Array<const double, 1>& pvalue, double thr) {
  const std::size_t k = pvalue.shape(0);
  std::vector<std::uint8_t> keep;
  run_without_python_lock([&] {
    const assoc::SnpPool pool = extract();
    keep = assoc::ld_prune_candidates(pool, n, k, {pvalue.data(), k}, thr);
  });
  Ref out = new_zeros<bool>({k});
  bool* od = array_data<bool>(out);
  for (std::size_t i = 0; i < k; ++i) od[i] = keep[i] != 0;
  return out.release();
}

}  // namespace

VESKAR_FUNCTION(farmcpu_rem_dense,
                "farmcpu_rem_dense(sz, n_lead, pvalue, pos, g, y, x, delta_exp_start=..., delta_exp_end=5.0, "
                "delta_step=0.1, svd_eps=1e-8)",
                "") {
  LeadArgs lead(args);
  auto g = args.array<const float, 2>("g");
  auto y = args.array<const double, 1>("y");
  auto x = args.array<const double, 2>("x");
  const assoc::DeltaGrid grid = grid_args(args);

  lead.check("farmcpu_rem_dense");
  const std::size_t m = lead.pvalue.shape(0), n = g.shape(1);
  if (g.shape(0) != m)
    runtime_error("g row count mismatch: g m=" + std::to_string(g.shape(0)) + ", pvalue len=" + std::to_string(m));
  const double* yd = contiguous_data(y);
  if (y.shape(0) != n)
    runtime_error("y length mismatch: got " + std::to_string(y.shape(0)) + ", expected n=" + std::to_string(n));
  if (x.shape(0) != n) runtime_error("X.n_rows must equal len(y)");

  const std::vector<std::uint64_t> leads = lead.leads();
  const RowMajor<const double> xr(x);
  const auto gv = strided_view(g);
  return rem_result(
      leads, [&] { return assoc::extract_dense_rows(gv, leads); }, std::vector<double>(yd, yd + n), xr, grid);
}

VESKAR_FUNCTION(farmcpu_rem_packed,
                "farmcpu_rem_packed(sz, n_lead, pvalue, pos, packed, n_samples, row_flip, row_maf, y, x, "
                "sample_indices=None, delta_exp_start=..., delta_exp_end=5.0, delta_step=0.1, svd_eps=1e-8)",
                "") {
  LeadArgs lead(args);
  PackedArgs pk(args);
  auto y = args.array<const double, 1>("y");
  auto x = args.array<const double, 2>("x");
  auto sample_indices = args.opt_array<const std::int64_t, 1>("sample_indices");
  const assoc::DeltaGrid grid = grid_args(args);

  lead.check("farmcpu_rem_packed");
  const std::size_t m = lead.pvalue.shape(0);
  pk.check_width();
  if (pk.packed.shape(0) != m)
    runtime_error("packed row count mismatch: packed m=" + std::to_string(pk.packed.shape(0)) +
                  ", pvalue len=" + std::to_string(m));
  pk.check_row_arrays(m);
  const double* yd = contiguous_data(y);
  const std::size_t n = y.shape(0);
  if (x.shape(0) != n) runtime_error("X.n_rows must equal len(y)");
  const std::vector<std::uint64_t> samples = PackedArgs::samples(sample_indices, pk.n_samples);
  if (samples.size() != n)
    runtime_error("sample_indices length mismatch: got " + std::to_string(samples.size()) +
                  ", expected len(y)=" + std::to_string(n));

  const std::vector<std::uint64_t> leads = lead.leads();
  const RowMajor<const double> xr(x);
  const assoc::PackedRows src = pk.view();
  return rem_result(
      leads, [&] { return assoc::extract_packed_rows(src, leads, samples); }, std::vector<double>(yd, yd + n), xr,
      grid);
}

VESKAR_FUNCTION(farmcpu_super_dense, "farmcpu_super_dense(row_indices, pvalue, g, thr=0.7)", "") {
  auto row_indices = args.array<const std::int64_t, 1>("row_indices");
  auto pvalue = args.array<const double, 1>("pvalue");
  auto g = args.array<const float, 2>("g");
  const double thr = args.f64("thr", 0.7);

  contiguous_data(row_indices);
  contiguous_data(pvalue);
  if (row_indices.shape(0) != pvalue.shape(0))
    runtime_error("row_indices and pvalue length mismatch in farmcpu_super_dense");
  const std::vector<std::uint64_t> rows = checked_indices(row_indices, g.shape(0), "row_indices");
  const auto gv = strided_view(g);
  return super_result([&] { return assoc::extract_dense_rows(gv, rows); }, g.shape(1), pvalue, thr);
}

VESKAR_FUNCTION(farmcpu_super_packed,
                "farmcpu_super_packed(row_indices, pvalue, packed, n_samples, row_flip, row_maf, sample_indices=None, "
                "thr=0.7)",
                "") {
  auto row_indices = args.array<const std::int64_t, 1>("row_indices");
  auto pvalue = args.array<const double, 1>("pvalue");
  PackedArgs pk(args);
  auto sample_indices = args.opt_array<const std::int64_t, 1>("sample_indices");
  const double thr = args.f64("thr", 0.7);

  contiguous_data(row_indices);
  contiguous_data(pvalue);
  if (row_indices.shape(0) != pvalue.shape(0))
    runtime_error("row_indices and pvalue length mismatch in farmcpu_super_packed");
  pk.check_width();
  pk.check_row_arrays(pk.packed.shape(0));
  const std::vector<std::uint64_t> rows = checked_indices(row_indices, pk.packed.shape(0), "row_indices");
  const std::vector<std::uint64_t> samples = PackedArgs::samples(sample_indices, pk.n_samples);
  const assoc::PackedRows src = pk.view();
  return super_result([&] { return assoc::extract_packed_rows(src, rows, samples); }, samples.size(), pvalue, thr);
}

}  // namespace veskar::py
