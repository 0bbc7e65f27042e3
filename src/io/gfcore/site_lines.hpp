// The text of one site in each output format, "\n" included: VCF 4.2 (GT only) and HapMap data
// lines, .bim lines, and packed .bed rows. Calls come from int8 chunks (0, 1, 2 copies of
// alt_allele, anything else missing) or from .bed codes. Shared by the stream writers, merging
// and conversion; the values are checked by the callers (io/gfcore/field_checks.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/matrix_view.hpp"
#include "io/gfcore/site_info.hpp"

namespace veskar::gfcore {

// A writer chunk, read through its strides.
using Int8Chunk = StridedView<std::int8_t>;

// The VCF header, "\n" included: "##fileformat=VCFv4.2", extra_meta (whole lines), the GT FORMAT
// line and the "#CHROM" line with the sample IDs.
std::string vcf_header(const std::vector<std::string>& sample_ids, std::string_view extra_meta = {});
// One VCF data line, "\n" included: the site's fields, ID "{chrom}_{pos}", QUAL ".", FILTER
// "PASS", INFO ".", FORMAT "GT", then "0/0" "0/1" "1/1" or "./." per value of the chunk's row.
void append_vcf_line(std::string& line, const SiteInfo& site, const Int8Chunk& chunk, std::size_t row);
// The fields of a VCF data line before its calls: as append_vcf_line, ending with "GT".
void append_vcf_site(std::string& line, const SiteInfo& site);
// The calls of a .bed row's first n codes (00 "0/0", 01 "./.", 10 "0/1", 11 "1/1"), each after
// a TAB, then "\n".
void append_vcf_packed_calls(std::string& line, const std::uint8_t* row, std::size_t n);
// The HapMap header, "\n" included: the eleven fixed columns, then the sample IDs.
std::string hmp_header(const std::vector<std::string>& sample_ids);
// One HapMap data line, "\n" included: rs# "{chrom}_{pos}", alleles "R/A" from the first letter
// of each allele (N unless A, C, G or T after upper-casing; an alt equal to the ref becomes A,
// or C for a ref A), chrom, pos, strand "+", six ".", then "RR", "RA", "AA" or "NN" per value.
void append_hmp_line(std::string& line, const SiteInfo& site, const Int8Chunk& chunk, std::size_t row);
// One .bim line, "\n" included: chrom, "{chrom}_{pos}", 0, pos, ref_allele, alt_allele.
void append_bim_line(std::string& line, const SiteInfo& site);
// The .bed bytes of one row of the chunk ((cols + 3) / 4 of them); padding pairs are 00.
void pack_bed_row(const Int8Chunk& chunk, std::size_t row, std::uint8_t* out);

}  // namespace veskar::gfcore
