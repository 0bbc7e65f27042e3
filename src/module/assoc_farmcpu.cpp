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
  if (given) return checked_indices(*given, n_samples);
  std::vector<std::uint64_t> all(static_cast<std::size_t>(n_samples));
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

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
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] {
    const assoc::SnpPool pool = extract();
    score = assoc::farmcpu_ll_score(y, {x.data(), x.rows() * x.cols()}, y.size(), x.cols(), pool, leads.size(), grid,
                                    hooks);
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
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] {
    const assoc::SnpPool pool = extract();
    keep = assoc::ld_prune_candidates(pool, n, k, {pvalue.data(), k}, thr, hooks);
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
                "FarmCPU REM step: choose pseudo-QTNs and score them, on a dense genotype matrix.\n"
                "\n"
                "Markers are binned by ``pos // sz``; the most significant marker of each bin is its\n"
                "lead, and the `n_lead` most significant leads are the pseudo-QTNs. Their genotypes\n"
                "span the genetic relationship of a mixed model that is fitted over a grid of variance\n"
                "ratios ``delta = exp(t)``, t = delta_exp_start, delta_exp_start + delta_step, ...,\n"
                "up to delta_exp_end; the score is -2 times the largest log-likelihood. The caller\n"
                "compares scores of different (`sz`, `n_lead`). The selection holds the interpreter\n"
                "lock; the extraction and the score run on the calling thread without it.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "sz : int\n"
                "    Bin width in position units; must be > 0.\n"
                "n_lead : int\n"
                "    How many bin leads to keep; 0 keeps none.\n"
                "pvalue : numpy.ndarray\n"
                "    P-value of each marker from a previous scan, shape (m,), float64, contiguous.\n"
                "pos : numpy.ndarray\n"
                "    Position of each marker, shape (m,), int64, contiguous (one chromosome, or\n"
                "    positions made unique across chromosomes).\n"
                "g : numpy.ndarray\n"
                "    Genotypes, shape (m, n), float32, one marker per row, any layout.\n"
                "y : numpy.ndarray\n"
                "    Phenotype, shape (n,), float64, contiguous.\n"
                "x : numpy.ndarray\n"
                "    Covariates, shape (n, q), float64, any layout, q >= 1; no intercept is added.\n"
                "delta_exp_start : float, default -5.0\n"
                "    First exponent of the grid (the text signature shows it as ``...``).\n"
                "delta_exp_end : float, default 5.0\n"
                "    Last exponent of the grid (with a tolerance of 1e-12).\n"
                "delta_step : float, default 0.1\n"
                "    Step of the grid; must be positive and finite.\n"
                "svd_eps : float, default 1e-8\n"
                "    Singular values of the pseudo-QTN genotypes at or below it are dropped.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "score : float\n"
                "    -2 times the best log-likelihood over the grid (lower is better).\n"
                "leads : list of int\n"
                "    The chosen markers' row indices, ascending.\n"
                "\n"
                "Raises\n"
                "------\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the call.\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions (a strided 1-D input is\n"
                "    read as its contiguous copy).\n"
                "ValueError\n"
                "    NaN or an infinity in the phenotype or covariates, naming the argument and place\n"
                "    (\"y must be finite: y[3] is nan ...\"), and an argument of the wrong shape, naming\n"
                "    it with the shape given and the one expected before the older text below; both are\n"
                "    RuntimeErrors too.\n"
                "OverflowError\n"
                "    A negative `n_lead`.\n"
                "RuntimeError\n"
                "    \"sz must be > 0\", \"pvalue and pos length mismatch in farmcpu_rem_dense\", \"g row\n"
                "    count mismatch: g m=..., pvalue len=...\", \"y length mismatch: got ..., expected\n"
                "    n=...\", \"X.n_rows must equal len(y)\", \"invalid shape in ll score: empty y/X\",\n"
                "    \"delta_step must be positive and finite\", \"delta grid too long: more than\n"
                "    10000000 points\", \"SVD failed to produce U in ll score\" (a non-finite genotype\n"
                "    among the leads), or \"failed to evaluate valid LL in farmcpu ll scorer\" when no\n"
                "    grid point gives a usable likelihood.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The REM step of FarmCPU (Liu et al. 2016). A lead whose genotypes do not vary\n"
                "collapses the grid to the single exponent 100.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(3)\n"
                ">>> g = rng.integers(0, 3, size=(6, 20)).astype(np.float32)\n"
                ">>> y, x = g[0] + rng.normal(size=20), np.ones((20, 1))\n"
                ">>> pvalue = np.array([1e-4, 2e-4, 0.5, 0.03, 0.8, 0.01])\n"
                ">>> pos = np.array([100, 150, 1200, 1300, 2500, 2600])\n"
                ">>> score, leads = veskar.farmcpu_rem_dense(1000, 2, pvalue, pos, g, y, x)\n"
                ">>> leads  # leads of the bins: 0, 3 and 5; the two best kept\n"
                "[0, 5]\n"
                ">>> round(score, 2)\n"
                "65.03") {
  LeadArgs lead(args);
  auto g = args.array<const float, 2>("g");
  auto y = args.array<const double, 1>("y");
  auto x = args.array<const double, 2>("x");
  const assoc::DeltaGrid grid = grid_args(args);

  lead.check("farmcpu_rem_dense");
  const std::size_t m = lead.pvalue.shape(0), n = g.shape(1);
  require_extent(g, 0, m,
                 "g row count mismatch: g m=" + std::to_string(g.shape(0)) + ", pvalue len=" + std::to_string(m));
  const double* yd = contiguous_data(y);
  require_extent(y, 0, n, "y length mismatch: got " + std::to_string(y.shape(0)) + ", expected n=" + std::to_string(n));
  require_extent(x, 0, n, "X.n_rows must equal len(y)");
  require_finite(y);
  require_finite(x);

  const std::vector<std::uint64_t> leads = lead.leads();
  const RowMajor<const double> xr(x);
  const auto gv = strided_view(g);
  return rem_result(
      leads, [&] { return assoc::extract_dense_rows(gv, leads); }, std::vector<double>(yd, yd + n), xr, grid);
}

