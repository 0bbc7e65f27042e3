// Bulk-segregant analysis preprocessing: a tab-separated table of two bulks' read depths
// becomes a raw statistics file (one line per kept variant) and a window-smoothed one, with a
// funnel counting what each filter removed.
//
// The pipeline runs its stages in turn: the table read and filtered (filter.hpp, reading in
// io/bsaio/depth_table.hpp), the statistics of each kept row (row_stats.hpp), the chromosomes
// ordered and laid on one axis (chromosomes.hpp), the windows (smooth.hpp), the two files
// (write.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/call_context.hpp"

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

// The whole run. Checks, in order: window_mb and step_mb positive ("window_mb and step_mb
// must be positive", RuntimeError), then finite (ValueError); the table's reading and filters;
// the window steps against the kept positions (ValueError); then the outputs. Messages are
// RuntimeError unless said otherwise; read failures and a kept chromosome name that holds a
// TAB or line break (it would split its output rows) name the input's file and line. Nothing
// is left under the output names unless the run succeeds. The smoothing shares the chromosomes
// out among pool's workers.
BsaResult bsa_pipeline(const BsaSettings& settings, const Pool& pool);

}  // namespace veskar::bsa
