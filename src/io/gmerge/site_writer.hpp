// Outputs of merging and conversion: VCF 4.2 (GT only; gzip when the path ends with ".gz")
// or a PLINK .bed/.bim/.fam set, written one marker at a time with its final REF and ALT
// and one code per output sample (0, 1, 2 copies of ALT; anything else missing).
//
// Calling order: open, rows in output order, finish once. Every failure throws
// BoundaryError(RuntimeError): the system's text for create, write, flush and close errors,
// the field checks of the stream writers for sample IDs and chromosomes that would break the
// output's columns, and "Internal error: {VCF|PLINK} row length mismatch" for a row whose code
// count is not the writer's sample count (nothing of such a row is written).
//
// The files are written under temporary names and appear under their own only when finish
// succeeds; a writer that fails or is dropped before that leaves none of them behind.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/gfcore/site_info.hpp"

namespace veskar::io {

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

struct SampleEntry {
  std::string family_id;
  std::string individual_id;
};

class SiteWriter {
 public:
  virtual ~SiteWriter() = default;
  // chrom and pos from site; ref and alt as given.
  virtual void write_row(const SiteInfo& site, std::string_view ref, std::string_view alt,
                         const std::vector<std::int8_t>& codes) = 0;
  // PLINK output only: a row of n_codes calls already packed as .bed bytes (padding slots 01),
  // written as it stands; the same length check and message as write_row.
  virtual void write_packed_row(const SiteInfo& site, std::string_view ref, std::string_view alt, std::size_t n_codes,
                                const std::uint8_t* packed);
  // Flushes and closes every file (also after a failure), then puts them under their names;
  // the first failure is thrown and removes them all.
  virtual void finish() = 0;
};

// VCF header: "##fileformat=VCFv4.2", "##source=Veskar-merge", the GT FORMAT line and the
// "#CHROM" line with the individual IDs.
std::unique_ptr<SiteWriter> open_merge_vcf_writer(const std::string& path, const std::vector<std::string>& ids);
// Creates prefix.fam (written at once: "{fid}\t{iid}\t0\t0\t0\t-9"), prefix.bim and prefix.bed.
std::unique_ptr<SiteWriter> open_merge_plink_writer(const std::string& prefix, const std::vector<SampleEntry>& samples);
std::unique_ptr<SiteWriter> open_site_writer(OutFormat format, const std::string& out,
                                             const std::vector<SampleEntry>& samples);

// The files a writer of this format creates for out.
std::vector<std::string> site_writer_paths(OutFormat format, const std::string& out);

}  // namespace veskar::io
