// Genotype merge bindings: merge_genotypes and its result class PyMergeStats.
#include "io/gmerge/merge.hpp"
#include "module/gmerge_stats.hpp"

namespace veskar::py {

namespace {

using gmerge::MergeStatsRecord;

StatsClass<MergeStatsRecord> g_merge_stats{
    "PyMergeStats",
    "Statistics of a merge_genotypes call.\n"
    "\n"
    "Made by merge_genotypes only (it has no constructor); its attributes are read-only\n"
    "counters, and `as_dict` gives them all at once.\n",
    "The statistics as a new dict, one entry per attribute.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    Keys in this order: \"n_inputs\", \"out_fmt\", \"out\", \"sample_counts\",\n"
    "    \"n_samples_total\", \"n_sites_written\", \"n_sites_union_seen\",\n"
    "    \"n_sites_dropped_multiallelic\", \"n_sites_dropped_non_snp\",\n"
    "    \"n_sites_dropped_maf\", \"n_sites_dropped_geno\", \"per_input_present_sites\",\n"
    "    \"per_input_unaligned_sites\", \"per_input_absent_sites\".\n"
    "    Lists are new lists.\n",
    {
        VESKAR_STAT(MergeStatsRecord, n_inputs, "Number of inputs."),
        VESKAR_STAT(MergeStatsRecord, out_fmt, "Output format: \"vcf\" or \"plink\"."),
        VESKAR_STAT(MergeStatsRecord, out, "The `out` argument: the output path (VCF) or prefix (PLINK)."),
        VESKAR_STAT(MergeStatsRecord, sample_counts, "Number of samples of each input, in input order (list of int)."),
        VESKAR_STAT(MergeStatsRecord, n_samples_total, "Number of output samples: the sum of sample_counts."),
        VESKAR_STAT(MergeStatsRecord, n_sites_written, "Markers written."),
        VESKAR_STAT(MergeStatsRecord, n_sites_union_seen,
                    "Markers visited by the walk over the inputs, whatever became of them."),
        VESKAR_STAT(MergeStatsRecord, n_sites_dropped_multiallelic,
                    "Input records (not markers) refused as REF/ALT because REF or ALT holds a\n"
                    "','; records after a marker's first usable one are not counted."),
        VESKAR_STAT(MergeStatsRecord, n_sites_dropped_non_snp,
                    "Input records (not markers) refused as REF/ALT otherwise: not one base A, C,\n"
                    "G or T each, or REF equal to ALT."),
        VESKAR_STAT(MergeStatsRecord, n_sites_dropped_maf,
                    "Markers dropped because their minor-allele frequency was below maf."),
        VESKAR_STAT(MergeStatsRecord, n_sites_dropped_geno,
                    "Markers dropped because their missing rate was above geno."),
        VESKAR_STAT(MergeStatsRecord, per_input_present_sites,
                    "Per input, markers with a usable REF/ALT at which it had a record, unaligned\n"
                    "ones included (list of int)."),
        VESKAR_STAT(MergeStatsRecord, per_input_unaligned_sites,
                    "Per input, markers at which its record could not be brought onto REF/ALT,\n"
                    "its samples missing there (list of int)."),
        VESKAR_STAT(MergeStatsRecord, per_input_absent_sites,
                    "Per input, markers with a usable REF/ALT at which it had no record, its\n"
                    "samples missing there (list of int)."),
    }};

}  // namespace

template <>
ClassDef& class_def<MergeStatsRecord>() {
  return g_merge_stats.def();
}

// Runs on the calling thread with the interpreter lock held.
VESKAR_FUNCTION(merge_genotypes, "merge_genotypes(inputs, out, out_fmt=None, sample_prefix=False, maf=0.0, geno=1.0)",
                "Merge two or more genotype files into one VCF or PLINK output.\n"
                "\n"
                "The inputs are VCF files (plain or gzip), HapMap files (plain or gzip) and PLINK\n"
                "prefixes, in any mix: a path ending in \".vcf\" or \".vcf.gz\" (any letter case) is read as\n"
                "VCF, one ending in \".hmp\" or \".hmp.gz\" as HapMap, and any other path as a PLINK prefix\n"
                "whose .bed, .bim and .fam must exist. The output samples are those of every input side\n"
                "by side, input after input. The markers are the union of the inputs' markers, walked in\n"
                "order of chromosome (numbers first, a leading \"chr\" or \"Chr\" ignored, then other names)\n"
                "and position; every input must be sorted that way (unsorted input is not detected). At\n"
                "each marker:\n"
                "\n"
                "1. the first input whose record is a biallelic SNP (one base A, C, G or T each, in any\n"
                "   case, the two differing) fixes REF and ALT; a marker without such a record is\n"
                "   skipped;\n"
                "2. the other inputs' records are brought onto REF and ALT by swapping the alleles,\n"
                "   taking the strand complement, or both (an A/T or C/G record is never complemented);\n"
                "   a record that cannot be is unaligned, and its samples are missing at that marker,\n"
                "   as are the samples of an input without a record there;\n"
                "3. when ALT is the more frequent allele over the aligned calls, REF and ALT are\n"
                "   exchanged, so that ALT is the minor allele;\n"
                "4. the marker is dropped when its missing rate over all output samples exceeds `geno`\n"
                "   or its minor-allele frequency is below `maf`; a chromosome and position already\n"
                "   written is not written again.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "inputs : sequence of str or os.PathLike\n"
                "    Two or more input paths: VCF or HapMap files, PLINK prefixes (a str alone is\n"
                "    refused).\n"
                "out : str or os.PathLike\n"
                "    The output path (VCF, block-compressed gzip (BGZF, for tabix) when it ends in\n"
                "    \".gz\") or prefix (PLINK: out.bed, out.bim and out.fam).\n"
                "out_fmt : str, optional\n"
                "    ``\"vcf\"``, or ``\"plink\"`` (also ``\"bed\"``, ``\"bfile\"``), letters in any case. None\n"
                "    or ``\"auto\"`` chooses VCF when `out` ends in \".vcf\" or \".vcf.gz\" (any letter case)\n"
                "    and PLINK otherwise.\n"
                "sample_prefix : bool, default False\n"
                "    Whether each sample ID becomes \"D{k}_{id}\" for input k (counted from 1), unless it\n"
                "    already has that form (D, digits, \"_\"). With or without it, a name met before gets\n"
                "    \"__dup{j}\" appended, with the first free j from 2.\n"
                "maf : float, default 0.0\n"
                "    Minor-allele-frequency floor, within [0, 0.5], over the called output genotypes (a\n"
                "    frequency equal to it passes); 0 switches the filter off.\n"
                "geno : float, default 1.0\n"
                "    Highest missing rate, within [0, 1], over all output samples; 1 keeps every marker.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "PyMergeStats\n"
                "    The counters of the merge.\n"
                "\n"
                "Raises\n"
                "------\n"
                "FileNotFoundError\n"
                "    When an input file does not exist (also a RuntimeError); `filename` names it.\n"
                "    When the folder of an output does not exist, likewise.\n"
                "ValueError\n"
                "    \"inputs must contain at least 2 items\", \"out_fmt must be one of: auto, vcf, plink\",\n"
                "    \"maf must be within [0, 0.5]\", \"geno must be within [0, 1]\" (NaN included),\n"
                "    \"inputs[{k}] contains a NUL byte\", \"out contains a NUL byte\", and \"out names an\n"
                "    input file: {path}\" when an output file is one of the inputs' files; all before\n"
                "    anything is written.\n"
                "RuntimeError\n"
                "    When an input cannot be opened or read (\"{path}: {error}\", \"No #CHROM header\n"
                "    found in VCF\", \"#CHROM header too short\", \"No HapMap header found\", \"PLINK\n"
                "    prefix not found or missing .bed/.bim/.fam: {path}\", \"BED too small\", \"Only\n"
                "    SNP-major BED supported\"),\n"
                "    when an output file cannot be written, and \"Internal error: VCF row length mismatch\"\n"
                "    (or PLINK) for a VCF record with another number of sample columns than its header.\n"
                "TypeError\n"
                "    For an argument of the wrong type.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The VCF output holds \"##fileformat=VCFv4.2\", \"##source=Veskar-merge\", the FORMAT line of\n"
                "GT and one record per marker with ID \"{chrom}_{pos}\", QUAL \".\", FILTER \"PASS\", INFO \".\"\n"
                "and the calls 0/0, 0/1, 1/1 or ./.; the PLINK output has .fam lines with family ID 0,\n"
                "sex 0 and phenotype -9, .bim lines with REF in column 5 and ALT in column 6, and .bed\n"
                "rows counting ALT. The output files appear under their names only when the whole merge\n"
                "succeeds. The merge runs on the calling thread with the interpreter lock held; every\n"
                "input is read once.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> sites = [veskar.SiteInfo(\"1\", 100, \"A\", \"G\"), veskar.SiteInfo(\"1\", 200, \"C\", \"T\")]\n"
                ">>> for path, ids, calls in [(\"a.vcf\", [\"s1\", \"s2\"], [[0, 1], [2, 2]]),\n"
                "...                          (\"b.vcf\", [\"s1\"], [[1], [0]])]:\n"
                "...     w = veskar.VcfStreamWriter(path, ids)\n"
                "...     w.write_chunk(np.array(calls, dtype=np.int8), sites)\n"
                "...     w.close()\n"
                ">>> stats = veskar.merge_genotypes([\"a.vcf\", \"b.vcf\"], \"ab.vcf\")\n"
                ">>> stats.n_sites_written, stats.sample_counts, stats.n_samples_total\n"
                "(2, [2, 1], 3)\n"
                "\n"
                "The second marker's T is the minor allele over the three samples, so it becomes ALT:\n"
                "\n"
                ">>> for line in open(\"ab.vcf\").read().splitlines()[3:]:\n"
                "...     print(line.split()[3:5] + line.split()[9:])\n"
                "['REF', 'ALT', 's1', 's2', 's1__dup2']\n"
                "['A', 'G', '0/0', '0/1', '0/1']\n"
                "['T', 'C', '0/0', '0/0', '1/1']\n") {
  gmerge::MergeOptions o;
  o.inputs = args.paths("inputs");
  o.out = args.path("out");
  o.out_fmt = args.opt_str("out_fmt");
  o.sample_prefix = args.boolean("sample_prefix", false);
  o.maf = args.f64("maf", 0.0);
  o.geno = args.f64("geno", 1.0);
  return wrap(gmerge::run_merge(o)).release();
}

}  // namespace veskar::py
