/*
 * Turns the readers' optional arguments into checked values. QC options get their defaults and
 * range checks. A sample selection becomes file positions plus IDs, and a marker selection becomes
 * an ordered index list, or none for every marker. select_samples and select_markers check against
 * the file's own sample and site lists, so they run after the file is opened; gather_sample_values
 * relies on the indices they produce being in range.
 */
#include "io/gfreader/reader_options.hpp"

#include <unordered_map>
#include <unordered_set>

#include "common/error.hpp"
#include "common/genetic_model.hpp"

namespace veskar::gfreader {

gfcore::SnpQcParams normalise_reader_qc_options(const ReaderQcArgs& args) {
  // An absent model reads as "add"; an unknown word throws ValueError with the list of choices.
  const std::optional<GeneticModel> model = genetic_model_from_word(args.model.value_or("add"));
  if (!model) value_error(std::string(kGeneticModelChoices));
  const float het = args.het_threshold.value_or(0.02f);
  // The test is a negated range check, so NaN, which fails both comparisons, is refused too.
  if (!(het >= 0.0f && het <= 0.5f)) value_error("het_threshold must be within [0, 0.5]");
  gfcore::SnpQcParams qc;
  qc.fill_missing = args.fill_missing.value_or(true);
  // Every model except "add" turns on the heterozygosity filter, which uses het_threshold.
  qc.het_filter = *model != GeneticModel::Add;
  qc.maf_threshold = args.maf_threshold.value_or(0.0f);
  qc.max_missing_rate = args.max_missing_rate.value_or(1.0f);
  qc.het_threshold = het;
  return qc;
}

SampleSelection select_samples(const std::vector<std::string>& file_ids,
                               const std::optional<std::vector<std::string>>& sample_ids,
                               const std::optional<std::vector<std::uint64_t>>& sample_indices) {
  if (sample_ids && sample_indices) runtime_error("Provide only one of sample_ids or sample_indices");
  SampleSelection sel;
  const std::size_t n = file_ids.size();
  // With neither argument, every sample is taken in file order, so readers can use full rows
  // without gathering.
  if (!sample_ids && !sample_indices) {
    sel.indices.resize(n);
    for (std::size_t i = 0; i < n; ++i) sel.indices[i] = i;
    sel.ids = file_ids;
    sel.all_in_file_order = true;
    return sel;
  }
  if (sample_indices) {
    if (sample_indices->empty()) runtime_error("sample_indices is empty");
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(sample_indices->size());
    for (const std::uint64_t i : *sample_indices) {
      // Indices keep the caller's order. For example, [2, 0] with three file samples gives the IDs
      // at positions 2 then 0, and all_in_file_order is false.
      if (i >= n) runtime_error("sample index out of range: " + std::to_string(i));
      if (!seen.insert(i).second) runtime_error("duplicate sample index: " + std::to_string(i));
      sel.indices.push_back(i);
      sel.ids.push_back(file_ids[i]);
    }
  } else {
    if (sample_ids->empty()) runtime_error("sample_ids is empty");
    std::unordered_map<std::string_view, std::uint64_t> pos;
    pos.reserve(n);
    for (std::size_t i = 0; i < n; ++i) pos[file_ids[i]] = i;  // a repeated ID keeps its last position
    std::unordered_set<std::uint64_t> seen;
    for (const std::string& id : *sample_ids) {
      auto it = pos.find(id);
      if (it == pos.end()) runtime_error("sample id not found: " + id);
      if (!seen.insert(it->second).second) runtime_error("duplicate sample id: " + id);
      sel.indices.push_back(it->second);
    }
    // ids are the requested strings in request order, matching indices one for one.
    sel.ids = *sample_ids;
  }
  sel.all_in_file_order = sel.indices.size() == n;
  // For three samples, [0, 1, 2] counts as file order; [0, 1] and [1, 0, 2] do not.
  for (std::size_t i = 0; sel.all_in_file_order && i < n; ++i) sel.all_in_file_order = sel.indices[i] == i;
  return sel;
}

namespace {

struct SiteKeyHash {
  std::size_t operator()(const std::pair<std::string_view, std::int32_t>& k) const noexcept {
    return std::hash<std::string_view>{}(k.first) * 1000003u ^ std::hash<std::int32_t>{}(k.second);
  }
};

}  // namespace

std::optional<std::vector<std::uint64_t>> select_markers(const std::vector<gfcore::SiteInfo>& sites,
                                                         const MarkerSelectionArgs& a) {
  // Counts how many selection forms were given; none means every marker and returns nullopt rather
  // than a list.
  const int given = (a.snp_range ? 1 : 0) + (a.snp_indices ? 1 : 0) + (a.bim_range ? 1 : 0) + (a.snp_sites ? 1 : 0);
  if (given > 1) runtime_error("Provide only one of snp_range, snp_indices, bim_range, or snp_sites");
  if (given == 0) return std::nullopt;
  const std::uint64_t n = sites.size();
  std::vector<std::uint64_t> list;
  if (a.snp_range) {
    const auto [start, end] = *a.snp_range;
    // The range is half-open and must not be empty. With 10 markers, (2, 5) gives 2, 3, 4, while
    // (5, 5) and (8, 11) throw.
    if (!(start < end && end <= n))
      runtime_error("invalid snp_range: (" + std::to_string(start) + ", " + std::to_string(end) + ")");
    list.reserve(end - start);
    for (std::uint64_t i = start; i < end; ++i) list.push_back(i);
  } else if (a.snp_indices) {
    if (a.snp_indices->empty()) runtime_error("snp_indices is empty");
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(a.snp_indices->size());
    for (const std::uint64_t i : *a.snp_indices) {
      if (i >= n) runtime_error("snp index out of range: " + std::to_string(i));
      if (!seen.insert(i).second) runtime_error("duplicate snp index: " + std::to_string(i));
    }
    list = *a.snp_indices;
  } else if (a.bim_range) {
    const BimRange& r = *a.bim_range;
    // Both ends are inclusive and chrom must match exactly; if no marker matches, the result is an
    // empty list, not nullopt.
    if (r.end < r.start) runtime_error("bim_range start > end");
    for (std::uint64_t i = 0; i < n; ++i)
      if (sites[i].chrom == r.chrom && sites[i].pos >= r.start && sites[i].pos <= r.end) list.push_back(i);
  } else {
    if (a.snp_sites->empty()) runtime_error("snp_sites is empty");
    std::unordered_map<std::pair<std::string_view, std::int32_t>, std::vector<std::uint64_t>, SiteKeyHash> index;
    index.reserve(n);
    // A (chrom, pos) shared by several markers maps to all of them, in file order.
    for (std::uint64_t i = 0; i < n; ++i) index[{sites[i].chrom, sites[i].pos}].push_back(i);
    for (const SiteKey& k : *a.snp_sites) {
      auto it = index.find({k.chrom, k.pos});
      if (it == index.end()) runtime_error("snp site not found: (" + k.chrom + ", " + std::to_string(k.pos) + ")");
      // Each key adds every marker at its site, and keys are visited in the caller's order.
      list.insert(list.end(), it->second.begin(), it->second.end());
    }
  }
  return list;
}

void gather_sample_values(std::span<const float> full_row, std::span<const std::uint64_t> indices,
                          float* out) noexcept {
  // There are no bounds checks here: every index must be below full_row.size(), as select_samples
  // ensures, and out must hold indices.size() floats.
  for (std::size_t k = 0; k < indices.size(); ++k) out[k] = full_row[indices[k]];
}

}  // namespace veskar::gfreader
