// Randomised SVDs: rsvd_packed_subset on packed 2-bit rows and the streaming admx_rsvd_stream /
// admx_rsvd_stream_sample on genotype files, all without the interpreter lock and interruptible
// with Ctrl+C. Every other failure of theirs is a RuntimeError.
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bed_codes.hpp"
#include "common/call_context.hpp"
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "module/packed_args.hpp"
#include "stats/rsvd/packed_subset.hpp"
#include "stats/rsvd/settings.hpp"
#include "stats/rsvd/stream_rsvd.hpp"

namespace veskar::py {
namespace {

void check_tol(float tol) {
  if (!(tol > 0.0f) || !std::isfinite(tol)) runtime_error("tol must be positive and finite");
}

// An interruption (the hook's KeyboardInterrupt) and an allocation failure keep their kind;
// every other failure is a RuntimeError.
[[noreturn]] void interrupt_aware_error(const BoundaryError& e) {
  if (e.kind() == ErrorKind::MemoryError || e.kind() == ErrorKind::KeyboardInterrupt) throw e;
  reword(e, ErrorKind::RuntimeError, e.message());
}

PyObject* stream_entry(Args& args, rsvd::StreamOutput what) {
  // The settings are read once, here; the passes run without the lock and answer Ctrl+C.
  const CallContext ctx{.pool = PoolPolicy::global(),
                        .hooks = {.interrupt = rate_limited(keyboard_interrupt_hook(rsvd::kInterruptedText),
                                                            std::chrono::milliseconds(50))},
                        .env = EnvSnapshot::capture()};
  rsvd::StreamConfig cfg;
  cfg.genotype_path = args.path("genotype_path");
  rsvd::StreamOptions o;
  o.k = static_cast<std::size_t>(args.u64("k"));
  o.seed = args.u64("seed", 42);
  o.power = static_cast<std::size_t>(args.u64("power", 5));
  o.tol = args.f32("tol", 0.1f);
  cfg.snps_only = args.boolean("snps_only", true);
  cfg.maf = args.f32("maf", 0.02f);
  cfg.missing_rate = args.f32("missing_rate", 0.05f);
  cfg.delimiter = args.opt_str("delimiter");
  cfg.mmap_window_mb = args.u64("mmap_window_mb", 0);

  if (o.k == 0) runtime_error("k must be > 0");
  if (!(cfg.maf >= 0.0f && cfg.maf <= 0.5f)) runtime_error("maf must be within [0, 0.5]");
  if (!(cfg.missing_rate >= 0.0f && cfg.missing_rate <= 1.0f)) runtime_error("missing_rate must be within [0, 1]");
  check_tol(o.tol);

  const rsvd::RsvdSettings settings = rsvd::read_rsvd_settings(ctx.env);
  const Pool pool(ctx.pool);
  rsvd::StreamResult r;
  try {
    run_without_python_lock([&] { r = rsvd::rsvd_stream(pool.threads(), settings, cfg, o, what, ctx.hooks); });
  } catch (const BoundaryError& e) {
    interrupt_aware_error(e);
  }
  Ref values = hand_over(std::move(r.values), {r.components});
  Ref vectors = hand_over(std::move(r.vectors), {r.rows, r.components});
  return own(PyTuple_Pack(2, values.get(), vectors.get())).release();
}

}  // namespace

VESKAR_FUNCTION(rsvd_packed_subset) {
  // The hook runs with the lock released; it takes the lock for the signal check, and the
  // signal handler's exception stays pending until its own KeyboardInterrupt replaces it once
  // the lock is back.
  const CallContext ctx{.pool = PoolPolicy::global(),
                        .hooks = {.interrupt = keyboard_interrupt_hook(rsvd::kInterruptedText)},
                        .env = EnvSnapshot::capture()};
  auto packed = args.array<const std::uint8_t, 2>("packed");
  const std::uint64_t n_samples = args.u64("n_samples");
  const std::uint64_t k = args.u64("k");
  auto sample_indices = args.opt_array<const std::int64_t, 1>("sample_indices");
  rsvd::PackedSubsetOptions o;
  o.seed = args.u64("seed", 42);
  o.power = static_cast<std::size_t>(args.u64("power", 5));
  o.tol = args.f32("tol", 0.1f);

  if (k == 0) runtime_error("k must be > 0");
  check_n_samples(n_samples);
  check_tol(o.tol);
  try {
    check_packed_width(packed, n_samples, WidthText::Plain);
  } catch (const BoundaryError& e) {
    require_extent(packed, 1, bed_bytes_per_snp(static_cast<std::size_t>(n_samples)), e.message());
    throw;
  }
  if (packed.shape(0) == 0) runtime_error("packed matrix has zero SNP rows");
  rsvd::PackedSubsetInput in;
  if (sample_indices) {
    in.samples = checked_indices(*sample_indices, n_samples);
    if (in.samples.empty()) runtime_error("sample_indices must not be empty");
  }
  const RowMajor<const std::uint8_t> rows(packed);
  in.packed = rows.data();
  in.n_snps = rows.rows();
  in.bytes_per_snp = rows.cols();
  in.n_samples = n_samples;
  o.k = static_cast<std::size_t>(k);
  o.tile = rsvd::read_rsvd_settings(ctx.env).tile;

  const Pool pool(ctx.pool);
  rsvd::PackedSubsetResult r;
  try {
    run_without_python_lock([&] { r = rsvd::rsvd_packed_subset(pool.threads(), in, o, ctx.hooks); });
  } catch (const BoundaryError& e) {
    interrupt_aware_error(e);
  }
  const std::size_t n_sel = in.samples.empty() ? static_cast<std::size_t>(n_samples) : in.samples.size();
  Ref eigvals = hand_over(std::move(r.eigvals), {r.components});
  Ref eigvecs = hand_over(std::move(r.eigvecs), {n_sel, r.components});
  Ref row_maf = hand_over(std::move(r.row_maf), {in.n_snps});
  Ref row_flip = new_zeros<bool>({in.n_snps});
  bool* flip = array_data<bool>(row_flip);
  for (std::size_t j = 0; j < in.n_snps; ++j) flip[j] = r.row_flip[j] != 0;
  return own(PyTuple_Pack(4, eigvals.get(), eigvecs.get(), row_maf.get(), row_flip.get())).release();
}

VESKAR_FUNCTION(admx_rsvd_stream) { return stream_entry(args, rsvd::StreamOutput::Markers); }

VESKAR_FUNCTION(admx_rsvd_stream_sample) { return stream_entry(args, rsvd::StreamOutput::Samples); }

}  // namespace veskar::py
