// The product kernels of the randomised SVDs: a genotype matrix A (rows = markers, columns =
// samples), centred on the fly, times a thin dense matrix M, in both directions:
//   A·M   (rows of A) : out[r, c] = sum over columns s in order of x[r, s]·M[s, c]
//   A'·M  (columns)   : acc[s, c] += x[r, s]·M[r, c] for rows r in order
// Every sum is a float32 sum in that order, each product rounded before it is added; a missing
// call adds nothing. The kernels compute many sums side by side in vector lanes (markers in
// lanes for A·M, samples in lanes for A'·M), which changes no sum's order.
//
// Compiled once per instruction set (panel_*.cpp with panel_body.hpp); kernels() picks the
// widest the processor runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veskar::rsvd::panel {

enum class GenoKind : std::uint8_t { Packed, U8 };

// Read-only description of A; nothing is owned.
//  Packed: 2-bit PLINK rows (common/bed_codes.hpp); row r's bytes at
//    base + (row_index ? row_index[r] : r) * row_stride, row_bytes long; x = (flip ? 2 - g : g)
//    - 2·centre[r] for a called dosage g; columns: the selected samples (nullptr: 0 .. n_cols-1).
//  U8: element (r, s) at base + r·row_stride + s·col_stride; x = g - 2·centre[r]; g = 3 is
//    missing, any other value a dosage.
struct Geno {
  GenoKind kind = GenoKind::Packed;
  const std::uint8_t* base = nullptr;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;
  std::size_t row_bytes = 0;
  const std::uint64_t* row_index = nullptr;
  const std::uint64_t* columns = nullptr;
  const float* centre = nullptr;
  const std::uint8_t* flip = nullptr;  // packed: 0 or 1 per row; may be null (no flip)
  std::size_t n_rows = 0, n_cols = 0;
};

// M with a padded leading dimension: rows of ld floats, columns past width are zero.
// finite: every value is finite, so a missing call may be multiplied as x = 0 instead of
// being masked out (0·M adds ±0, which changes no float32 sum that started at +0).
struct Mult {
  const float* data = nullptr;
  std::size_t ld = 0, width = 0;
  bool finite = true;
};

struct Kernels {
  std::size_t lanes;
  // The leading dimension a multiplier of `width` columns needs (its column blocks).
  std::size_t (*padded_width)(std::size_t width);
  // Rows [r0, r1) of A·M into out (row r at out + (r - r0)·out_ld, the first `width` values).
  void (*a_rows)(const Geno& g, const Mult& m, std::size_t r0, std::size_t r1, float* out, std::size_t out_ld);
  // For columns [c0, c1) of A: acc(s, c) += x[r, s]·M[r, c] for rows r in [r0, r1), in order.
  // M's row r is at m.data + r·m.ld. acc is in panel layout: column s = c0 + q·lanes + i
  // keeps its value for M's column c at acc[(q·m.ld + c)·lanes + i] (panel_size floats).
  // Lanes past c1 in the last group only ever receive zeros.
  void (*at_cols)(const Geno& g, const Mult& m, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1,
                  float* acc);
};

// Floats of a panel-layout accumulator for `columns` columns of a multiplier with leading dimension ld.
inline std::size_t panel_size(const Kernels& k, std::size_t columns, std::size_t ld) {
  return (columns + k.lanes - 1) / k.lanes * ld * k.lanes;
}
// acc(s, c) of a panel-layout accumulator.
inline float panel_at(const Kernels& k, const float* acc, std::size_t ld, std::size_t s, std::size_t c) {
  return acc[((s / k.lanes) * ld + c) * k.lanes + s % k.lanes];
}

const Kernels& kernels();
const Kernels& kernels_base();
const Kernels& kernels_avx2();
const Kernels& kernels_avx512();

}  // namespace veskar::rsvd::panel
