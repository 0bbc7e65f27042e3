// The genomic relationship matrix of packed 2-bit rows, accumulated into a caller's matrix a
// block of markers at a time (without the interpreter lock, interruptible with Ctrl+C).
#include <cstdint>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "common/overlap.hpp"
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "module/packed_args.hpp"
#include "stats/kinship/grm.hpp"

namespace veskar::py {
namespace {

void check_square(const Array<double, 2>& a, std::size_t n) {
  if (a.shape(0) != n || a.shape(1) != n)
    runtime_error(std::string(a.name()) + " must be (" + std::to_string(n) + ", " + std::to_string(n) + "), got (" +
                  std::to_string(a.shape(0)) + ", " + std::to_string(a.shape(1)) + ")");
  require_c_order(a);
}

ByteRange square_bytes(const Array<double, 2>& a) {
  const std::size_t shape[2] = {a.shape(0), a.shape(1)};
  const std::ptrdiff_t strides[2] = {static_cast<std::ptrdiff_t>(a.shape(1) * sizeof(double)), sizeof(double)};
  return byte_range(a.name(), a.data(), shape, strides, 2, sizeof(double));
}

}  // namespace

VESKAR_FUNCTION(grm_packed_f64) {
  const CallContext ctx{.pool = PoolPolicy::from_threads(args.u64("threads", 0)),
                        .hooks = {.interrupt = keyboard_interrupt_hook(kinship::kInterruptedText)}};
  auto packed = args.array<const std::uint8_t, 2>("packed");
  const std::uint64_t n_samples = args.u64("n_samples");
  auto out = args.array<double, 2>("out");
  auto pair_counts = args.opt_array<double, 2>("pair_counts");
  auto sample_indices = args.opt_array<const std::int64_t, 1>("sample_indices");
  kinship::GrmOptions o;
  o.standardize = args.boolean("standardize", true);
  o.min_maf = args.f64("min_maf", 0.0);
  o.block = static_cast<std::size_t>(args.u64("block", 256));

  check_n_samples(n_samples);
  check_packed_width(packed, n_samples, WidthText::Plain);
  std::vector<std::uint64_t> samples;
  if (sample_indices) {
    samples = checked_indices(*sample_indices, n_samples);
    if (samples.empty()) runtime_error("sample_indices must not be empty");
  }
  const std::size_t n_sel = sample_indices ? samples.size() : static_cast<std::size_t>(n_samples);
  check_square(out, n_sel);
  if (pair_counts) check_square(*pair_counts, n_sel);
  const RowMajor<const std::uint8_t> rows(packed);
  const std::size_t in_shape[2] = {rows.rows(), rows.cols()};
  const std::ptrdiff_t in_strides[2] = {static_cast<std::ptrdiff_t>(rows.cols()), 1};
  const ByteRange packed_bytes = byte_range("packed", rows.data(), in_shape, in_strides, 2, 1);
  if (pair_counts) refuse_overlap({square_bytes(out), square_bytes(*pair_counts)}, {packed_bytes});
  else refuse_overlap({square_bytes(out)}, {packed_bytes});
  if (!(o.min_maf >= 0.0 && o.min_maf <= 0.5)) runtime_error("min_maf must be within [0, 0.5]");
  if (o.block == 0) runtime_error("block must be > 0");

  kinship::GrmInput in;
  in.packed = rows.data();
  in.n_snps = rows.rows();
  in.bytes_per_snp = rows.cols();
  in.n_samples = n_samples;
  in.samples = samples.empty() ? nullptr : samples.data();
  in.n_sel = n_sel;

  const Pool pool(ctx.pool);
  std::uint64_t used = 0;
  run_without_python_lock([&] {
    used = kinship::grm_accumulate(pool, in, o, out.data(), pair_counts ? pair_counts->data() : nullptr, ctx.hooks);
  });
  return own(PyLong_FromUnsignedLongLong(used)).release();
}

}  // namespace veskar::py
