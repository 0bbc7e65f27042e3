// Kernels on packed 2-bit genotype rows: bed_packed_row_flip_mask, bed_packed_row_counts,
// bed_packed_decode_rows_f32, glmf32_packed, glmf32_packed_table.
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

// Computes one flag per packed row with packed_row_flip over n_samples. It takes no threads
// argument, runs on the global pool, and keeps the interpreter lock.
VESKAR_FUNCTION(bed_packed_row_flip_mask) {
  auto packed = args.array<const std::uint8_t, 2>("packed");
  const std::uint64_t n_samples = args.u64("n_samples");
  check_n_samples(n_samples);
  check_packed_width(packed, n_samples, WidthText::NamesSamples);
  RowMajor<const std::uint8_t> pr(packed);
  const std::size_t m = pr.rows();
  Ref out = new_zeros<bool>({m});
  bool* od = array_data<bool>(out);
  // Each worker writes only its own range [b, e), so no two workers share an output cell.
  Pool(PoolPolicy::global()).parallel_for(0, m, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) od[r] = packed_row_flip(pr.row(r), n_samples);
  });
  return out.release();
}

// Returns an (m, 4) table of counts per row, over either the selected samples or all of them. The
// lock is released while it counts.
VESKAR_FUNCTION(bed_packed_row_counts) {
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
  // The first column's total is the selection's length when a selection is given, otherwise
  // n_samples.
  const std::size_t selected = samples ? samples->size() : n;
  Ref out = new_zeros<std::int64_t>({m, 4});
  std::int64_t* od = array_data<std::int64_t>(out);
  const Pool pool(PoolPolicy::from_threads(threads));
  run_without_python_lock([&] {
    // The subset counter is built once, inside the lock-free section, and shared by every worker.
    const std::optional<BedSubsetCounter> subset =
        samples ? std::optional<BedSubsetCounter>(std::in_place, n, samples->data(), samples->size()) : std::nullopt;
    pool.parallel_for(0, m, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        BedCodeCounts c;
        if (subset) c = (*subset)(pr.row(r));
        else count_bed_code_rows(pr.row(r), 1, 0, n, &c);
        std::int64_t* o = od + 4 * r;
        // The first column is derived rather than counted: for example, selected=10, missing=1,
        // het=3, hom_alt=2 gives 4.
        o[0] = static_cast<std::int64_t>(selected - c.missing - c.het - c.hom_alt);
        o[1] = static_cast<std::int64_t>(c.het);
        o[2] = static_cast<std::int64_t>(c.hom_alt);
        o[3] = static_cast<std::int64_t>(c.missing);
      }
    });
  });
  return out.release();
}

// Decodes the chosen rows to float32. The output is (len(row_indices), cols), in the order of
// row_indices.
VESKAR_FUNCTION(bed_packed_decode_rows_f32) {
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
  // Each row index is checked against m, the packed array's row count.
  const auto rows = checked_indices(row_indices, m);
  std::optional<std::vector<std::uint64_t>> samples;
  if (sample_indices) samples = checked_indices(*sample_indices, n_samples);
  // Without a selection every sample is decoded; n_samples fits the array's width here.
  const std::size_t cols = samples ? samples->size() : static_cast<std::size_t>(n_samples);

  RowMajor<const std::uint8_t> pr(packed);
  Ref out = new_zeros<float>({rows.size(), cols});
  float* od = array_data<float>(out);
  const std::uint64_t* sd = samples ? samples->data() : nullptr;
  // Output row k comes from packed row rows[k], and flip and maf are indexed by that source row,
  // not by k.
  Pool(PoolPolicy::global()).parallel_for(0, rows.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const std::size_t r = rows[k];
      decode_packed_row(pr.row(r), flip[r], maf[r], sd, cols, od + k * cols);
    }
  });
  return out.release();
}

namespace {

// The packed GLM scans: their arguments up to sample_indices, in order; step where the entry
// takes one (0: one block).
PyObject* glm_packed(Args& args, assoc::GlmLayout layout) {
  auto y = args.array<const double, 1>("y");
  auto x = args.array<const double, 2>("x");
  auto ixx = args.array<const double, 2>("ixx");
  const PackedArgs pk(args);
  auto sample_indices = args.opt_array<const std::int64_t, 1>("sample_indices");
  // The Table layout reads no step argument and passes 0, which means one block.
  const std::uint64_t step = layout == assoc::GlmLayout::Marker ? args.u64("step", 10000) : 0;
  const std::uint64_t threads = args.u64("threads", 0);

  check_n_samples(pk.n_samples);
  const double* yd = contiguous_data(y);
  check_packed_width(pk.packed, pk.n_samples, WidthText::NamesSamples);
  const std::size_t m = pk.packed.shape(0);
  const auto [flip, maf] = check_row_arrays(pk.row_flip, pk.row_maf, m, RowLengthText::Each);
  std::optional<std::vector<std::uint64_t>> samples;
  if (sample_indices) samples = checked_indices(*sample_indices, pk.n_samples);
  const std::size_t n = y.shape(0);
  // Without a selection, len(y) must equal n_samples.
  if (!samples && n != pk.n_samples)
    require_shape(y, {static_cast<std::size_t>(pk.n_samples)},
                  "sample_indices length mismatch: got " + std::to_string(pk.n_samples) +
                      ", expected len(y)=" + std::to_string(n));
  // The selection's length, or n_samples when there is none, must agree with len(y).
  check_selected_count(samples ? samples->size() : pk.n_samples, n, CountText::LenY);
  const std::size_t q0 = x.shape(1);
  // The returned extent is unused; the call only checks that y and the rows of X agree.
  shared_extent({axis_of(y, 0), axis_of(x, 0)}, "X.n_rows must equal len(y)");
  require_shape(ixx, {q0, q0}, "ixx must be (q0,q0)");
  if (n <= q0 + 1)
    runtime_error("n too small: require n > q0+1, got n=" + std::to_string(n) + ", q0=" + std::to_string(q0));
  require_finite(y);
  require_finite(x);
  require_inverse_of_gram(x, ixx);

  RowMajor<const double> xr(x), ir(ixx);
  RowMajor<const std::uint8_t> pr(pk.packed);
  // The views are built from each matrix's data, rows and cols.
  const auto model = assoc::make_glm_model(yd, n, {xr.data(), xr.rows(), xr.cols()}, {ir.data(), ir.rows(), ir.cols()});
  Ref out = new_zeros<double>({m, assoc::glm_row_width(q0, layout)});
  double* od = array_data<double>(out);
  const Pool pool(PoolPolicy::from_threads(threads));
  // cols is the packed byte width of each row, already checked against n_samples.
  const assoc::PackedMarkers markers{pr.data(), m, pr.cols(), flip, maf};
  // A null sample pointer means all samples are used.
  const std::uint64_t* sd = samples ? samples->data() : nullptr;
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock(
      [&] { assoc::glm_scan_packed(model, markers, sd, static_cast<std::size_t>(step), pool, od, layout, hooks); });
  return out.release();
}

}  // namespace

// This entry reads step, defaulting to 10000.
VESKAR_FUNCTION(glmf32_packed) { return glm_packed(args, assoc::GlmLayout::Marker); }

// This entry takes no step and scans in one block.
VESKAR_FUNCTION(glmf32_packed_table) { return glm_packed(args, assoc::GlmLayout::Table); }

}  // namespace veskar::py
