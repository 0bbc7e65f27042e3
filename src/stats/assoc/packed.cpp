/*
 * Reads rows of 2-bit codes packed four per byte, lowest bits first: packed_row_flip decides from
 * the row's mean dosage whether to flip it, and decode_packed_row maps codes to floats through a
 * four-entry table.
 */
#include "stats/assoc/packed.hpp"

namespace veskar::stats {

bool packed_row_flip(const std::uint8_t* row, std::uint64_t n_samples) {
  // Dosage sum and call count of every byte value, built once.
  struct ByteTable {
    std::uint8_t sum[256];
    std::uint8_t called[256];
    ByteTable() {
      static constexpr std::uint8_t value[4] = {0, 0, 1, 2};
      for (unsigned b = 0; b < 256; ++b) {
        unsigned s = 0, d = 0;
        for (unsigned k = 0; k < 4; ++k) {
          const unsigned c = (b >> (2 * k)) & 3u;
          // Code 1 adds to neither sum nor count; a byte of four code-3 values gives sum 8, count
          // 4.
          if (c == 1) continue;
          s += value[c];
          ++d;
        }
        sum[b] = static_cast<std::uint8_t>(s);
        called[b] = static_cast<std::uint8_t>(d);
      }
    }
  };
  static const ByteTable table;
  std::uint64_t s = 0, d = 0;
  const std::uint64_t full = n_samples / 4;
  for (std::uint64_t b = 0; b < full; ++b) {
    s += table.sum[row[b]];
    d += table.called[row[b]];
  }
  static constexpr unsigned value[4] = {0, 0, 1, 2};
  // The n_samples % 4 codes of a partial last byte are read singly.
  for (std::uint64_t j = full * 4; j < n_samples; ++j) {
    const unsigned c = packed_code(row, j);
    if (c == 1) continue;
    s += value[c];
    ++d;
  }
  // A row with no counted code is never flipped.
  return d > 0 && static_cast<double>(s) / (2.0 * static_cast<double>(d)) > 0.5;
}

void decode_packed_row(const std::uint8_t* row, bool flip, float maf, const std::uint64_t* samples,
                       std::size_t count, float* out) {
  float table[4];
  packed_dosage_table(flip, packed_fill_f32(maf), table);
  // A null samples decodes the first count codes of the row.
  if (samples) {
    for (std::size_t k = 0; k < count; ++k) out[k] = table[packed_code(row, samples[k])];
  } else {
    for (std::size_t k = 0; k < count; ++k) out[k] = table[packed_code(row, k)];
  }
}

}  // namespace veskar::stats
