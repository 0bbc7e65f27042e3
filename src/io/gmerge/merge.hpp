// Merging genotype files: the samples of every input side by side, the markers of all inputs
// walked in (chromosome key, position) order. At each marker the first input with a usable
// biallelic SNP fixes REF and ALT; other inputs are brought onto them (swap, strand
// complement or both) or, when they cannot be, counted unaligned with missing calls; the
// minor allele becomes ALT; missing-rate and minor-allele-frequency filters apply; each
// (chromosome, position) is written once. A PLINK output keeps each sample's .fam fields from the
// input that holds it (family "0", parents, sex and phenotype unknown for a VCF or HapMap sample).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veskar::gmerge {

struct MergeOptions {
  std::vector<std::string> inputs;
  std::string out;
  std::optional<std::string> out_fmt;  // none: "auto"
  bool sample_prefix = false;
  double maf = 0.0;   // within [0, 0.5]
  double geno = 1.0;  // within [0, 1]
};

struct MergeStatsRecord {
  std::uint64_t n_inputs = 0;
  std::string out_fmt;
  std::string out;
  std::vector<std::uint64_t> sample_counts;
  std::uint64_t n_samples_total = 0;
  std::uint64_t n_sites_written = 0;
  std::uint64_t n_sites_union_seen = 0;
  std::uint64_t n_sites_dropped_multiallelic = 0;  // input records with ',' in REF or ALT
  std::uint64_t n_sites_dropped_non_snp = 0;       // other refused input records
  std::uint64_t n_sites_dropped_maf = 0;
  std::uint64_t n_sites_dropped_geno = 0;
  std::vector<std::uint64_t> per_input_present_sites;
  std::vector<std::uint64_t> per_input_unaligned_sites;
  std::vector<std::uint64_t> per_input_absent_sites;
};

// The upper-cased (REF, ALT) when each is one letter A, C, G or T (any case) and they differ;
// none otherwise (also for any ',').
std::optional<std::pair<char, char>> merge_allele_check(std::string_view ref, std::string_view alt) noexcept;

enum class AlleleAlignment { Same, Swapped, Complement, ComplementSwapped, Unaligned };
// How a row's checked pair (r, a) maps onto (ref, alt); same and swapped are tried first.
AlleleAlignment align_alleles(std::pair<char, char> row, char ref, char alt) noexcept;

// Output sample names, input k = 1, 2, ... in order: with sample_prefix an ID becomes
// "D{k}_{id}" unless it already has the form D<digits>_...; a name met before becomes
// "{name}__dup{j}" with the first free j >= 2.
std::vector<std::string> merge_sample_names(const std::vector<std::vector<std::string>>& ids, bool sample_prefix);

// Argument errors throw ValueError ("inputs must contain at least 2 items", "out_fmt must be
// one of: auto, vcf, plink", "maf must be within [0, 0.5]", "geno must be within [0, 1]",
// "inputs[{k}] contains a NUL byte" and "out contains a NUL byte" for a path the system
// would cut short, and "out names an input file: {path}" when an output file would
// overwrite an input);
// input and output failures throw RuntimeError, among them a sample (family and individual ID)
// that two PLINK inputs give other .fam fields when the output is PLINK, and a failed merge
// leaves no output file behind (each appears under its name only when the merge succeeds).
MergeStatsRecord run_merge(const MergeOptions& options);

}  // namespace veskar::gmerge
