// Packed 2-bit PLINK genotype rows, as the packed loader returns them: the .bed row layout
// and codes of common/bed_codes.hpp. A decoded dosage counts the second allele, or the
// first when the row is flipped; a missing call becomes the fill max(2·maf, 0) (NaN maf
// gives 0), never flipped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bed_codes.hpp"

namespace veskar {

// The fill of a missing call, written out so that NaN (and any negative) gives 0.
inline float packed_fill_f32(float maf) {
  const float f = 2.0f * maf;
  return f > 0.0f ? f : 0.0f;
}
inline double packed_fill_f64(float maf) {
  const double f = 2.0 * static_cast<double>(maf);
  return f > 0.0 ? f : 0.0;
}

// Dosage of each 2-bit code for one row: the table that the float64 scans read.
template <class T>
inline void packed_dosage_table(bool flip, T fill, T table[4]) {
  table[0] = flip ? T(2) : T(0);
  table[1] = fill;
  table[2] = T(1);
  table[3] = flip ? T(0) : T(2);
}

// True when the counted allele is the more frequent one among the called samples
// (frequency strictly above one half); false for a row with no call.
bool packed_row_flip(const std::uint8_t* row, std::uint64_t n_samples);

// Writes the dosages of the selected samples (all samples in order when `samples` is null,
// then count = n_samples) as float32.
void decode_packed_row(const std::uint8_t* row, bool flip, float maf, const std::uint64_t* samples, std::size_t count,
                       float* out);

}  // namespace veskar