VESKAR_FUNCTION(farmcpu_rem_packed,
                "farmcpu_rem_packed(sz, n_lead, pvalue, pos, packed, n_samples, row_flip, row_maf, y, x, "
                "sample_indices=None, delta_exp_start=..., delta_exp_end=5.0, delta_step=0.1, svd_eps=1e-8)",
                "FarmCPU REM step on packed 2-bit genotypes with a sample selection.\n"
                "\n"
                "The REM step of `farmcpu_rem_dense` (bin leads by ``pos // sz``, the `n_lead` best\n"
                "kept, scored over the delta grid) with the pseudo-QTN genotypes decoded from packed\n"
                "rows: flipped by `row_flip`, a missing call read as ``2 * row_maf[r]``.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "sz : int\n"
                "    Bin width in position units; must be > 0.\n"
                "n_lead : int\n"
                "    How many bin leads to keep; 0 keeps none.\n"
                "pvalue : numpy.ndarray\n"
                "    P-value of each marker, shape (m,), float64, contiguous.\n"
                "pos : numpy.ndarray\n"
                "    Position of each marker, shape (m,), int64, contiguous.\n"
                "packed : numpy.ndarray\n"
                "    Packed genotypes, shape (m, (n_samples + 3) // 4), uint8 (layout of\n"
                "    `bed_packed_row_flip_mask`); any memory layout.\n"
                "n_samples : int\n"
                "    Samples in each packed row.\n"
                "row_flip : numpy.ndarray\n"
                "    Shape (m,), bool, contiguous: whether row r counts the first allele.\n"
                "row_maf : numpy.ndarray\n"
                "    Shape (m,), float32, contiguous: frequency of the counted allele.\n"
                "y : numpy.ndarray\n"
                "    Phenotype of the selected samples, shape (n,), float64, contiguous.\n"
                "x : numpy.ndarray\n"
                "    Covariates, shape (n, q), float64, any layout, q >= 1; no intercept is added.\n"
                "sample_indices : numpy.ndarray, optional\n"
                "    Samples used, shape (n,), int64, contiguous, each in [0, n_samples), in the order\n"
                "    of `y`. None uses every sample in order.\n"
                "delta_exp_start : float, default -5.0\n"
                "    First exponent of the grid (the text signature shows it as ``...``).\n"
                "delta_exp_end : float, default 5.0\n"
                "    Last exponent of the grid.\n"
                "delta_step : float, default 0.1\n"
                "    Step of the grid; must be positive and finite.\n"
                "svd_eps : float, default 1e-8\n"
                "    Singular values at or below it are dropped.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "score : float\n"
                "    -2 times the best log-likelihood over the grid.\n"
                "leads : list of int\n"
                "    The chosen markers' row indices, ascending.\n"
                "\n"
                "Raises\n"
                "------\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the call.\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions (a strided 1-D input is\n"
                "    read as its contiguous copy).\n"
                "ValueError\n"
                "    NaN or an infinity in the phenotype or covariates, naming the argument and place\n"
                "    (\"y must be finite: y[3] is nan ...\"), and an argument of the wrong shape, naming\n"
                "    it with the shape given and the one expected before the older text below; both are\n"
                "    RuntimeErrors too.\n"
                "OverflowError\n"
                "    A negative `n_lead` or `n_samples`.\n"
                "RuntimeError\n"
                "    \"sz must be > 0\", \"pvalue and pos length mismatch in farmcpu_rem_packed\",\n"
                "    \"packed second dimension mismatch: got ..., expected ...\", \"packed row count\n"
                "    mismatch: packed m=..., pvalue len=...\", \"row_flip/row_maf length mismatch with\n"
                "    packed rows\", \"X.n_rows must equal len(y)\", a bad `sample_indices` entry,\n"
                "    \"sample_indices length mismatch: got ..., expected len(y)=...\", or a message of\n"
                "    the score as in `farmcpu_rem_dense`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The REM step of FarmCPU (Liu et al. 2016); the same score as `farmcpu_rem_dense` on\n"
                "the decoded genotypes.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(3)\n"
                ">>> geno = rng.integers(0, 3, size=(6, 20))\n"
                ">>> bits = np.stack([geno == 2, geno >= 1], axis=-1).reshape(6, -1)\n"
                ">>> packed = np.packbits(bits, axis=1, bitorder=\"little\")  # PLINK 2-bit codes\n"
                ">>> flip, maf = np.zeros(6, dtype=bool), np.full(6, 0.5, dtype=np.float32)\n"
                ">>> y, x = geno[0] + rng.normal(size=20), np.ones((20, 1))\n"
                ">>> pvalue = np.array([1e-4, 2e-4, 0.5, 0.03, 0.8, 0.01])\n"
                ">>> pos = np.array([100, 150, 1200, 1300, 2500, 2600])\n"
                ">>> score, leads = veskar.farmcpu_rem_packed(1000, 2, pvalue, pos, packed, 20, flip,\n"
                "...                                          maf, y, x)\n"
                ">>> g = geno.astype(np.float32)\n"
                ">>> dense = veskar.farmcpu_rem_dense(1000, 2, pvalue, pos, g, y, x)\n"
                ">>> leads, score == dense[0]\n"
                "([0, 5], True)") {
  LeadArgs lead(args);
  const PackedArgs pk(args);
  auto y = args.array<const double, 1>("y");
  auto x = args.array<const double, 2>("x");
  auto sample_indices = args.opt_array<const std::int64_t, 1>("sample_indices");
  const assoc::DeltaGrid grid = grid_args(args);

  lead.check("farmcpu_rem_packed");
  const std::size_t m = lead.pvalue.shape(0);
  check_packed_width(pk.packed, pk.n_samples, WidthText::Plain);
  if (pk.packed.shape(0) != m)
    runtime_error("packed row count mismatch: packed m=" + std::to_string(pk.packed.shape(0)) +
                  ", pvalue len=" + std::to_string(m));
  const auto [flip, maf] = check_row_arrays(pk.row_flip, pk.row_maf, m, RowLengthText::Joint);
  const double* yd = contiguous_data(y);
  const std::size_t n = y.shape(0);
  require_extent(x, 0, n, "X.n_rows must equal len(y)");
  const std::vector<std::uint64_t> samples = selected_samples(sample_indices, pk.n_samples);
  if (!sample_indices && n != pk.n_samples)
    require_extent(y, 0, pk.n_samples,
                   "sample_indices length mismatch: got " + std::to_string(pk.n_samples) +
                       ", expected len(y)=" + std::to_string(n));
  check_selected_count(samples.size(), n, CountText::LenY);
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

VESKAR_FUNCTION(farmcpu_super_dense, "farmcpu_super_dense(row_indices, pvalue, g, thr=0.7)",
                "FarmCPU SUPER step: prune candidate markers in linkage, on a dense genotype matrix.\n"
                "\n"
                "Candidates are examined in the order given. Each still-kept candidate j is compared\n"
                "with the kept candidates after it; a pair whose Pearson correlation r over the samples\n"
                "has ``|r| >= thr`` is linked, and then j is dropped when its p-value is not smaller\n"
                "(``pvalue[j] >= pvalue[i]``), otherwise the later one is dropped and the scan of j\n"
                "ends. Listing the candidates from the largest p-value to the smallest keeps exactly\n"
                "those linked with no later, more significant candidate. Runs on the calling thread\n"
                "without the interpreter lock.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "row_indices : numpy.ndarray\n"
                "    The candidates' rows of `g`, shape (k,), int64, contiguous, in examination order.\n"
                "pvalue : numpy.ndarray\n"
                "    One p-value per candidate, aligned with `row_indices`, shape (k,), float64,\n"
                "    contiguous.\n"
                "g : numpy.ndarray\n"
                "    Genotypes, shape (m, n), float32, one marker per row, any layout.\n"
                "thr : float, default 0.7\n"
                "    Correlation threshold; NaN links nothing.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (k,), bool: True keeps the candidate. A candidate with constant genotypes\n"
                "    is never linked.\n"
                "\n"
                "Raises\n"
                "------\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the call.\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions (a strided 1-D input is\n"
                "    read as its contiguous copy).\n"
                "RuntimeError\n"
                "    \"row_indices and pvalue length mismatch in farmcpu_super_dense\", or a bad\n"
                "    `row_indices` entry (\"row_indices[i] must be >= 0, got v\" or \"row_indices[i] out\n"
                "    of range: v >= m\").\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The SUPER linkage pruning of FarmCPU (Liu et al. 2016).\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(3)\n"
                ">>> g = rng.integers(0, 3, size=(4, 20)).astype(np.float32)\n"
                ">>> g[1] = g[0]  # marker 1 copies marker 0\n"
                ">>> veskar.farmcpu_super_dense(np.array([3, 1, 0]), np.array([0.03, 2e-4, 1e-4]), g)\n"
                "array([ True, False,  True])") {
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
  return super_result([&] { return assoc::extract_dense_rows(gv, rows); }, g.shape(1), pvalue, thr);
}

VESKAR_FUNCTION(farmcpu_super_packed,
                "farmcpu_super_packed(row_indices, pvalue, packed, n_samples, row_flip, row_maf, sample_indices=None, "
                "thr=0.7)",
                "FarmCPU SUPER step on packed 2-bit genotypes with a sample selection.\n"
                "\n"
                "The linkage pruning of `farmcpu_super_dense` with the candidates' genotypes decoded\n"
                "from packed rows at the selected samples: flipped by `row_flip`, a missing call read\n"
                "as ``2 * row_maf[r]``.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "row_indices : numpy.ndarray\n"
                "    The candidates' packed rows, shape (k,), int64, contiguous, in examination order.\n"
                "pvalue : numpy.ndarray\n"
                "    One p-value per candidate, shape (k,), float64, contiguous.\n"
                "packed : numpy.ndarray\n"
                "    Packed genotypes, shape (m, (n_samples + 3) // 4), uint8 (layout of\n"
                "    `bed_packed_row_flip_mask`); any memory layout.\n"
                "n_samples : int\n"
                "    Samples in each packed row.\n"
                "row_flip : numpy.ndarray\n"
                "    Shape (m,), bool, contiguous: whether row r counts the first allele.\n"
                "row_maf : numpy.ndarray\n"
                "    Shape (m,), float32, contiguous: frequency of the counted allele.\n"
                "sample_indices : numpy.ndarray, optional\n"
                "    Samples over which correlations are taken, int64, contiguous, each in\n"
                "    [0, n_samples). None uses every sample.\n"
                "thr : float, default 0.7\n"
                "    Correlation threshold; NaN links nothing.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (k,), bool: True keeps the candidate.\n"
                "\n"
                "Raises\n"
                "------\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the call.\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions (a strided 1-D input is\n"
                "    read as its contiguous copy).\n"
                "OverflowError\n"
                "    A negative `n_samples`.\n"
                "RuntimeError\n"
                "    \"row_indices and pvalue length mismatch in farmcpu_super_packed\", \"packed second\n"
                "    dimension mismatch: got ..., expected ...\", \"row_flip/row_maf length mismatch\n"
                "    with packed rows\", or a bad `row_indices` or `sample_indices` entry.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The SUPER linkage pruning of FarmCPU (Liu et al. 2016).\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> rng = np.random.default_rng(3)\n"
                ">>> geno = rng.integers(0, 3, size=(4, 20))\n"
                ">>> geno[1] = geno[0]\n"
                ">>> bits = np.stack([geno == 2, geno >= 1], axis=-1).reshape(4, -1)\n"
                ">>> packed = np.packbits(bits, axis=1, bitorder=\"little\")  # PLINK 2-bit codes\n"
                ">>> flip, maf = np.zeros(4, dtype=bool), np.full(4, 0.5, dtype=np.float32)\n"
                ">>> veskar.farmcpu_super_packed(np.array([3, 1, 0]), np.array([0.03, 2e-4, 1e-4]),\n"
                "...                             packed, 20, flip, maf)\n"
                "array([ True, False,  True])") {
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
  const auto [flip, maf] = check_row_arrays(pk.row_flip, pk.row_maf, pk.packed.shape(0), RowLengthText::Joint);
  const std::vector<std::uint64_t> picked = checked_indices(row_indices, pk.packed.shape(0));
  const std::vector<std::uint64_t> samples = selected_samples(sample_indices, pk.n_samples);
  const RowMajor<const std::uint8_t> rows(pk.packed);
  const assoc::PackedRows src{row_major_view(rows), flip, maf};
  return super_result([&] { return assoc::extract_packed_rows(src, picked, samples); }, samples.size(), pvalue, thr);
}

}  // namespace veskar::py
