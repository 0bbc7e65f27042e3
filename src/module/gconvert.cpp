// Genotype conversion bindings: convert_genotypes and its result class PyConvertStats.
#include "io/gmerge/convert.hpp"
#include "module/call_args.hpp"
#include "module/gmerge_stats.hpp"

namespace veskar::py {

namespace {

using gmerge::ConvertStatsRecord;

StatsClass<ConvertStatsRecord> g_convert_stats{
    "PyConvertStats",
    doc::PyConvertStats,
    doc::PyConvertStats_as_dict,
    {
        VESKAR_STAT(ConvertStatsRecord, input, doc::PyConvertStats_input),
        VESKAR_STAT(ConvertStatsRecord, out_fmt, doc::PyConvertStats_out_fmt),
        VESKAR_STAT(ConvertStatsRecord, out, doc::PyConvertStats_out),
        VESKAR_STAT(ConvertStatsRecord, n_samples, doc::PyConvertStats_n_samples),
        VESKAR_STAT(ConvertStatsRecord, n_sites_seen, doc::PyConvertStats_n_sites_seen),
        VESKAR_STAT(ConvertStatsRecord, n_sites_written, doc::PyConvertStats_n_sites_written),
        VESKAR_STAT(ConvertStatsRecord, n_sites_dropped_multiallelic, doc::PyConvertStats_n_sites_dropped_multiallelic),
        VESKAR_STAT(ConvertStatsRecord, n_sites_dropped_non_snp, doc::PyConvertStats_n_sites_dropped_non_snp),
    }};

}  // namespace

template <>
ClassDef& class_def<ConvertStatsRecord>() {
  return g_convert_stats.def();
}

// Serial conversions hold the interpreter lock throughout; the parallel path runs without it
// and takes it back only to call the progress callback and to check for Ctrl+C.
VESKAR_FUNCTION(convert_genotypes) {
  gmerge::ConvertOptions o;
  o.input = args.path("input");
  o.out = args.path("out");
  o.out_fmt = args.opt_str("out_fmt");
  PyObject* callback = args.raw("progress_callback");
  o.progress_every = args.u64("progress_every", 10000);
  const std::uint64_t threads = args.u64("threads", 0);
  o.snps_only = args.boolean("snps_only", true);

  // Two or more threads: a pool of the call's own whose workers take the blocks the calling
  // thread hands them (only a PLINK input uses it).
  CallContext ctx;
  ctx.pool = threads >= 2 ? PoolPolicy::per_call(resolve_threads(threads), false) : PoolPolicy::serial();
  ctx.hooks.progress = progress_hook(callback);
  ctx.hooks.interrupt = scan_interrupt_hook();
  ctx.hooks.without_lock = without_lock_hook();
  return wrap(gmerge::run_convert(o, ctx)).release();
}

}  // namespace veskar::py
