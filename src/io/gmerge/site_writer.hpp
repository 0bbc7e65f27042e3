// Outputs of merging and conversion: VCF 4.2 (GT only; gzip when the path ends with ".gz")
// or a PLINK .bed/.bim/.fam set, written one marker at a time with its final REF and ALT
// and one code per output sample (0, 1, 2 copies of ALT; anything else missing).
//
// Calling order: open, rows in output order, finish once. Every failure throws
// BoundaryError(RuntimeError): "{path}: {error}" for a file that cannot be created, the
// system's text for write, flush and close errors,
// the field checks of the stream writers for sample IDs and chromosomes that would break the
// output's columns, and "Internal error: {VCF|PLINK} row length mismatch" for a row whose code
// count is not the writer's sample count (nothing of such a row is written).
//
// The files are written under temporary names and appear under their own only when finish
// succeeds; a writer that fails or is dropped before that leaves none of them behind.
//
// Gzip VCF output is block-compressed (BGZF, deflate level 6): the same bytes whichever thread
// encodes the rows (encode_rows) or compresses the blocks (compress_on); rows are written in
// order (write_encoded).
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "io/gfcore/site_info.hpp"

namespace veskar {
class Pool;
}

namespace veskar::gmerge {

enum class OutFormat { Vcf, Plink };

// "vcf" or "plink".
const char* out_format_name(OutFormat f) noexcept;

// out_fmt lower-cased (ASCII, not trimmed): "vcf" -> Vcf; "bed", "plink", "bfile" -> Plink;
// "auto" (also for none) -> Vcf when is_vcf_path(out) else Plink. Anything else throws
// ValueError "out_fmt must be one of: auto, vcf, plink".
OutFormat resolve_out_format(std::string_view out, const std::optional<std::string>& out_fmt);

// A dosage as a code: below 0 -> -9; within 1e-6 of 0, 1 or 2 -> that; else -9.
inline std::int8_t dosage_to_code(float v) noexcept {
  if (v < 0.0f) return -9;
  for (int c = 0; c <= 2; ++c)
    if (std::abs(static_cast<double>(v) - c) < 1e-6) return static_cast<std::int8_t>(c);
  return -9;
}

// A sample's .fam fields; a PLINK output writes them all, a VCF the individual ID alone.
struct SampleEntry {
  std::string family_id;
  std::string individual_id;
  std::string father = "0", mother = "0", sex = "0", phenotype = "-9";
};

// A row given as packed .bed codes: its site (chromosome and position), the final REF and ALT,
// and 2-bit codes counting copies of ALT (00 0, 10 1, 11 2, 01 missing).
struct PackedRow {
  const gfcore::SiteInfo* site = nullptr;
  std::string_view ref, alt;
  const std::uint8_t* packed = nullptr;
};

// Rows encoded apart from the writer, to be written later, in order, by write_encoded.
struct EncodedRows {
  std::string text;                      // VCF: the lines; PLINK: the .bim lines
  std::string bed;                       // PLINK: the .bed bytes
  std::size_t n_rows = 0;                // rows encoded: all, or those before the failing one
  std::optional<BoundaryError> failure;  // why row n_rows cannot be written
};

class SiteWriter {
 public:
  virtual ~SiteWriter() = default;
  // chrom and pos from site; ref and alt as given.
  virtual void write_row(const gfcore::SiteInfo& site, std::string_view ref, std::string_view alt,
                         const std::vector<std::int8_t>& codes) = 0;
  // A row of n_codes calls packed as .bed bytes; for PLINK output its padding slots must be
  // 00, the bytes are written as they stand. The same checks and messages as write_row.
  virtual void write_packed_row(const gfcore::SiteInfo& site, std::string_view ref, std::string_view alt,
                                std::size_t n_codes, const std::uint8_t* packed) = 0;
  // Encodes rows of n_codes calls as write_packed_row would write them, stopping at the first
  // row that fails its checks (its error in out.failure, as write_packed_row would throw it).
  // Reads only what the writer fixed when it was opened: safe on several threads at once.
  virtual void encode_rows(std::span<const PackedRow> rows, std::size_t n_codes, EncodedRows& out) const = 0;
  // Writes the rows that encode_rows encoded, after every row written before.
  virtual void write_encoded(const EncodedRows& rows) = 0;
  // Compresses on pool's workers from now on (null: on the calling thread, after waiting for
  // the work handed to the pool, as must be done before the pool goes).
  virtual void compress_on(const Pool* /*pool*/) noexcept {}
  // Flushes and closes every file (also after a failure), then puts them under their names;
  // the first failure is thrown and removes them all.
  virtual void finish() = 0;
};

// VCF header: "##fileformat=VCFv4.2", "##source=Veskar-merge", the GT FORMAT line and the
// "#CHROM" line with the individual IDs.
std::unique_ptr<SiteWriter> open_merge_vcf_writer(const std::string& path, const std::vector<std::string>& ids);
// Creates prefix.fam (written at once: "{fid}\t{iid}\t{father}\t{mother}\t{sex}\t{phenotype}"),
// prefix.bim and prefix.bed.
std::unique_ptr<SiteWriter> open_merge_plink_writer(const std::string& prefix, const std::vector<SampleEntry>& samples);
std::unique_ptr<SiteWriter> open_site_writer(OutFormat format, const std::string& out,
                                             const std::vector<SampleEntry>& samples);

// The files a writer of this format creates for out.
std::vector<std::string> site_writer_paths(OutFormat format, const std::string& out);

// ValueError "out names an input file: {path}" when a file the writer would create is one of
// input_files (by device and inode, so also through another name): it would be truncated
// while it is read, and a mapped .bed even crashes the process.
void check_output_not_input(OutFormat format, const std::string& out, const std::vector<std::string>& input_files);

// ValueError "{what} contains a NUL byte": the system cuts a path at its first NUL, so a
// PLINK prefix "x.vcf\0y" would name x.vcf three times, as .fam, .bim and .bed at once.
void check_no_nul(const std::string& path, const std::string& what);

}  // namespace veskar::gmerge
