// Strips of packed rows decoded to float32 through a table per row, for the float32 products
// of grm_f32.cpp. Compiled once per instruction set (grm_strip_*.cpp with grm_strip_body.hpp);
// strip_decoder() picks the widest the processor runs. Every path writes the same values: a
// strip is a table lookup, no arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veskar::kinship {

// Samples of a strip come in groups of kStripGroup: strips start at multiples of it.
inline constexpr std::size_t kStripGroup = 16;

// For rows k of [0, n_rows): out[k * ld + s] = table[4 * k + code(row k, s0 + s)] for s in
// [0, count); the lanes up to the next multiple of kStripGroup get values of whatever codes
// follow (ld must leave room for them). Row k's row_bytes bytes start at codes + index[k] *
// stride, and nothing past them is read; s0 is a multiple of kStripGroup.
using StripDecoder = void (*)(const std::uint8_t* codes, std::size_t stride, std::size_t row_bytes,
                              const std::uint32_t* index, const float* table, std::size_t n_rows, std::size_t s0,
                              std::size_t count, float* out, std::size_t ld);

StripDecoder strip_decoder_base();
StripDecoder strip_decoder_avx2();
StripDecoder strip_decoder_avx512();
StripDecoder strip_decoder();

}  // namespace veskar::kinship
