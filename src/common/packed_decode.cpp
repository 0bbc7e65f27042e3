/*
 * Decides a packed row's orientation from its 2-bit code counts, and decodes selected samples to
 * float32 dosages through the shared filled decoder.
 */
#include "common/packed_decode.hpp"

namespace veskar {

bool packed_row_flip(const std::uint8_t* row, std::uint64_t n_samples) {
  const BedCodeCounts c = count_bed_codes(row, static_cast<std::size_t>(n_samples));
  const std::uint64_t s = c.het + 2 * c.hom_alt;
  // Only called samples count: a row that is all missing gives d = 0 and is never flipped.
  const std::uint64_t d = n_samples - c.missing;
  return d > 0 && static_cast<double>(s) / (2.0 * static_cast<double>(d)) > 0.5;
}

void decode_packed_row(const std::uint8_t* row, bool flip, float maf, const std::uint64_t* samples, std::size_t count,
                       float* out) {
  decode_bed_row_filled(row, count, samples, count, flip, packed_fill_f32(maf), out);
}

}  // namespace veskar
