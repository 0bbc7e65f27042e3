// The shared front of the chunk readers: quality-control options, sample selection and
// marker selection. Option errors are ValueError; selection errors RuntimeError.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "io/gfcore/site_info.hpp"
#include "io/gfcore/snp_qc.hpp"

namespace veskar::gfreader {

// The QC arguments as passed (absent = nullopt).
struct ReaderQcArgs {
  std::optional<std::string> model;
  std::optional<float> het_threshold;
  std::optional<float> maf_threshold;
  std::optional<float> max_missing_rate;
  std::optional<bool> fill_missing;
};

// Defaults: model "add", het_threshold 0.02, maf 0.0, missing rate 1.0, fill true.
// Throws ValueError "model must be one of: add, dom, rec, het" or
// "het_threshold must be within [0, 0.5]".
gfcore::SnpQcParams normalise_reader_qc_options(const ReaderQcArgs& args);

struct SampleSelection {
  std::vector<std::uint64_t> indices;  // positions in the file's sample list
  std::vector<std::string> ids;
  bool all_in_file_order = false;  // every sample, in file order: full rows serve
  std::size_t size() const noexcept { return indices.size(); }
};

// Throws RuntimeError with the selection's message.
SampleSelection select_samples(const std::vector<std::string>& file_ids,
                               const std::optional<std::vector<std::string>>& sample_ids,
                               const std::optional<std::vector<std::uint64_t>>& sample_indices);

struct BimRange {
  std::string chrom;
  std::int32_t start = 0, end = 0;
};
struct SiteKey {
  std::string chrom;
  std::int32_t pos = 0;
};

struct MarkerSelectionArgs {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> snp_range;
  std::optional<std::vector<std::uint64_t>> snp_indices;
  std::optional<BimRange> bim_range;
  std::optional<std::vector<SiteKey>> snp_sites;
};

// No list (all markers in file order), or the ordered marker indices to visit.
// Throws RuntimeError with the selection's message.
std::optional<std::vector<std::uint64_t>> select_markers(const std::vector<gfcore::SiteInfo>& sites,
                                                         const MarkerSelectionArgs& args);

// The selected samples' values of a full row, in selection order.
void gather_sample_values(std::span<const float> full_row, std::span<const std::uint64_t> indices, float* out) noexcept;

}  // namespace veskar::gfreader
