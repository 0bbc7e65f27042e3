/*
 * Opens one merge input by its path's ending and reads it marker by marker. A path ending in .vcf
 * or .vcf.gz opens as VCF, .hmp or .hmp.gz as HapMap, and any other path as a PLINK prefix. After
 * open_merge_input, each next_merge_site call fills a GenotypeRow with the site and one value per
 * sample, and returns false at the end.
 */
#include "io/gmerge/merge_input.hpp"

#include <sys/stat.h>

#include "common/error.hpp"
#include "io/gfcore/bed_codes.hpp"
#include "io/gfcore/os_error.hpp"

namespace veskar::io {

namespace {

// suffix must already be lower-case, because only the path's ASCII capitals are folded: "X.VCF.GZ"
// matches ".vcf.gz".
bool ends_with_lower(std::string_view path, std::string_view suffix) noexcept {
  if (path.size() < suffix.size()) return false;
  const std::string_view tail = path.substr(path.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Any stat failure counts as absent, not only a missing file.
bool file_exists(const std::string& path) noexcept {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool is_vcf_path(std::string_view path) noexcept {
  return ends_with_lower(path, ".vcf") || ends_with_lower(path, ".vcf.gz");
}

BedSource open_plink_site_source(const std::string& prefix) {
  try {
    return open_bed(prefix, false, false, 0.0f, 1.0f, 0.02f);
  } catch (const BoundaryError& e) {
    // The shared size check does not say which file; a merge reads several.
    if (e.message().starts_with("BED size mismatch")) runtime_error(path_text(prefix + ".bed") + ": " + e.message());
    throw;
  }
}

MergeInput open_merge_input(const std::string& path) {
  MergeInput in;
  in.path = path;
  if (is_vcf_path(path)) {
    in.kind = MergeInputKind::Vcf;
    in.vcf = open_vcf(path, false, false, 0.0f, 1.0f, 0.02f);
    in.sample_ids = in.vcf->sample_ids();
  } else if (ends_with_lower(path, ".hmp") || ends_with_lower(path, ".hmp.gz")) {
    in.kind = MergeInputKind::HapMap;
    in.hmp = open_hmp(path, false, false, 0.0f, 1.0f, 0.02f);
    in.sample_ids = in.hmp->sample_ids();
  } else {
    // All three members are checked before anything opens, so a missing one is reported by naming
    // the prefix.
    if (!file_exists(path + ".bed") || !file_exists(path + ".bim") || !file_exists(path + ".fam"))
      runtime_error("PLINK prefix not found or missing .bed/.bim/.fam: " + path_text(path));
    in.kind = MergeInputKind::Plink;
    in.bed = open_plink_site_source(path);
    in.sample_ids = in.bed.sample_ids;
  }
  return in;
}

bool next_merge_site(MergeInput& in, GenotypeRow& row) {
  switch (in.kind) {
    case MergeInputKind::Vcf:
      return in.vcf->next_row_all_columns(row.site, row.values);
    case MergeInputKind::HapMap:
      // next_row writes through a raw pointer, so the row is sized to the sample count first.
      row.values.resize(in.sample_ids.size());
      return in.hmp->next_row(row.site, row.values.data());
    case MergeInputKind::Plink: {
      std::uint64_t i = 0;
      // The .bed length was checked against the .bim at open: every marker is in the map.
      const std::uint8_t* bytes = next_bed_row_bytes(in.bed, i);
      if (!bytes) return false;
      row.values.resize(in.bed.n_samples);
      decode_bed_row(bytes, in.bed.n_samples, row.values.data());
      row.site = in.bed.sites[i];
      return true;
    }
  }
  return false;
}

}  // namespace veskar::io
