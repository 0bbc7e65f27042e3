// The genomic relationship matrix of packed 2-bit rows, accumulated into a caller's matrix a
// block of markers at a time (without the interpreter lock, interruptible with Ctrl+C): with
// float64 products and the pair counts in a matrix of their own (grm_packed_f64), or with
// float32 products and the pair counts kept in the matrix's upper triangle (grm_packed_f32),
// which grm_finish turns into the matrix.
#include <cstdint>
#include <optional>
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

// Requires an n×n C-ordered array. For n = 3 and a (3, 4) input the message is "out must be (3,
// 3), got (3, 4)".
void check_square(const Array<double, 2>& a, std::size_t n) {
  if (a.shape(0) != n || a.shape(1) != n)
    runtime_error(std::string(a.name()) + " must be (" + std::to_string(n) + ", " + std::to_string(n) + "), got (" +
                  std::to_string(a.shape(0)) + ", " + std::to_string(a.shape(1)) + ")");
  require_c_order(a);
}

// Builds strides as if the array were C-ordered (row stride cols × 8 bytes, element stride 8).
// This is only correct after check_square has required C order.
ByteRange square_bytes(const Array<double, 2>& a) {
  const std::size_t shape[2] = {a.shape(0), a.shape(1)};
  const std::ptrdiff_t strides[2] = {static_cast<std::ptrdiff_t>(a.shape(1) * sizeof(double)), sizeof(double)};
  return byte_range(a.name(), a.data(), shape, strides, 2, sizeof(double));
}

// Assumes a contiguous vector; grm_packed_f32 checks contiguous_1d before calling it.
ByteRange vector_bytes(const Array<std::int64_t, 1>& a) {
  const std::size_t shape[1] = {a.shape(0)};
  const std::ptrdiff_t strides[1] = {sizeof(std::int64_t)};
  return byte_range(a.name(), a.data(), shape, strides, 1, sizeof(std::int64_t));
}

// The selection of a kernel call (checked after n_samples and the packed width), and the
// input it describes over rows that the caller keeps alive.
std::vector<std::uint64_t> selection(const std::optional<Array<const std::int64_t, 1>>& sample_indices,
                                     std::uint64_t n_samples) {
  // An empty result means no selection, i.e. all samples. An explicit but empty sample_indices is
  // refused because it would look the same as no selection.
  std::vector<std::uint64_t> samples;
  if (sample_indices) {
    samples = checked_indices(*sample_indices, n_samples);
    if (samples.empty()) runtime_error("sample_indices must not be empty");
  }
  return samples;
}

kinship::GrmInput grm_input(const RowMajor<const std::uint8_t>& rows, std::uint64_t n_samples,
                            const std::vector<std::uint64_t>& samples, std::size_t n_sel) {
  kinship::GrmInput in;
  in.packed = rows.data();
  in.n_snps = rows.rows();
  in.bytes_per_snp = rows.cols();
  in.n_samples = n_samples;
  // A null samples pointer tells the kernel to use every sample.
  in.samples = samples.empty() ? nullptr : samples.data();
  in.n_sel = n_sel;
  return in;
}

// Each packed row is cols bytes long, so the row stride is cols and the byte stride is 1.
ByteRange rows_bytes(const RowMajor<const std::uint8_t>& rows) {
  const std::size_t in_shape[2] = {rows.rows(), rows.cols()};
  const std::ptrdiff_t in_strides[2] = {static_cast<std::ptrdiff_t>(rows.cols()), 1};
  return byte_range("packed", rows.data(), in_shape, in_strides, 2, 1);
}

void check_options(const kinship::GrmOptions& o) {
  // Written as a negated range test so that a NaN min_maf fails every comparison and is refused as
  // well.
  if (!(o.min_maf >= 0.0 && o.min_maf <= 0.5)) runtime_error("min_maf must be within [0, 0.5]");
  if (o.block == 0) runtime_error("block must be > 0");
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
  // The default is 256 markers per block (the f32 entry uses 4096).
  o.block = static_cast<std::size_t>(args.u64("block", 256));

  check_n_samples(n_samples);
  check_packed_width(packed, n_samples, WidthText::Plain);
  const std::vector<std::uint64_t> samples = selection(sample_indices, n_samples);
  // Given n_samples = 1000 and three sample indices, n_sel = 3, so out (and pair_counts, if given)
  // must be 3×3.
  const std::size_t n_sel = sample_indices ? samples.size() : static_cast<std::size_t>(n_samples);
  check_square(out, n_sel);
  if (pair_counts) check_square(*pair_counts, n_sel);
  const RowMajor<const std::uint8_t> rows(packed);
  const ByteRange packed_bytes = rows_bytes(rows);
  // The output buffers must not share memory with the packed input that the kernel reads while it
  // writes.
  if (pair_counts) refuse_overlap({square_bytes(out), square_bytes(*pair_counts)}, {packed_bytes});
  else refuse_overlap({square_bytes(out)}, {packed_bytes});
  // Options are checked after the shape and overlap checks, so those errors are reported first.
  check_options(o);
  const kinship::GrmInput in = grm_input(rows, n_samples, samples, n_sel);

  // The pool is built while the lock is still held. The kernel then runs without it, and the
  // interrupt hook lets Ctrl+C end it.
  const Pool pool(ctx.pool);
  std::uint64_t used = 0;
  run_without_python_lock([&] {
    used = kinship::grm_accumulate(pool, in, o, out.data(), pair_counts ? pair_counts->data() : nullptr, ctx.hooks);
  });
  // Returns the count from grm_accumulate as a Python int.
  return own(PyLong_FromUnsignedLongLong(used)).release();
}

