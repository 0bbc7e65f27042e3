// Bulk-segregant analysis preprocessing: a tab-separated table of two bulks' read depths
// becomes a raw statistics file (one line per kept variant) and a window-smoothed one, with a
// funnel counting what each filter removed.
//
// Input: the depth table (io/bsaio/depth_table.hpp). Rows run through the depth filters,
// the SNP-index filter and the chromosome and position checks in a fixed order; a kept row
// gives SNP index per bulk (alt / depth), delta (bulk 2 minus bulk 1), ED = sqrt(2)|delta| and
// the G statistic of its 2 x 2 allele table. Chromosomes are ordered numerically first, then
// by bytes, and laid end to end on one axis with gaps of 2% of the genome. Outputs are written
// under temporary names and renamed into place only when both are complete.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veskar::bsa {

struct BsaSettings {
  std::string input_path, bulk1, bulk2, out_prefix;
  std::int64_t min_dp = 0, min_gq = 0, total_dp_min = 0, total_dp_max = 0, depth_difference = 0;
  double ref_allele_freq = 0, window_mb = 0, step_mb = 0;
  std::int32_t ed_power = 4;
};

// input_rows, then the eleven filters in the order they are applied, then kept_rows.
inline constexpr std::array<const char*, 13> kFunnelNames = {
    "input_rows",   "columns_available", "min_dp_bulk1", "min_dp_bulk2",     "min_gq_bulk1",
    "min_gq_bulk2", "total_dp_min",      "total_dp_max", "depth_difference", "ref_allele_freq",
    "valid_chr",    "valid_pos",         "kept_rows"};
using FunnelCounts = std::array<std::uint64_t, 13>;

struct BsaResult {
  std::string raw_path, smooth_path;
  FunnelCounts funnel{};
};

// The whole run. Messages are RuntimeError; read failures and a kept chromosome name that
// holds a TAB or line break (it would split its output rows) name the input's file and line.
// Non-finite or non-advancing window settings and absurd numbers of window positions are
// ValueError. Nothing is left under the output names unless the run succeeds.
BsaResult bsa_pipeline(const BsaSettings& settings);

// Row statistics of a kept variant (dp1, dp2 >= 1): idx1, idx2, delta, ED, G.
struct RowStatistics {
  double idx1, idx2, delta, ed, g;
};
RowStatistics bsa_row_statistics(std::int64_t dp1, std::int64_t dp2, std::int64_t alt1, std::int64_t alt2);

// Trimmed, upper-cased (full Unicode), a leading "CHR" dropped, trimmed again; nothing for an
// empty name, NA, NAN or NULL; a number becomes its value truncated to a 64-bit integer
// (chr01, Chr1 and 1.0 are all "1").
std::optional<std::string> normalise_chromosome(std::string_view field);
// Numeric names first, by value; then byte order (a proper prefix first). Returns <0, 0, >0.
int compare_chromosomes(const std::string& a, const std::string& b);

// One window-smoothed chromosome, for the smoothing stage and its tests.
struct WindowParameters {
  double window = 0, half = 0, step = 0;
  std::uint64_t min_snps = 5;
  std::int32_t ed_power = 4;
};
WindowParameters window_parameters(double window_mb, double step_mb, std::int32_t ed_power);
// Lines (without line end) of one chromosome: name, off + c, c, the window means of idx1,
// idx2, delta and ED^ed_power (infinite only for a window that holds an infinite term), and
// the tricube-weighted mean of G.
std::vector<std::string> smooth_chromosome(const std::string& name, const std::vector<double>& pos,
                                           const std::vector<double>& idx1, const std::vector<double>& idx2,
                                           const std::vector<double>& delta, const std::vector<double>& ed,
                                           const std::vector<double>& g, double offset, const WindowParameters& w);

}  // namespace veskar::bsa
