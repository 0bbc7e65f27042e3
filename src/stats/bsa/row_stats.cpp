/*
 * Computes each kept row's statistics from the two bulks' depths and alternate counts. These are
 * the alternate fractions, their difference and its Euclidean distance, plus a G statistic over
 * the bulk-by-allele 2×2 table.
 */
#include "stats/bsa/row_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace veskar::bsa {

namespace {

double log_term(double o, double e) {
  // Floors both values at 1e-10, so a zero observed or expected count adds almost nothing instead
  // of NaN or infinity.
  o = std::max(o, 1e-10);
  e = std::max(e, 1e-10);
  return o * std::log(o / e);
}

}  // namespace

RowStatistics bsa_row_statistics(std::int64_t dp1, std::int64_t dp2, std::int64_t alt1, std::int64_t alt2) {
  RowStatistics r{};
  r.idx1 = static_cast<double>(alt1) / static_cast<double>(dp1);
  r.idx2 = static_cast<double>(alt2) / static_cast<double>(dp2);
  r.delta = r.idx2 - r.idx1;
  // This equals sqrt(2)·|delta|, so delta 0.3 gives about 0.424.
  r.ed = std::sqrt(r.delta * (r.delta + r.delta));
  // An alternate count above the depth would make the reference count negative, so it is clamped
  // to 0.
  const std::int64_t ref1 = std::max<std::int64_t>(saturate(static_cast<__int128>(dp1) - alt1), 0);
  const std::int64_t ref2 = std::max<std::int64_t>(saturate(static_cast<__int128>(dp2) - alt2), 0);
  const std::int64_t tot1 = add_sat(alt1, ref1);
  const std::int64_t n = add_sat(add_sat(tot1, ref2), alt2);
  if (n <= 0) {
    r.g = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  const double np = static_cast<double>(n) + 1e-10;
  const double rr = static_cast<double>(add_sat(ref1, ref2)), aa = static_cast<double>(add_sat(alt1, alt2));
  const double t1 = static_cast<double>(tot1), t2 = static_cast<double>(add_sat(alt2, ref2));
  // Each expected count is its row total times its column total over n, and G sums o·ln(o/e) over
  // the four cells.
  const double g =
      (((0 + log_term(static_cast<double>(ref1), t1 * rr / np)) + log_term(static_cast<double>(alt1), t1 * aa / np)) +
       log_term(static_cast<double>(ref2), rr * t2 / np)) +
      log_term(static_cast<double>(alt2), aa * t2 / np);
  r.g = 2 * g;
  return r;
}

}  // namespace veskar::bsa