VESKAR_FUNCTION(grm_packed_f32) {
  const CallContext ctx{.pool = PoolPolicy::from_threads(args.u64("threads", 0)),
                        .hooks = {.interrupt = keyboard_interrupt_hook(kinship::kInterruptedText)}};
  auto packed = args.array<const std::uint8_t, 2>("packed");
  const std::uint64_t n_samples = args.u64("n_samples");
  auto out = args.array<double, 2>("out");
  auto missing = args.opt_array<std::int64_t, 1>("missing");
  auto sample_indices = args.opt_array<const std::int64_t, 1>("sample_indices");
  kinship::GrmOptions o;
  o.standardize = args.boolean("standardize", true);
  o.min_maf = args.f64("min_maf", 0.0);
  o.block = static_cast<std::size_t>(args.u64("block", 4096));

  check_n_samples(n_samples);
  check_packed_width(packed, n_samples, WidthText::Plain);
  const std::vector<std::uint64_t> samples = selection(sample_indices, n_samples);
  const std::size_t n_sel = sample_indices ? samples.size() : static_cast<std::size_t>(n_samples);
  check_square(out, n_sel);
  if (missing) {
    // One int64 per selected sample plus one more: n_sel = 3 needs 4 elements.
    if (missing->shape(0) != n_sel + 1)
      runtime_error("missing must have n_sel + 1 = " + std::to_string(n_sel + 1) + " elements, got " +
                    std::to_string(missing->shape(0)));
    // Must be contiguous because the kernel is given a raw pointer to its data below.
    if (!missing->contiguous_1d()) runtime_error("missing must be contiguous");
  }
  const RowMajor<const std::uint8_t> rows(packed);
  const ByteRange packed_bytes = rows_bytes(rows);
  if (missing) refuse_overlap({square_bytes(out), vector_bytes(*missing)}, {packed_bytes});
  else refuse_overlap({square_bytes(out)}, {packed_bytes});
  check_options(o);
  const kinship::GrmInput in = grm_input(rows, n_samples, samples, n_sel);

  const Pool pool(ctx.pool);
  std::uint64_t used = 0;
  // The int64 buffer is handed to the kernel as uint64; both types have the same size.
  auto* counts = missing ? reinterpret_cast<std::uint64_t*>(missing->data()) : nullptr;
  run_without_python_lock([&] { used = kinship::grm_accumulate_f32(pool, in, o, out.data(), counts, ctx.hooks); });
  return own(PyLong_FromUnsignedLongLong(used)).release();
}

VESKAR_FUNCTION(grm_finish) {
  const CallContext ctx{.pool = PoolPolicy::from_threads(args.u64("threads", 0))};
  auto out = args.array<double, 2>("out");
  auto missing = args.opt_array<const std::int64_t, 1>("missing");
  const std::uint64_t n_markers = args.u64("n_markers", 0);

  // n is taken from out itself, and check_square then requires it to be n×n in C order.
  const std::size_t n = out.shape(0);
  check_square(out, n);
  std::vector<std::uint64_t> counts;
  if (missing) {
    if (missing->shape(0) != n + 1)
      runtime_error("missing must have n + 1 = " + std::to_string(n + 1) + " elements, got " +
                    std::to_string(missing->shape(0)));
    const Flat<const std::int64_t> given(*missing);
    counts.resize(n + 1);
    // Each count is checked before the cast, because a cast of -1 would wrap to 2^64 − 1.
    for (std::size_t k = 0; k <= n; ++k) {
      if (given.data()[k] < 0)
        runtime_error("missing[" + std::to_string(k) + "] must be >= 0, got " + std::to_string(given.data()[k]));
      counts[k] = static_cast<std::uint64_t>(given.data()[k]);
    }
  }
  const Pool pool(ctx.pool);
  // The kernel receives the copied unsigned counts, or null when no missing array is given.
  // n_markers defaults to 0.
  run_without_python_lock(
      [&] { kinship::grm_finish(pool, n, out.data(), missing ? counts.data() : nullptr, n_markers); });
  Py_RETURN_NONE;
}

}  // namespace veskar::py
