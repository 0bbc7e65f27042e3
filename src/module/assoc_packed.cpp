// Kernels on packed 2-bit genotype rows: bed_packed_row_flip_mask, bed_packed_row_counts,
// bed_packed_decode_rows_f32, glmf32_packed.
#include <optional>
#include <string>
#include <vector>

#include "common/bed_code_counts.hpp"
#include "common/call_context.hpp"
#include "common/packed_decode.hpp"
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "module/packed_args.hpp"
#include "stats/assoc/glm.hpp"

namespace veskar::py {

VESKAR_FUNCTION(bed_packed_row_flip_mask, "bed_packed_row_flip_mask(packed, n_samples)",
                "Flag the packed rows whose counted allele is the more frequent one.\n"
                "\n"
                "For each packed 2-bit row, counts the called samples d and the copies s of the\n"
                "second allele (code 00 -> 0, 10 -> 1, 11 -> 2; 01 is missing and skipped); the flag\n"
                "is true when d > 0 and s / (2 d) > 0.5. Decoding a flagged row counts the first\n"
                "allele instead, so the decoded dosage counts the minor allele.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "packed : numpy.ndarray\n"
                "    Packed genotypes, shape (m, (n_samples + 3) // 4), uint8, as\n"
                "    `load_bed_2bit_packed` returns them: sample j of a row in byte j // 4 at bits\n"
                "    2 (j % 4) and 2 (j % 4) + 1 (codes 00, 01 missing, 10, 11 as in a PLINK .bed).\n"
                "n_samples : int\n"
                "    Samples in each packed row; must be > 0.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (m,), bool: the flag of each row. A row without calls, or with an allele\n"
                "    frequency of exactly one half, gives False.\n"
                "\n"
                "Raises\n"
                "------\n"
                "TypeError\n"
                "    `packed` not a 2-D uint8 array.\n"
                "OverflowError\n"
                "    A negative `n_samples`.\n"
                "RuntimeError\n"
                "    \"n_samples must be > 0\", or \"packed second dimension mismatch: got ..., expected\n"
                "    ... for n_samples=...\" when a row does not hold (n_samples + 3) // 4 bytes.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "Rows are computed in parallel on the global pool while the interpreter lock is held.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> # row 0: codes 11, 11, 10, 00; row 1: 00, 01 (missing), 10, 11 (low bits first)\n"
                ">>> packed = np.array([[0b00101111], [0b11100100]], dtype=np.uint8)\n"
                ">>> veskar.bed_packed_row_flip_mask(packed, 4)\n"
                "array([ True, False])") {
  auto packed = args.array<const std::uint8_t, 2>("packed");
  const std::uint64_t n_samples = args.u64("n_samples");
  check_n_samples(n_samples);
  check_packed_width(packed, n_samples, WidthText::NamesSamples);
  RowMajor<const std::uint8_t> pr(packed);
  const std::size_t m = pr.rows();
  Ref out = new_zeros<bool>({m});
  bool* od = array_data<bool>(out);
  Pool(PoolPolicy::global()).parallel_for(0, m, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) od[r] = packed_row_flip(pr.row(r), n_samples);
  });
  return out.release();
}

