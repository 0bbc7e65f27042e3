// The statistics of one kept variant, and the 64-bit count arithmetic they and the depth
// filters share.
#pragma once

#include <cstdint>
#include <limits>

namespace veskar::bsa {

// A wide value clamped to the 64-bit range.
inline std::int64_t saturate(__int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}
// a + b, stopping at the ends of the 64-bit range instead of wrapping.
inline std::int64_t add_sat(std::int64_t a, std::int64_t b) { return saturate(static_cast<__int128>(a) + b); }

// SNP index per bulk (alt / depth), delta (bulk 2 minus bulk 1), ED = sqrt(2)|delta| and the G
// statistic of the 2 x 2 allele table (reference and alternative counts of the two bulks; NaN
// when the table is empty).
struct RowStatistics {
  double idx1, idx2, delta, ed, g;
};
// For a kept variant: dp1, dp2 >= 1.
RowStatistics bsa_row_statistics(std::int64_t dp1, std::int64_t dp2, std::int64_t alt1, std::int64_t alt2);

}  // namespace veskar::bsa
