// Site sources of merging and conversion: a VCF (plain or gzip), a HapMap file (plain or gzip) or a
// PLINK prefix, read marker by marker in file order with no quality control and every
// sample. Values count copies of the row's alt_allele (0, 1, 2; -9 missing).
//
// Chosen by the path: ".vcf"/".vcf.gz" (any letter case) is VCF, ".hmp"/".hmp.gz" HapMap,
// anything else a PLINK prefix whose .bed, .bim and .fam must exist. Every failure throws
// BoundaryError(RuntimeError); a read or decompression error in the middle of an input is an
// error naming the file, never its end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/gfcore/genotype_row.hpp"
#include "io/gfcore/hapmap.hpp"
#include "io/gfcore/line_reader.hpp"
#include "io/gfcore/mapped_file.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/vcf.hpp"

namespace veskar::gmerge {

// True when the path, lower-cased in ASCII, ends with ".vcf" or ".vcf.gz".
bool is_vcf_path(std::string_view path) noexcept;

enum class SiteSourceKind { Vcf, HapMap, Plink };

// A PLINK set read forward: each .bim line is parsed when its marker is reached and the .bed
// is read through a buffer of about 1 MiB, so memory does not grow with the files. The .bim
// is checked whole and the .bed length compared with it at open.
struct PlinkSiteSource {
  std::string prefix;
  std::vector<std::string> sample_ids;  // .fam column 2
  std::uint64_t n_samples = 0, n_snps = 0, bytes_per_snp = 0;
  std::uint64_t cursor = 0;  // index of the next marker

  std::unique_ptr<gfcore::LineReader> bim;
  std::string bim_path, line;
  std::vector<std::string_view> fields;
  gfcore::InputFile bed;
  std::vector<std::uint8_t> buffer;  // markers [buffer_first, buffer_first + buffer_count)
  std::uint64_t buffer_first = 0, buffer_count = 0;
};

struct SiteSource {
  SiteSourceKind kind = SiteSourceKind::Plink;
  std::string path;
  std::vector<std::string> sample_ids;
  std::unique_ptr<gfcore::VcfSource> vcf;  // kind Vcf
  std::unique_ptr<gfcore::HmpSource> hmp;  // kind HapMap
  PlinkSiteSource plink;                   // kind Plink

  std::size_t n_samples() const noexcept { return sample_ids.size(); }
};

// Reads the .fam, then checks the .bim, then opens the .bed. Throws the readers' messages,
// "BED too small", "Only SNP-major BED supported", and "{prefix}.bed: BED size mismatch: ..."
// when the .bed does not hold exactly the markers of the .bim for the samples of the .fam.
PlinkSiteSource open_plink_site_source(const std::string& prefix);
// The next marker's bytes_per_snp .bed bytes (codes counting copies of the .bim's column-6
// allele), valid until the source's next call, or null after the last .bim record.
const std::uint8_t* next_plink_site_bytes(PlinkSiteSource& source, gfcore::SiteInfo& site);

// Throws "No #CHROM header found in VCF", "#CHROM header too short",
// "PLINK prefix not found or missing .bed/.bim/.fam: {path}", the HapMap and PLINK opening
// messages, "{path}: {error}" for a VCF or HapMap file that cannot be opened, or the system's
// error text.
SiteSource open_site_source(const std::string& path);

// A marker's calls as .bed codes counting copies of its alt_allele (0 -> 00, 1 -> 10,
// 2 -> 11, missing -> 01), four to a byte, lowest pair first, padding slots 00.
struct BedRow {
  const std::uint8_t* bytes = nullptr;  // valid until the input's next call
  std::size_t n_values = 0;             // VCF: the record's sample columns; else the sample count
  std::vector<std::uint8_t> storage;
  std::vector<float> values;
  std::vector<std::int8_t> codes;
};
// The next marker as codes (the values next_site_packed decodes, coded); false when the
// input is exhausted.
bool next_site_bed(SiteSource& input, gfcore::SiteInfo& site, BedRow& row);

// The files an input reads: the path, or a PLINK prefix's .bed, .bim and .fam.
std::vector<std::string> site_source_files(const SiteSource& input);

// Replaces row with the input's next marker; false when the input is exhausted. A VCF row
// has one value per sample column of its record (which may differ from the header's count);
// HapMap rows one per sample. PLINK rows are left packed: packed points at the marker's .bed
// bytes (valid until the input's next call) and row.values is left as it was; for VCF and
// HapMap rows packed is null.
bool next_site_packed(SiteSource& input, gfcore::GenotypeRow& row, const std::uint8_t*& packed);

}  // namespace veskar::gmerge
