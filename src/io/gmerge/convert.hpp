// Converting one genotype file (VCF, HapMap or PLINK) into a VCF or PLINK output, marker by
// marker: the allele texts are normalised and unusable markers dropped (multi-allelic, empty
// or "." alleles and, with snps_only, anything but single-letter SNPs); genotypes are copied
// as they are, never filtered, turned or filled. The samples of the input become the output's
// (PLINK: family ID = individual ID = the sample ID).
//
// PLINK input with a private pool in the call's context (two or more threads) is decoded and
// encoded in parallel, block by block, with the caller's lock released around each block; every
// other conversion runs serially on the calling thread. Both write the same text, so outputs
// are identical after decompression.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/call_context.hpp"

namespace veskar::gmerge {

struct ConvertOptions {
  std::string input;                   // VCF or HapMap path, or PLINK prefix
  std::string out;                     // VCF path or PLINK prefix
  std::optional<std::string> out_fmt;  // none: "auto"
  std::uint64_t progress_every = 10000;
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
//
// ctx.pool is where the parallel path runs: a private pool fed by enqueue (caller_takes_part
// false), built only on that path; ctx.hooks: progress gets (markers seen, total), interrupt is
// called every few hundred milliseconds of work, without_lock runs each parallel conversion.
ConvertStatsRecord run_convert(const ConvertOptions& options, const CallContext& ctx);

}  // namespace veskar::gmerge
