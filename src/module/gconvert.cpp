// Genotype conversion bindings: convert_genotypes and its result class PyConvertStats.
#include "io/gmerge/convert.hpp"
#include "module/call_args.hpp"
#include "module/gmerge_stats.hpp"

namespace veskar::py {

namespace {

using gmerge::ConvertStatsRecord;

StatsClass<ConvertStatsRecord> g_convert_stats{
    "PyConvertStats",
    "Statistics of a convert_genotypes call.\n"
    "\n"
    "Made by convert_genotypes only (it has no constructor); its attributes are read-only,\n"
    "and `as_dict` gives them all at once.\n",
    "The statistics as a new dict, one entry per attribute.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    Keys in this order: \"input\", \"out_fmt\", \"out\", \"n_samples\", \"n_sites_seen\",\n"
    "    \"n_sites_written\", \"n_sites_dropped_multiallelic\", \"n_sites_dropped_non_snp\".\n"
    "    Lists are new lists.\n",
    {
        VESKAR_STAT(ConvertStatsRecord, input, "The `input` argument: the VCF or HapMap path, or the PLINK prefix."),
        VESKAR_STAT(ConvertStatsRecord, out_fmt, "Output format: \"vcf\" or \"plink\"."),
        VESKAR_STAT(ConvertStatsRecord, out, "The `out` argument: the output path (VCF) or prefix (PLINK)."),
        VESKAR_STAT(ConvertStatsRecord, n_samples, "Number of samples of the input, and of the output."),
        VESKAR_STAT(ConvertStatsRecord, n_sites_seen, "Markers read from the input."),
        VESKAR_STAT(ConvertStatsRecord, n_sites_written, "Markers written."),
        VESKAR_STAT(ConvertStatsRecord, n_sites_dropped_multiallelic,
                    "Markers dropped because REF or ALT holds a ','."),
        VESKAR_STAT(ConvertStatsRecord, n_sites_dropped_non_snp,
                    "Markers dropped for their alleles otherwise: an empty or \".\" allele, or, with\n"
                    "snps_only, anything but one base A, C, G or T each."),
    }};

}  // namespace

template <>
ClassDef& class_def<ConvertStatsRecord>() {
  return g_convert_stats.def();
}

// Serial conversions hold the interpreter lock throughout; the parallel path runs without it
// and takes it back only to call the progress callback and to check for Ctrl+C.
VESKAR_FUNCTION(convert_genotypes,
                "convert_genotypes(input, out, out_fmt=None, progress_callback=None, progress_every=10000, threads=0, "
                "snps_only=True)",
                "Convert one genotype file into a VCF or PLINK output.\n"
                "\n"
                "The input is a VCF file (plain or gzip), a HapMap file (plain or gzip) or a PLINK\n"
                "prefix, told apart by its name as for merge_genotypes. Its markers are copied one by one\n"
                "in file order with REF and ALT trimmed and upper-cased; a marker is dropped when REF or\n"
                "ALT holds a \",\" (multi-allelic), is empty or \".\", or, with `snps_only`, is not one base\n"
                "A, C, G or T. Genotypes are copied as they are, never filtered, turned or filled; a\n"
                "value other than 0, 1 or 2 is written as missing. The input's samples become the\n"
                "output's (PLINK: the sample ID as family and individual ID, sex 0, phenotype -9).\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "input : str or os.PathLike\n"
                "    The input path (VCF or HapMap) or PLINK prefix.\n"
                "out : str or os.PathLike\n"
                "    The output path (VCF, block-compressed gzip (BGZF, for tabix) when it ends in\n"
                "    \".gz\") or prefix (PLINK: out.bed, out.bim and out.fam).\n"
                "out_fmt : str, optional\n"
                "    ``\"vcf\"``, or ``\"plink\"`` (also ``\"bed\"``, ``\"bfile\"``), letters in any case. None\n"
                "    or ``\"auto\"`` chooses VCF when `out` ends in \".vcf\" or \".vcf.gz\" (any letter case)\n"
                "    and PLINK otherwise.\n"
                "progress_callback : callable, optional\n"
                "    Called as ``progress_callback(done, total)`` with two ints after every\n"
                "    `progress_every` markers read and once more after the last one; ``total`` is the\n"
                "    number of .bim records for PLINK input and 0 otherwise. Its return value is\n"
                "    ignored; an exception it raises ends the conversion and propagates unchanged. None\n"
                "    reports nothing.\n"
                "progress_every : int, default 10000\n"
                "    Markers between two reports; 0 switches the reports off.\n"
                "threads : int, default 0\n"
                "    For PLINK input, 2 or more convert blocks of markers in parallel on a pool of this\n"
                "    many threads, with the interpreter lock released while a block is converted; 0 and\n"
                "    1 convert on the calling thread. Other inputs always convert on the calling thread.\n"
                "    The output is the same bytes either way.\n"
                "snps_only : bool, default True\n"
                "    Whether markers whose alleles are not one base A, C, G or T each are dropped.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "PyConvertStats\n"
                "    The counts of the conversion.\n"
                "\n"
                "Raises\n"
                "------\n"
                "FileNotFoundError\n"
                "    When an input file does not exist (also a RuntimeError); `filename` names it.\n"
                "    When the folder of an output does not exist, likewise.\n"
                "ValueError\n"
                "    \"out_fmt must be one of: auto, vcf, plink\", \"input contains a NUL byte\", \"out\n"
                "    contains a NUL byte\", and \"out names an input file: {path}\" when an output file is\n"
                "    one of the input's files.\n"
                "RuntimeError\n"
                "    When the input cannot be opened or read (\"{path}: {error}\", \"No #CHROM header found\n"
                "    in VCF\", \"No HapMap header found\", \"PLINK prefix not found or missing\n"
                "    .bed/.bim/.fam: {path}\", \"Only SNP-major BED supported\"), when an output file\n"
                "    cannot be written, \"{path}:{line}: internal row length mismatch\" for a VCF record\n"
                "    with another number of sample columns than its header, and when the thread pool\n"
                "    cannot be built.\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the conversion.\n"
                "TypeError\n"
                "    For an argument of the wrong type.\n"
                "OverflowError\n"
                "    For a negative `progress_every` or `threads`.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "An exception raised by `progress_callback` propagates unchanged. The output files\n"
                "appear under their names only when the whole conversion succeeds. The VCF output has\n"
                "the same layout as that of merge_genotypes.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> sites = [veskar.SiteInfo(\"1\", 100, \"a\", \"g\"), veskar.SiteInfo(\"1\", 200, \"AT\", \"A\"),\n"
                "...          veskar.SiteInfo(\"2\", 50, \"C\", \"T,G\")]\n"
                ">>> w = veskar.VcfStreamWriter(\"in.vcf\", [\"s1\", \"s2\"])\n"
                ">>> w.write_chunk(np.array([[0, 1], [2, 2], [1, -9]], dtype=np.int8), sites)\n"
                ">>> w.close()\n"
                ">>> stats = veskar.convert_genotypes(\"in.vcf\", \"out\", progress_callback=print,\n"
                "...                                  progress_every=2)\n"
                "2 0\n"
                "3 0\n"
                ">>> stats.out_fmt, stats.n_sites_seen, stats.n_sites_written\n"
                "('plink', 3, 1)\n"
                ">>> stats.n_sites_dropped_non_snp, stats.n_sites_dropped_multiallelic\n"
                "(1, 1)\n"
                ">>> [line.split() for line in open(\"out.bim\")]\n"
                "[['1', '1_100', '0', '100', 'A', 'G']]\n"
                ">>> veskar.convert_genotypes(\"in.vcf\", \"out.vcf\", snps_only=False).n_sites_written\n"
                "2\n") {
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
