// Kernels on packed 2-bit genotype rows: bed_packed_row_flip_mask,
// bed_packed_decode_rows_f32, glmf32_packed.
#include <optional>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "common/packed_decode.hpp"
#include "module/binding.hpp"
#include "module/packed_args.hpp"
#include "stats/assoc/glm.hpp"

namespace veskar::py {

VESKAR_FUNCTION(bed_packed_row_flip_mask, "bed_packed_row_flip_mask(packed, n_samples)", "") {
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

VESKAR_FUNCTION(bed_packed_decode_rows_f32,
                "bed_packed_decode_rows_f32(packed, n_samples, row_indices, row_flip, row_maf, sample_indices=None)",
                "") {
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
                "") {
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
  check_selected_count(samples ? samples->size() : pk.n_samples, n, CountText::LenY);
  const std::size_t q0 = x.shape(1);
  if (x.shape(0) != n) runtime_error("X.n_rows must equal len(y)");
  if (ixx.shape(0) != q0 || ixx.shape(1) != q0) runtime_error("ixx must be (q0,q0)");
  if (n <= q0 + 1)
    runtime_error("n too small: require n > q0+1, got n=" + std::to_string(n) + ", q0=" + std::to_string(q0));

  RowMajor<const double> xr(x), ir(ixx);
  RowMajor<const std::uint8_t> pr(pk.packed);
  const auto model = assoc::make_glm_model(yd, n, {xr.data(), xr.rows(), xr.cols()}, {ir.data(), ir.rows(), ir.cols()});
  Ref out = new_zeros<double>({m, assoc::glm_row_width(q0, assoc::GlmLayout::Marker)});
  double* od = array_data<double>(out);
  const Pool pool(PoolPolicy::from_threads(threads));
  const assoc::PackedMarkers markers{pr.data(), m, pr.cols(), flip, maf};
  const std::uint64_t* sd = samples ? samples->data() : nullptr;
  run_without_python_lock(
      [&] { assoc::glm_scan_packed(model, markers, sd, static_cast<std::size_t>(step), pool, od); });
  return out.release();
}

}  // namespace veskar::py