VESKAR_FUNCTION(bed_packed_row_counts, "bed_packed_row_counts(packed, n_samples, sample_indices=None, threads=0)",
                "Count the genotype codes of packed rows at chosen samples.\n"
                "\n"
                "For each packed 2-bit row, the number of selected samples with each call: two\n"
                "copies of the first allele (code 00), a heterozygous call (10), two copies of the\n"
                "second allele (11), and a missing call (01). Allele frequencies and the number of\n"
                "observed calls of an analysed subset follow from them.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "packed : numpy.ndarray\n"
                "    Packed genotypes, shape (m, (n_samples + 3) // 4), uint8 (layout of\n"
                "    `bed_packed_row_flip_mask`); any memory layout.\n"
                "n_samples : int\n"
                "    Samples in each packed row; must be > 0.\n"
                "sample_indices : numpy.ndarray, optional\n"
                "    Samples counted, shape (s,), int64, contiguous, each in [0, n_samples); a\n"
                "    sample listed twice counts twice. None counts every sample.\n"
                "threads : int, default 0\n"
                "    0 runs on the module's global pool; k > 0 on a pool of k workers (at most 1024)\n"
                "    kept for the calling thread. The counts do not depend on it.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (m, 4), int64: per row the counts of calls with two copies of the first\n"
                "    allele, heterozygous calls, calls with two copies of the second allele and\n"
                "    missing calls; each row sums to the number of selected samples.\n"
                "\n"
                "Raises\n"
                "------\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions (a strided 1-D input is\n"
                "    read as its contiguous copy).\n"
                "OverflowError\n"
                "    A negative `n_samples` or `threads`.\n"
                "RuntimeError\n"
                "    \"n_samples must be > 0\"; \"packed second dimension mismatch: got ..., expected ...\n"
                "    for n_samples=...\"; \"sample_indices[i] must be >= 0, got v\" or\n"
                "    \"sample_indices[i] out of range: v >= n_samples\".\n"
                "\n"
                "Notes\n"
                "-----\n"
                "Rows are counted in parallel without the interpreter lock. A selection of most\n"
                "samples in increasing order is counted as the whole row less the samples left out.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> # row 0: codes 11, 11, 10, 00; row 1: 00, 01 (missing), 10, 11 (low bits first)\n"
                ">>> packed = np.array([[0b00101111], [0b11100100]], dtype=np.uint8)\n"
                ">>> veskar.bed_packed_row_counts(packed, 4)\n"
                "array([[1, 1, 2, 0],\n"
                "       [1, 1, 1, 1]])\n"
                ">>> veskar.bed_packed_row_counts(packed, 4, sample_indices=np.array([3, 3, 0]))\n"
                "array([[2, 0, 1, 0],\n"
                "       [1, 0, 2, 0]])") {
  auto packed = args.array<const std::uint8_t, 2>("packed");
  const std::uint64_t n_samples = args.u64("n_samples");
  auto sample_indices = args.opt_array<const std::int64_t, 1>("sample_indices");
  const std::uint64_t threads = args.u64("threads", 0);
  check_n_samples(n_samples);
  check_packed_width(packed, n_samples, WidthText::NamesSamples);
  std::optional<std::vector<std::uint64_t>> samples;
  if (sample_indices) samples = checked_indices(*sample_indices, n_samples);
  RowMajor<const std::uint8_t> pr(packed);
  const std::size_t m = pr.rows();
  const std::size_t n = static_cast<std::size_t>(n_samples);
  const std::size_t selected = samples ? samples->size() : n;
  Ref out = new_zeros<std::int64_t>({m, 4});
  std::int64_t* od = array_data<std::int64_t>(out);
  const Pool pool(PoolPolicy::from_threads(threads));
  run_without_python_lock([&] {
    const std::optional<BedSubsetCounter> subset =
        samples ? std::optional<BedSubsetCounter>(std::in_place, n, samples->data(), samples->size()) : std::nullopt;
    pool.parallel_for(0, m, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        BedCodeCounts c;
        if (subset) c = (*subset)(pr.row(r));
        else count_bed_code_rows(pr.row(r), 1, 0, n, &c);
        std::int64_t* o = od + 4 * r;
        o[0] = static_cast<std::int64_t>(selected - c.missing - c.het - c.hom_alt);
        o[1] = static_cast<std::int64_t>(c.het);
        o[2] = static_cast<std::int64_t>(c.hom_alt);
        o[3] = static_cast<std::int64_t>(c.missing);
      }
    });
  });
  return out.release();
}

