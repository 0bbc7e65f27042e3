// Genotype files read row by row for the passes of the streaming randomised SVD, whatever
// their format: PLINK prefixes, VCF and HapMap files (plain or gzip) and numeric matrices,
// chosen by fixed path rules. Every pass opens its own source and applies the same row
// preparation, so each pass keeps the same rows in the same order.
//
// Failures throw RuntimeError with the openers' and readers' own messages; a damaged file
// (short .bed, corrupt gzip, invalid UTF-8) is an error naming the file, never an early end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io/gfcore/genotype_row.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/row_source.hpp"
#include "io/gfcore/txt_source.hpp"

namespace veskar::rsvd {

struct StreamConfig {
  std::string genotype_path;             // path or PLINK prefix as the caller gave it
  std::optional<std::string> delimiter;  // numeric text matrices only
  std::uint64_t mmap_window_mb = 0;      // 0: map a .bed whole
  bool snps_only = true;
  float maf = 0.02f;
  float missing_rate = 0.05f;
};

// The PLINK prefix of a path: the path without a ".bed"/".bim"/".fam" extension (any case),
// else the path itself, when prefix.bed, prefix.bim and prefix.fam all exist.
std::optional<std::string> detect_plink_prefix(const std::string& path);

// Both alleles, trimmed of white space and upper-cased, are single letters among A, C, G, T.
bool is_biallelic_snp(std::string_view ref_allele, std::string_view alt_allele);

class GenotypeSource {
 public:
  enum class Kind { Bed, Vcf, Hmp, Txt };
  // Opens by the path rules: a PLINK prefix; else ".vcf"/".vcf.gz"; else ".hmp"/".hmp.gz"
  // (suffixes compared in lower case); else a numeric matrix.
  static GenotypeSource open(const StreamConfig& config);

  Kind kind() const { return kind_; }
  std::size_t sample_count() const;
  // The next row in file order (values as the file holds them, one per sample column the
  // record has), or false at the end.
  bool next(gfcore::GenotypeRow& row);

 private:
  Kind kind_ = Kind::Bed;
  std::string path_;
  gfcore::BedSource bed_;
  std::unique_ptr<gfcore::RowSource> text_;  // Vcf or Hmp
  gfcore::TxtSource txt_;                    // its cursor is the next row of this source
};

// Sanitises the values (any value but ±0 or a finite positive below 3 becomes missing),
// drops a row that fails is_biallelic_snp when snps_only is set, then runs the quality
// control with mean fill: a kept row counts the minor allele and has no missing value.
bool prepare_stream_row(gfcore::GenotypeRow& row, const StreamConfig& config);

// Mean of the values that are ±0 or finite and positive, halved (float64 sums); 0 without any.
float row_allele_frequency(std::span<const float> values);

struct PassCounts {
  std::size_t kept_rows = 0;
  std::size_t samples = 0;
};
// One pass: opens a source, prepares every row and hands each kept row (kept-row index,
// prepared values) to visit. "no samples found in genotype input";
// "inconsistent sample count while streaming: expected {n}, got {m}".
PassCounts for_each_kept_row(const StreamConfig& config,
                             const std::function<void(std::size_t, std::span<const float>)>& visit);

}  // namespace veskar::rsvd
