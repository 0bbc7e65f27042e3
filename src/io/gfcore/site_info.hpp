// One marker's description: chromosome, position and its two alleles. Genotype values of a
// decoded row count copies of alt_allele. Strings are kept exactly as read or given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veskar::gfcore {

struct SiteInfo {
  std::string chrom;
  std::int32_t pos = 0;
  std::string ref_allele;
  std::string alt_allele;
};

// Position fields of BIM, VCF and HapMap lines: a signed 32-bit decimal with an optional
// leading '+' or '-' and at least one digit, nothing else. Anything else gives 0.
std::int32_t parse_position(std::string_view text) noexcept;
// The same syntax: true and the value in out when text is such a decimal.
bool parse_i32_decimal(std::string_view text, std::int32_t& out) noexcept;

// An upper-case base letter: A, C, G or T.
inline bool is_acgt(char c) noexcept { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

}  // namespace veskar::gfcore