VESKAR_FUNCTION(bed_packed_decode_rows_f32,
                "bed_packed_decode_rows_f32(packed, n_samples, row_indices, row_flip, row_maf, sample_indices=None)",
                "Decode chosen packed rows at chosen samples into float32 dosages.\n"
                "\n"
                "Row k of the result is packed row ``row_indices[k]`` at the selected samples, in\n"
                "selection order. A code counts copies of the second allele (00 -> 0, 10 -> 1,\n"
                "11 -> 2), or of the first allele when the row's flag is set (00 -> 2, 11 -> 0); a\n"
                "missing call (01) becomes ``max(2 * row_maf[r], 0)`` whatever the flag (0 for NaN).\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "packed : numpy.ndarray\n"
                "    Packed genotypes, shape (m, (n_samples + 3) // 4), uint8 (layout of\n"
                "    `bed_packed_row_flip_mask`); any memory layout.\n"
                "n_samples : int\n"
                "    Samples in each packed row; must be > 0.\n"
                "row_indices : numpy.ndarray\n"
                "    Rows to decode, shape (k,), int64, contiguous, each in [0, m); any order,\n"
                "    repeats allowed.\n"
                "row_flip : numpy.ndarray\n"
                "    Shape (m,), bool, contiguous: whether row r counts the first allele (for example\n"
                "    the flags of `bed_packed_row_flip_mask`).\n"
                "row_maf : numpy.ndarray\n"
                "    Shape (m,), float32, contiguous: the frequency of the counted allele of each row,\n"
                "    for the mean fill of missing calls.\n"
                "sample_indices : numpy.ndarray, optional\n"
                "    Samples to decode, shape (s,), int64, contiguous, each in [0, n_samples); any\n"
                "    order, repeats allowed. None decodes every sample in order.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (k, s), float32 (s = n_samples without `sample_indices`).\n"
                "\n"
                "Raises\n"
                "------\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions (a strided 1-D input is\n"
                "    read as its contiguous copy).\n"
                "OverflowError\n"
                "    A negative `n_samples`.\n"
                "RuntimeError\n"
                "    \"n_samples must be > 0\"; \"packed second dimension mismatch: got ..., expected ...\n"
                "    for n_samples=...\"; \"row_flip length mismatch: got ..., expected ...\" (and the\n"
                "    same for `row_maf`); \"row_indices[i] must be >= 0, got v\" or \"row_indices[i] out\n"
                "    of range: v >= m\" (and the same for `sample_indices` with bound n_samples).\n"
                "\n"
                "Notes\n"
                "-----\n"
                "Rows are decoded in parallel on the global pool while the interpreter lock is held.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> packed = np.array([[0b00101111], [0b11100100]], dtype=np.uint8)\n"
                ">>> flip = veskar.bed_packed_row_flip_mask(packed, 4)\n"
                ">>> maf = np.array([0.375, 0.5], dtype=np.float32)\n"
                ">>> veskar.bed_packed_decode_rows_f32(packed, 4, np.array([1, 0]), flip, maf)\n"
                "array([[0., 1., 1., 2.],\n"
                "       [0., 0., 1., 2.]], dtype=float32)\n"
                ">>> veskar.bed_packed_decode_rows_f32(packed, 4, np.array([0]), flip, maf,\n"
                "...                                   sample_indices=np.array([3, 3, 0]))\n"
                "array([[2., 2., 0.]], dtype=float32)") {
  auto packed = args.array<const std::uint8_t, 2>("packed");
  const std::uint64_t n_samples = args.u64("n_samples");
  auto row_indices = args.array<const std::int64_t, 1>("row_indices");
  auto row_flip = args.array<const bool, 1>("row_flip");
  auto row_maf = args.array<const float, 1>("row_maf");
  auto sample_indices = args.opt_array<const std::int64_t, 1>("sample_indices");

  check_n_samples(n_samples);
  check_packed_width(packed, n_samples, WidthText::NamesSamples);
  const std::size_t m = packed.shape(0);
  const auto [flip, maf] = check_row_arrays(row_flip, row_maf, m, RowLengthText::Each);
  const auto rows = checked_indices(row_indices, m);
  std::optional<std::vector<std::uint64_t>> samples;
  if (sample_indices) samples = checked_indices(*sample_indices, n_samples);
  // Without a selection every sample is decoded; n_samples fits the array's width here.
  const std::size_t cols = samples ? samples->size() : static_cast<std::size_t>(n_samples);

  RowMajor<const std::uint8_t> pr(packed);
  Ref out = new_zeros<float>({rows.size(), cols});
  float* od = array_data<float>(out);
  const std::uint64_t* sd = samples ? samples->data() : nullptr;
  Pool(PoolPolicy::global()).parallel_for(0, rows.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const std::size_t r = rows[k];
      decode_packed_row(pr.row(r), flip[r], maf[r], sd, cols, od + k * cols);
    }
  });
  return out.release();
}

