/*
 * Streams the depth table row by row. Each row is dropped at the first filter it fails and counted
 * there; surviving rows get their statistics and join a per-chromosome group keyed by normalised
 * name. Normalisation is cached per distinct raw field. Bulk or chromosome names that would split
 * the tab-separated outputs are rejected with the input's file and line.
 */
#include "stats/bsa/filter.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "common/number_text.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "io/bsaio/depth_table.hpp"
#include "io/gfcore/field_checks.hpp"
#include "stats/bsa/row_stats.hpp"

namespace veskar::bsa {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// These are indices into FunnelCounts, and their order must match kFunnelNames.
enum Counter : std::size_t {
  kInputRows,
  kColumns,
  kMinDp1,
  kMinDp2,
  kMinGq1,
  kMinGq2,
  kTotalMin,
  kTotalMax,
  kDepthDiff,
  kRefFreq,
  kValidChr,
  kValidPos,
  kKept
};

// Both outputs begin each line with the chromosome and head their columns with the bulk names:
// a line break in either would split a row for line-based readers (pandas takes a lone carriage
// return as a line end).
void check_output_text(const std::string& what, const std::string& name, const std::string& path, std::uint64_t line) {
  try {
    gfcore::check_text_field(name, what + " '" + name + "'");
  } catch (const BoundaryError& e) {
    // The boundary error is raised again as RuntimeError, its message prefixed with the input path
    // and line.
    reword(e, ErrorKind::RuntimeError, path_text(path) + ":" + std::to_string(line) + ": " + e.message());
  }
}

}  // namespace

FilteredTable filter_table(const BsaSettings& s) {
  bsaio::DepthTableReader reader(s.input_path);
  const bsaio::DepthColumns c = reader.columns(s.bulk1, s.bulk2);
  const std::size_t last = c.last();
  check_output_text("bulk1", s.bulk1, s.input_path, 1);
  check_output_text("bulk2", s.bulk2, s.input_path, 1);

  FilteredTable t;
  auto& f = t.funnel;
  // Maps a normalised name to its index in t.chromosomes, so raw fields such as chr1 and 1.0 fill
  // a single group.
  std::unordered_map<std::string, std::size_t> group_of;
  // Chromosome fields repeat row after row: normalise each distinct text once.
  std::unordered_map<std::string, std::optional<std::string>> names;
  std::string last_chrom_field;
  // Points into names. References to unordered_map elements survive rehashing, so the pointer
  // stays valid as new fields are inserted.
  const std::optional<std::string>* last_name = nullptr;
  std::vector<std::string_view> fields;
  const double fa = s.ref_allele_freq;
  while (reader.next_row(fields, last + 1)) {
    ++f[kInputRows];
    // Rows too short to hold the highest needed column are counted here.
    if (fields.size() <= last) {
      ++f[kColumns];
      continue;
    }
    const std::int64_t dp1 = bsaio::parse_count(fields[c.dp1]), dp2 = bsaio::parse_count(fields[c.dp2]);
    const std::int64_t gq1 = bsaio::parse_count(fields[c.gq1]), gq2 = bsaio::parse_count(fields[c.gq2]);
    const std::int64_t total = add_sat(dp1, dp2);
    const std::int64_t diff = saturate(static_cast<__int128>(dp1) - dp2);
    // Negating the minimum would overflow, so it maps to the maximum instead; depths 0 and 5 give
    // diff -5 and abs_diff 5.
    const std::int64_t abs_diff = diff == kI64Min ? kI64Max : (diff < 0 ? -diff : diff);
    // The tests run in funnel order, and each rejected row increments only the counter of its
    // first failing filter.
    if (dp1 < s.min_dp) {
      ++f[kMinDp1];
      continue;
    }
    if (dp2 < s.min_dp) {
      ++f[kMinDp2];
      continue;
    }
    if (gq1 < s.min_gq) {
      ++f[kMinGq1];
      continue;
    }
    if (gq2 < s.min_gq) {
      ++f[kMinGq2];
      continue;
    }
    if (total < s.total_dp_min) {
      ++f[kTotalMin];
      continue;
    }
    if (total > s.total_dp_max) {
      ++f[kTotalMax];
      continue;
    }
    if (abs_diff > s.depth_difference) {
      ++f[kDepthDiff];
      continue;
    }
    const std::int64_t alt1 = bsaio::alt_count(fields[c.ad1]), alt2 = bsaio::alt_count(fields[c.ad2]);
    if (dp1 < 1 || dp2 < 1) continue;
    const double idx1 = static_cast<double>(alt1) / static_cast<double>(dp1);
    const double idx2 = static_cast<double>(alt2) / static_cast<double>(dp2);
    // Drops rows where both bulks sit near the same extreme. With fa 0.3, indices 0.1 and 0.2 are
    // dropped, while 0.1 and 0.8 are kept.
    if ((idx1 < fa && idx2 < fa) || (idx1 > 1 - fa && idx2 > 1 - fa)) {
      ++f[kRefFreq];
      continue;
    }
    const std::string_view chrom = fields[c.chrom];
    // Consecutive rows usually repeat the same field, so the map lookup runs only when the field
    // text changes.
    if (!last_name || chrom != last_chrom_field) {
      last_chrom_field.assign(chrom);
      auto it = names.find(last_chrom_field);
      if (it == names.end()) it = names.emplace(last_chrom_field, normalise_chromosome(chrom)).first;
      last_name = &it->second;
    }
    if (!*last_name) {
      ++f[kValidChr];
      continue;
    }
    const auto position = parse_f64(trim_unicode_space(fields[c.pos]));
    if (!position || !std::isfinite(*position)) {
      ++f[kValidPos];
      continue;
    }
    const RowStatistics r = bsa_row_statistics(dp1, dp2, alt1, alt2);
    // A name's first kept row creates its group, and that row's line is the one reported if the
    // name holds a TAB or line break.
    auto [git, fresh] = group_of.emplace(**last_name, t.chromosomes.size());
    if (fresh) {
      check_output_text("chromosome", **last_name, s.input_path, reader.line_number());
      t.chromosomes.push_back(ChromosomeRows{**last_name, {}, {}, {}, {}, {}, {}});
    }
    ChromosomeRows& grp = t.chromosomes[git->second];
    grp.pos.push_back(*position);
    grp.idx1.push_back(r.idx1);
    grp.idx2.push_back(r.idx2);
    grp.delta.push_back(r.delta);
    grp.ed.push_back(r.ed);
    grp.g.push_back(r.g);
    ++f[kKept];
  }
  return t;
}

}  // namespace veskar::bsa
