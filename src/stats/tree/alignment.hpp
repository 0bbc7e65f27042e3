// Genotype chunk (markers x samples, float32 dosages of the alternative allele, negative =
// missing) to an alignment (samples x sites of upper-case IUPAC letters, 'N' = no call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/call_context.hpp"
#include "common/matrix_view.hpp"

namespace veskar::tree {

// The site letter of an allele string: its first non-blank byte, upper-cased, when it is
// A, C, G or T; 'N' otherwise (empty, symbolic, '*', ...).
std::uint8_t allele_letter(std::string_view allele);

// Row-major samples x sites letters of a sites x samples chunk, built on `pool`. Fails with
// ValueError on a letter-vector length mismatch or a size overflow.
std::vector<std::uint8_t> encode_alignment_chunk(const StridedView<float>& geno, const std::vector<std::uint8_t>& ref,
                                                 const std::vector<std::uint8_t>& alt, const Pool& pool);

}  // namespace veskar::tree
