/*
 * Normalises chromosome labels to canonical names and orders them with numeric names first, then
 * by bytes. The ordered list becomes cumulative start offsets, so every kept variant has a place
 * on one genome-wide axis.
 */
#include "stats/bsa/chromosomes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/number_text.hpp"
#include "common/utf8.hpp"

namespace veskar::bsa {

std::optional<std::string> normalise_chromosome(std::string_view field) {
  std::string upper = to_unicode_upper(trim_unicode_space(field));
  std::string_view name = upper;
  if (name.size() >= 3 && name.substr(0, 3) == "CHR") name.remove_prefix(3);
  name = trim_unicode_space(name);
  if (name.empty() || name == "NA" || name == "NAN" || name == "NULL") return std::nullopt;
  if (const auto v = parse_f64(name)) {
    // Truncated towards zero, saturating at the 64-bit range (NaN is 0).
    std::int64_t i = 0;
    // 2^63 is exact as a double, so the bounds are tested before the cast, which would overflow
    // past them. "chr1.7" becomes "1" and "-0.5" becomes "0".
    if (*v >= 9223372036854775808.0) i = std::numeric_limits<std::int64_t>::max();
    else if (*v <= -9223372036854775808.0) i = std::numeric_limits<std::int64_t>::min();
    else if (!std::isnan(*v)) i = static_cast<std::int64_t>(std::trunc(*v));
    return std::to_string(i);
  }
  return std::string(name);
}

int compare_chromosomes(const std::string& a, const std::string& b) {
  const auto va = parse_f64(a), vb = parse_f64(b);
  // When both names are numeric they compare by value, so "9" sorts before "10", which byte order
  // would reverse.
  if (va && vb) return *va < *vb ? -1 : (*vb < *va ? 1 : 0);
  if (va) return -1;
  if (vb) return 1;
  // Two non-numeric names fall back to std::string byte comparison, so "X" precedes "Y" and "MT".
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

ChromosomeAxis lay_out_chromosomes(const std::vector<ChromosomeRows>& chromosomes) {
  ChromosomeAxis axis;
  std::vector<std::size_t>& order = axis.order;
  order.resize(chromosomes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_chromosomes(chromosomes[a].name, chromosomes[b].name) < 0;
  });
  double genome = 0;
  for (std::size_t i : order) genome += chromosomes[i].pos.back();
  // With last positions 1,000,000 and 500,000, the genome is 1,500,000 and the gap 30,000. The
  // second chromosome then starts at 0 + 30,000 + 1,000,000 = 1,030,000.
  const double gap = std::floor(0.02 * genome);
  axis.offsets.assign(order.size(), 0.0);
  for (std::size_t r = 1; r < order.size(); ++r)
    axis.offsets[r] = axis.offsets[r - 1] + (gap + chromosomes[order[r - 1]].pos.back());
  return axis;
}

}  // namespace veskar::bsa