VESKAR_FUNCTION(glmf32_packed,
                "glmf32_packed(y, x, ixx, packed, n_samples, row_flip, row_maf, sample_indices=None, step=10000, "
                "threads=0)",
                "GLM scan of packed 2-bit genotype rows, decoded marker by marker.\n"
                "\n"
                "The scan of `glmf32` on every row of `packed`: each marker is decoded at the selected\n"
                "samples as `bed_packed_decode_rows_f32` decodes it (flip, mean fill of missing calls)\n"
                "and fitted by ``y ~ x + g`` without expanding the genotype matrix. Runs without the\n"
                "interpreter lock, in blocks of `step` markers on the pool chosen by `threads`.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "y : numpy.ndarray\n"
                "    Phenotype of the selected samples in selection order, shape (n,), float64,\n"
                "    contiguous.\n"
                "x : numpy.ndarray\n"
                "    Covariates, shape (n, q0), float64, any layout (an intercept is a column of ones).\n"
                "ixx : numpy.ndarray\n"
                "    The inverse of ``x.T @ x``, shape (q0, q0), float64, checked against `x` (a\n"
                "    float32-rounded inverse passes; the identity or ``x.T @ x`` itself does not).\n"
                "packed : numpy.ndarray\n"
                "    Packed genotypes, shape (m, (n_samples + 3) // 4), uint8 (layout of\n"
                "    `bed_packed_row_flip_mask`); any memory layout.\n"
                "n_samples : int\n"
                "    Samples in each packed row; must be > 0.\n"
                "row_flip : numpy.ndarray\n"
                "    Shape (m,), bool, contiguous: whether row r counts the first allele.\n"
                "row_maf : numpy.ndarray\n"
                "    Shape (m,), float32, contiguous: frequency of the counted allele of each row, for\n"
                "    the fill of missing calls.\n"
                "sample_indices : numpy.ndarray, optional\n"
                "    Samples used, shape (n,), int64, contiguous, each in [0, n_samples), in the order\n"
                "    of `y`. None uses every sample in order (then n must equal n_samples).\n"
                "step : int, default 10000\n"
                "    Markers per parallel block; 0 means one block. The result does not depend on it.\n"
                "threads : int, default 0\n"
                "    0 runs on the module's global pool; k > 0 on a pool of k workers (at most one per\n"
                "    processor) kept for the calling thread. The result does not depend on it.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (m, q0 + 3), float64, the layout of `glmf32`: column 0 the marker's\n"
                "    coefficient, column 1 its standard error, columns 2 .. q0 + 1 the covariates'\n"
                "    p-values, column q0 + 2 the marker's p-value (NaN in columns 0, 1 and q0 + 2 for\n"
                "    a marker without variation beyond the covariates).\n"
                "\n"
                "Raises\n"
                "------\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the call.\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions (a strided 1-D input is\n"
                "    read as its contiguous copy).\n"
                "OverflowError\n"
                "    A negative `n_samples`, `step` or `threads`.\n"
                "RuntimeError\n"
                "    \"n_samples must be > 0\"; \"packed second dimension mismatch: got ..., expected ...\n"
                "    for n_samples=...\"; \"row_flip length mismatch: got ..., expected ...\" (also\n"
                "    `row_maf`); a bad `sample_indices` entry (\"sample_indices[i] must be >= 0, got v\"\n"
                "    or \"sample_indices[i] out of range: v >= n_samples\"); \"sample_indices length\n"
                "    mismatch: got ..., expected len(y)=...\" (also without `sample_indices` when\n"
                "    n_samples differs from len(y)); \"X.n_rows must equal len(y)\"; \"ixx must be\n"
                "    (q0,q0)\"; \"n too small: require n > q0+1, got n=..., q0=...\". A wrong shape of\n"
                "    `y`, `x` or `ixx` is a ValueError that is also a RuntimeError, naming the argument\n"
                "    with the shape given and the one expected before the older text.\n"
                "ValueError\n"
                "    NaN or an infinity in `y` or `x` (\"y must be finite: y[i] is nan ...\"), or an\n"
                "    `ixx` that is not the inverse of ``x.T @ x``.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The same ordinary least-squares model and Student-t p-values as `glmf32`; the rows\n"
                "equal those of `glmf32` on the decoded chunk.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> packed = np.array([[0b00101111], [0b11100100]], dtype=np.uint8)\n"
                ">>> flip = veskar.bed_packed_row_flip_mask(packed, 4)\n"
                ">>> maf = np.array([0.375, 0.5], dtype=np.float32)\n"
                ">>> y = np.array([0.3, 1.1, 0.9, 2.2])\n"
                ">>> x = np.ones((4, 1))\n"
                ">>> ixx = np.linalg.inv(x.T @ x)\n"
                ">>> out = veskar.glmf32_packed(y, x, ixx, packed, 4, flip, maf)\n"
                ">>> out.shape\n"
                "(2, 4)\n"
                ">>> g = veskar.bed_packed_decode_rows_f32(packed, 4, np.arange(2), flip, maf)\n"
                ">>> bool(np.allclose(out, veskar.glmf32(y, x, ixx, g)))\n"
                "True") {
  auto y = args.array<const double, 1>("y");
  auto x = args.array<const double, 2>("x");
  auto ixx = args.array<const double, 2>("ixx");
  const PackedArgs pk(args);
  auto sample_indices = args.opt_array<const std::int64_t, 1>("sample_indices");
  const std::uint64_t step = args.u64("step", 10000);
  const std::uint64_t threads = args.u64("threads", 0);

  check_n_samples(pk.n_samples);
  const double* yd = contiguous_data(y);
  check_packed_width(pk.packed, pk.n_samples, WidthText::NamesSamples);
  const std::size_t m = pk.packed.shape(0);
  const auto [flip, maf] = check_row_arrays(pk.row_flip, pk.row_maf, m, RowLengthText::Each);
  std::optional<std::vector<std::uint64_t>> samples;
  if (sample_indices) samples = checked_indices(*sample_indices, pk.n_samples);
  const std::size_t n = y.shape(0);
  if (!samples && n != pk.n_samples)
    require_shape(y, {static_cast<std::size_t>(pk.n_samples)},
                  "sample_indices length mismatch: got " + std::to_string(pk.n_samples) +
                      ", expected len(y)=" + std::to_string(n));
  check_selected_count(samples ? samples->size() : pk.n_samples, n, CountText::LenY);
  const std::size_t q0 = x.shape(1);
  shared_extent({axis_of(y, 0), axis_of(x, 0)}, "X.n_rows must equal len(y)");
  require_shape(ixx, {q0, q0}, "ixx must be (q0,q0)");
  if (n <= q0 + 1)
    runtime_error("n too small: require n > q0+1, got n=" + std::to_string(n) + ", q0=" + std::to_string(q0));
  require_finite(y);
  require_finite(x);
  require_inverse_of_gram(x, ixx);

  RowMajor<const double> xr(x), ir(ixx);
  RowMajor<const std::uint8_t> pr(pk.packed);
  const auto model = assoc::make_glm_model(yd, n, {xr.data(), xr.rows(), xr.cols()}, {ir.data(), ir.rows(), ir.cols()});
  Ref out = new_zeros<double>({m, assoc::glm_row_width(q0, assoc::GlmLayout::Marker)});
  double* od = array_data<double>(out);
  const Pool pool(PoolPolicy::from_threads(threads));
  const assoc::PackedMarkers markers{pr.data(), m, pr.cols(), flip, maf};
  const std::uint64_t* sd = samples ? samples->data() : nullptr;
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock(
      [&] { assoc::glm_scan_packed(model, markers, sd, static_cast<std::size_t>(step), pool, od, hooks); });
  return out.release();
}

}  // namespace veskar::py
