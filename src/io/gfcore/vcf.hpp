// VCF input (plain or gzip): sample IDs from the "#CHROM" header, then diploid biallelic GT
// dosages of ALT per record, read from each sample's first subfield.
//   "0/0" "0|0" -> 0   "0/1" "1/0" "0|1" "1|0" -> 1   "1/1" "1|1" -> 2   anything else -> -9
// Records with fewer than ten fields or without a GT key in FORMAT are skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/gfcore/genotype_row.hpp"
#include "io/gfcore/line_reader.hpp"
#include "io/gfcore/row_source.hpp"

namespace veskar::gfcore {

class VcfSource final : public RowSource {
 public:
  bool next_row(SiteInfo& site, float* values) override;
  // As next_row, but with one value per sample column the record really has, which differs
  // from the header's sample count when the record is malformed (merging must see that).
  bool next_row_all_columns(SiteInfo& site, std::vector<float>& values);
  // The same values as .bed codes (0 -> 00, 1 -> 10, 2 -> 11, missing -> 01), four to a byte,
  // lowest pair first, padding slots 00: packed is replaced, n_values is the column count.
  // id, when given, receives the record's ID field (the third) as written.
  bool next_row_bed(SiteInfo& site, std::vector<std::uint8_t>& packed, std::size_t& n_values,
                    std::string* id = nullptr);
  // RuntimeError "{path}:{line}: the record has {fields} sample fields, the header names {n}
  // samples" for the record read last: a record out of step with the samples is refused.
  [[noreturn]] void refuse_sample_fields(std::size_t fields) const;
  // The line number of the record read last (lines counted from 1, every line).
  std::uint64_t line_number() const noexcept { return reader_->line_number(); }
  // Records passed over so far for fewer than ten fields or no GT key in FORMAT.
  std::uint64_t n_skipped() const noexcept { return skipped_; }
  bool finished = false;

 private:
  friend std::unique_ptr<VcfSource> open_vcf(const std::string&, const SnpQcParams&);
  // The next usable record: fills site (and id when given), returns its first sample field
  // and sets end to the end of the record; nullptr at the end of the input.
  const char* next_record(SiteInfo& site, const char*& end, std::string* id = nullptr);
  std::string path_;
  std::unique_ptr<LineReader> reader_;
  std::string line_;
  std::uint64_t skipped_ = 0;
};

// qc is stored in the source for its caller. Throws RuntimeError: the open failure's system
// text, "{path}:{line}: {error}" for a read failure, "No #CHROM header found in VCF", "#CHROM
// header too short".
std::unique_ptr<VcfSource> open_vcf(const std::string& path, const SnpQcParams& qc);
std::optional<GenotypeRow> next_vcf_row(VcfSource& source);

// Data lines of a VCF (first byte not '#', not blank). Throws RuntimeError when the file
// cannot be opened and OSError "{path}:{line}: {error}" for a read failure.
std::uint64_t count_vcf_snps(const std::string& path);

}  // namespace veskar::gfcore
