// Genotype chunk (markers x samples, float32 dosages of the alternative allele, negative =
// missing) to an alignment (samples x sites of upper-case IUPAC letters, 'N' = no call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace veskar::tree {

struct GenoView {
  const float* data = nullptr;
  std::size_t rows = 0;  // sites
  std::size_t cols = 0;  // samples
  std::ptrdiff_t row_stride = 0;  // in elements
  std::ptrdiff_t col_stride = 1;
  float at(std::size_t r, std::size_t c) const {
    return data[static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride];
  }
};

// The site letter of an allele string: its first non-blank byte, upper-cased, when it is
// A, C, G or T; 'N' otherwise (empty, symbolic, '*', ...).
std::uint8_t allele_letter(std::string_view allele);

// Row-major samples x sites letters, built on the global pool. Fails with ValueError on a
// letter-vector length mismatch or a size overflow.
std::vector<std::uint8_t> encode_alignment_chunk(const GenoView& geno, const std::vector<std::uint8_t>& ref,
                                                 const std::vector<std::uint8_t>& alt);

}  // namespace veskar::tree
