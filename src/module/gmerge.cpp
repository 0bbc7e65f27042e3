// Genotype merge bindings: merge_genotypes and its result class PyMergeStats.
#include "io/gmerge/merge.hpp"
#include "module/gmerge_stats.hpp"

namespace veskar::py {

namespace {

using gmerge::MergeStatsRecord;

// The field table of PyMergeStats: each VESKAR_STAT row becomes one read-only attribute, and repr
// and as_dict walk the rows in this same order. The StatsClass constructor registers the class
// while this object is initialised at namespace scope.
StatsClass<MergeStatsRecord> g_merge_stats{
    "PyMergeStats",
    doc::PyMergeStats,
    doc::PyMergeStats_as_dict,
    {
        VESKAR_STAT(MergeStatsRecord, n_inputs, doc::PyMergeStats_n_inputs),
        VESKAR_STAT(MergeStatsRecord, out_fmt, doc::PyMergeStats_out_fmt),
        VESKAR_STAT(MergeStatsRecord, out, doc::PyMergeStats_out),
        VESKAR_STAT(MergeStatsRecord, sample_counts, doc::PyMergeStats_sample_counts),
        VESKAR_STAT(MergeStatsRecord, n_samples_total, doc::PyMergeStats_n_samples_total),
        VESKAR_STAT(MergeStatsRecord, n_sites_written, doc::PyMergeStats_n_sites_written),
        VESKAR_STAT(MergeStatsRecord, n_sites_union_seen, doc::PyMergeStats_n_sites_union_seen),
        VESKAR_STAT(MergeStatsRecord, n_sites_dropped_multiallelic, doc::PyMergeStats_n_sites_dropped_multiallelic),
        VESKAR_STAT(MergeStatsRecord, n_sites_dropped_non_snp, doc::PyMergeStats_n_sites_dropped_non_snp),
        VESKAR_STAT(MergeStatsRecord, n_sites_dropped_maf, doc::PyMergeStats_n_sites_dropped_maf),
        VESKAR_STAT(MergeStatsRecord, n_sites_dropped_geno, doc::PyMergeStats_n_sites_dropped_geno),
        VESKAR_STAT(MergeStatsRecord, per_input_present_sites, doc::PyMergeStats_per_input_present_sites),
        VESKAR_STAT(MergeStatsRecord, per_input_unaligned_sites, doc::PyMergeStats_per_input_unaligned_sites),
        VESKAR_STAT(MergeStatsRecord, per_input_absent_sites, doc::PyMergeStats_per_input_absent_sites),
    }};

}  // namespace

// wrap, instance_of and extract find the class through this specialisation, so a MergeStatsRecord
// always becomes a PyMergeStats and only a PyMergeStats casts back.
template <>
ClassDef& class_def<MergeStatsRecord>() {
  return g_merge_stats.def();
}

// Runs on the calling thread with the interpreter lock held.
VESKAR_FUNCTION(merge_genotypes) {
  gmerge::MergeOptions o;
  // Arguments are read by name; when absent, sample_prefix is false, maf is 0.0 and geno is 1.0.
  o.inputs = args.paths("inputs");
  o.out = args.path("out");
  o.out_fmt = args.opt_str("out_fmt");
  o.sample_prefix = args.boolean("sample_prefix", false);
  o.maf = args.f64("maf", 0.0);
  o.geno = args.f64("geno", 1.0);
  // The record returned by run_merge is moved into a new instance's heap value, and release hands
  // that new reference to Python.
  return wrap(gmerge::run_merge(o)).release();
}

}  // namespace veskar::py
