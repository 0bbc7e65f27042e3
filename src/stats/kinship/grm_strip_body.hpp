// Body of the strip decoders, compiled once per instruction set by grm_strip_*.cpp, each of
// which sets the target and defines GRM_STRIP_LANES and GRM_STRIP_FN before including it.
#include <cstddef>
#include <cstdint>

#include "stats/kinship/grm_strip.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace veskar::kinship {
namespace {

constexpr int W = GRM_STRIP_LANES;
typedef float vf __attribute__((vector_size(W * 4)));
typedef std::int32_t vi __attribute__((vector_size(W * 4)));
typedef std::uint32_t vu __attribute__((vector_size(W * 4)));

void decode(const std::uint8_t* codes, std::size_t stride, std::size_t row_bytes, const std::uint32_t* index,
            const float* table, std::size_t n_rows, std::size_t s0, std::size_t count, float* out, std::size_t ld) {
  vu shifts;
  // Lane l takes bits 2l and 2l+1 of the word copied from the row, so one group of W samples comes
  // from W/4 bytes at four 2-bit codes a byte.
  for (int l = 0; l < W; ++l) shifts[l] = static_cast<std::uint32_t>(2 * l);
  const std::size_t groups = (count + W - 1) / W;
  for (std::size_t k = 0; k < n_rows; ++k) {
    const std::uint8_t* row = codes + static_cast<std::size_t>(index[k]) * stride;
    vf tab;
    // The row's four table values are repeated across the lanes; codes are 0 to 3, so the shuffle
    // only ever picks lanes 0 to 3, giving table[4k + code].
    for (int l = 0; l < W; ++l) tab[l] = table[4 * k + (l & 3)];
    float* o = out + k * ld;
    for (std::size_t g = 0; g < groups; ++g) {
      // s0 is a multiple of kStripGroup, so s0 / 4 is a whole byte. Example: W = 8, s0 = 32, g = 1
      // starts at byte 8 + 2 = 10.
      const std::size_t byte0 = s0 / 4 + g * (W / 4);
      std::uint32_t bits = 0;
      // The last group may reach past row_bytes: only its remaining bytes are copied, and the
      // lanes beyond them keep zero bits, that is code 0.
      if (byte0 + W / 4 <= row_bytes) __builtin_memcpy(&bits, row + byte0, W / 4);
      else __builtin_memcpy(&bits, row + byte0, row_bytes - byte0);
      const vi code = (vi)((((vu){} + bits) >> shifts) & 3u);
      const vf v = __builtin_shuffle(tab, code);
      // A whole vector of W lanes is stored even when count is not a multiple of W, hence the room
      // ld must leave.
      __builtin_memcpy(o + g * W, &v, sizeof v);
    }
  }
}

}  // namespace

StripDecoder GRM_STRIP_FN() { return decode; }

}  // namespace veskar::kinship
