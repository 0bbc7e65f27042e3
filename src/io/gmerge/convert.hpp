// Converting one genotype file (VCF, HapMap or PLINK) into a VCF or PLINK output, marker by
// marker: the allele texts are normalised and unusable markers dropped (multi-allelic, empty
// or "." alleles and, with snps_only, anything but single-letter SNPs); genotypes are copied
// as they are, never filtered, turned or filled. The samples of the input become the output's
// (PLINK: family ID = individual ID = the sample ID).
//
// PLINK input with two or more threads is decoded and encoded in parallel, block by block,
// with the caller's lock released around each block; every other conversion runs serially on
// the calling thread. Both write the same text, so outputs are identical after decompression.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veskar::gmerge {

struct ConvertOptions {
  std::string input;                   // VCF or HapMap path, or PLINK prefix
  std::string out;                     // VCF path or PLINK prefix
  std::optional<std::string> out_fmt;  // none: "auto"
  std::uint64_t progress_every = 10000;
  std::uint64_t threads = 0;  // 2 or more: parallel blocks for PLINK input
  bool snps_only = true;
};

struct ConvertStatsRecord {
  std::string input;
  std::string out_fmt;  // "vcf" or "plink"
  std::string out;
  std::uint64_t n_samples = 0;
  std::uint64_t n_sites_seen = 0;
  std::uint64_t n_sites_written = 0;
  std::uint64_t n_sites_dropped_multiallelic = 0;  // raw REF or ALT with ','
  std::uint64_t n_sites_dropped_non_snp = 0;       // refused for any other reason
};

// What the caller lends a conversion. Every hook runs on the calling thread, never inside a
// pool task, and may throw to end the conversion (its exception passes through unchanged).
struct ConvertHooks {
  // (markers seen, total) when reports are due; none: no reports.
  std::function<void(std::uint64_t, std::uint64_t)> progress;
  // Called every few hundred milliseconds of work, with or without the lock; none: never.
  std::function<void()> check_interrupt;
  // Runs work with the caller's lock released; none: runs it as it is.
  std::function<void(const std::function<void()>&)> without_lock;
};

// Refused (none) when REF or ALT holds a ',', or is empty or "." once trimmed of white space;
// with snps_only also unless each is one letter A, C, G or T. Otherwise both trimmed and
// upper-cased (ASCII letters). REF equal to ALT is kept.
std::optional<std::pair<std::string, std::string>> normalize_alleles(std::string_view ref, std::string_view alt,
                                                                     bool snps_only);

// Throws ValueError for out_fmt ("out_fmt must be one of: auto, vcf, plink"), for a path with a
// NUL byte and for an output file that is also an input ("out names an input file: {path}");
// RuntimeError for input, output and thread-pool failures (an input or output file that
// cannot be opened or created is named: "{path}: {error}"), "{path}:{line}: internal row
// length mismatch" for a VCF record with another number of sample columns than its header. Reports go out
// after each marker is counted, every progress_every markers, and once more after the last
// (progress_every 0: none); total is the .bim count for PLINK input, else 0. The output files
// appear only when the whole conversion succeeds.
ConvertStatsRecord run_convert(const ConvertOptions& options, const ConvertHooks& hooks);

}  // namespace veskar::gmerge
