// What the two relationship-matrix kernels (grm.cpp: float64 products; grm_f32.cpp: float32
// products) share, so that both count the same markers with the same values: one marker's
// kind and standardised value z of each 2-bit code over the selected samples, and the fixed
// tiles of the output's lower triangle.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bed_codes.hpp"

namespace veskar::kinship {

enum class Row : std::uint8_t {
  Skipped,  // not counted: no call, or a minor-allele frequency below min_maf
  Zero,     // its calls all alike: counts in the pair counts only
  Varies,   // adds its z z' to the matrix
};

struct RowStats {
  Row kind = Row::Skipped;
  std::size_t missing = 0;  // selected samples without a call
  double z[4] = {};         // z by code (0, missing, 1, 2); set when the row varies
};

// From the code counts of the selected samples: with p the counted allele's frequency among
// the calls, z = (g - 2p) / sqrt(2p(1 - p)) (standardize) or g - 2p; a missing call is 0.
inline RowStats row_stats(std::uint64_t n_sel, const BedCodeCounts& c, bool standardize, double min_maf) {
  RowStats r;
  const std::uint64_t called = n_sel - c.missing;
  if (called == 0) return r;
  const std::uint64_t sum = c.het + 2 * c.hom_alt;
  const double p = static_cast<double>(sum) / (2.0 * static_cast<double>(called));
  if (std::min(p, 1.0 - p) < min_maf) return r;
  r.missing = c.missing;
  const double var = 2.0 * p * (1.0 - p);
  // Calls all alike (one homozygote, or all heterozygous with p = 1/2) make z = 0 everywhere,
  // although 2p(1 - p) need not be 0: such a marker does not vary, as GEMMA counts them.
  if (!(var > 0.0) || c.het == called) {
    r.kind = Row::Zero;
    return r;
  }
  r.kind = Row::Varies;
  const double mean = 2.0 * p;
  const double scale = standardize ? 1.0 / std::sqrt(var) : 1.0;
  r.z[0] = (0.0 - mean) * scale;
  r.z[2] = (1.0 - mean) * scale;
  r.z[3] = (2.0 - mean) * scale;
  return r;
}

// A block of the output: rows [i0, i1), columns [j0, j1).
struct Tile {
  std::size_t i0, i1, j0, j1;
};

// The lower triangle's tiles of size `size` (the diagonal ones included), in a fixed order:
// fixed by the matrix size alone, so that each element is made by the same product whatever
// the number of workers.
inline std::vector<Tile> lower_tiles(std::size_t n, std::size_t size) {
  std::vector<Tile> tiles;
  for (std::size_t i0 = 0; i0 < n; i0 += size)
    for (std::size_t j0 = 0; j0 <= i0; j0 += size)
      tiles.push_back({i0, std::min(n, i0 + size), j0, std::min(n, j0 + size)});
  return tiles;
}

}  // namespace veskar::kinship
