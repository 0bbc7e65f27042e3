// NPY matrix files (NumPy's .npy) as the numeric-matrix source keeps them: little-endian
// float32 in C order, one dimension (n values read as n rows of one column) or two.
// Versions 1.x, 2.x and 3.x are read, 1.0 is written. The header dictionary is searched for
// its entries as text, not parsed as a whole.
//
// Layout: magic 0x93 "NUMPY", major and minor version bytes, the header length HL (16 bits
// little-endian for version 1, 32 bits for 2 and 3), HL bytes of header text, then
// rows x cols values. The data offset is 10 + HL (version 1) or 12 + HL.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "io/gfcore/mapped_file.hpp"

namespace veskar::gfcore {

struct NpyMatrixHeader {
  std::uint64_t rows = 0, cols = 0;
  std::uint64_t data_offset = 0;
};

// The header of a file of file_len bytes, from its first bytes `head` (the whole file, or at
// least min(file_len, the data offset) bytes). Throws RuntimeError with the format's message:
// "NPY file too small", "invalid NPY magic", "NPY file too small for v2/v3 header",
// "unsupported NPY version: {major}.{minor}", "NPY header exceeds file size", the UTF-8 fault
// of the header text, "NPY dtype is not float32", "fortran_order=True NPY is not supported",
// the shape's messages, "NPY data size overflow", "NPY file size overflow", "NPY data truncated".
NpyMatrixHeader parse_npy_header(std::span<const std::uint8_t> head, std::uint64_t file_len);

// The header of an open file, read through the file (never a map). Also "NPY header too
// large: {HL} bytes" for a header text beyond any a float32 matrix needs.
NpyMatrixHeader read_npy_header(const InputFile& file);

// The shape entry of a header text: "(r, c)" gives (r, c), "(n,)" gives (n, 1). Throws
// "NPY header missing shape field", "NPY header has malformed shape tuple",
// "invalid NPY shape dimension: {}" or "unsupported NPY shape rank: [..]".
void parse_npy_shape(std::string_view header, std::uint64_t& rows, std::uint64_t& cols);

// The version 1.0 header of a (rows, cols) float32 C-order matrix, padded with spaces and a
// newline to a multiple of 16 bytes; its length is the data offset. min_size (a multiple of
// 16) pads it further, to fill room reserved before the row count was known. Throws "NPY
// header too large for v1.0" when the dictionary does not fit a 16-bit length.
std::string npy_header_bytes(std::uint64_t rows, std::uint64_t cols, std::size_t min_size = 0);

}  // namespace veskar::gfcore
