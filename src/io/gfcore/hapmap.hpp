// HapMap genotype input (plain or gzip): sample IDs from the header's columns 12 onward,
// then letter calls per marker line, counted as copies of the line's second allele.
// The allele pair comes from the alleles column by fixed rules, else from the calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "io/gfcore/genotype_row.hpp"
#include "io/gfcore/line_reader.hpp"
#include "io/gfcore/row_source.hpp"

namespace veskar::gfcore {

// The line without trailing white space split on TAB (empty fields kept); when that gives
// fewer than 12 fields, split on runs of white space instead.
std::vector<std::string_view> split_hmp_line(std::string_view line);

// The two letters of a call ("AG", "A/G", "R", "a g", ...), or nullopt for a missing or
// unreadable call.
std::optional<std::pair<char, char>> parse_hmp_call(std::string_view call);
// The allele pair of a line's calls: the first two distinct letters; (x, partner(x)) with
// one; (A, C) with none.
std::pair<char, char> alleles_from_calls(std::span<const std::string_view> calls);
// The allele pair of a line from its alleles field, falling back to the calls.
std::pair<char, char> hmp_allele_pair(std::string_view alleles_field, std::span<const std::string_view> calls);

class HmpSource final : public RowSource {
 public:
  bool next_row(SiteInfo& site, float* values) override;
  bool finished = false;

 private:
  friend std::unique_ptr<HmpSource> open_hmp(const std::string&, const SnpQcParams&);
  std::string path_;
  std::unique_ptr<LineReader> reader_;
  std::string line_;
};

// The fields of a trimmed header line, refused (RuntimeError) when it is not HapMap's: "Malformed
// HapMap header: expected >=12 columns", "{path}:{line}: not a HapMap header: its columns begin
// ...".
std::vector<std::string_view> hmp_header_fields(std::string_view line, const std::string& path,
                                                std::uint64_t line_number);

// qc is stored in the source for its caller. Throws RuntimeError: the open failure's system
// text, "{path}:{line}: {error}", "No HapMap header found", "Malformed HapMap header: expected
// >=12 columns".
std::unique_ptr<HmpSource> open_hmp(const std::string& path, const SnpQcParams& qc);
std::optional<GenotypeRow> next_hmp_row(HmpSource& source);

// Marker lines after the header. Throws RuntimeError when the file cannot be opened, has no
// header ("No HapMap header found in file") or one that is not HapMap's (as
// hmp_header_fields), OSError "{path}:{line}: {error}" for a read failure.
std::uint64_t count_hmp_snps(const std::string& path);

}  // namespace veskar::gfcore
