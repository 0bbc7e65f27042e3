/*
 * Opens a merge input as a site source and hands out its markers one at a time. next_site_bed
 * gives each marker as a packed .bed row, and next_site_packed gives decoded values, or raw .bed
 * bytes for PLINK. A PLINK source reads its .bim once at open to count markers and check the .bed
 * size. It then reopens the .bim and streams it in step with .bed rows read ahead in blocks of
 * about 1 MiB. The cursor and buffer carry state across calls, so open_site_source must come
 * first, then one next_* call per marker.
 */
#include "io/gmerge/site_source.hpp"

#include <algorithm>

#include "common/ascii_case.hpp"
#include "common/bed_codes.hpp"
#include "common/error.hpp"
#include "common/os_error.hpp"
#include "io/gfcore/site_lines.hpp"
#include "io/gfcore/text_input.hpp"
#include "io/gmerge/site_writer.hpp"

namespace veskar::gmerge {

namespace {

// suffix must be lower-case, since only the path side is folded through ascii_lower.
bool ends_with_lower(std::string_view path, std::string_view suffix) noexcept {
  if (path.size() < suffix.size()) return false;
  const std::string_view tail = path.substr(path.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (ascii_lower(tail[i]) != suffix[i]) return false;
  return true;
}

}  // namespace

bool is_vcf_path(std::string_view path) noexcept {
  return ends_with_lower(path, ".vcf") || ends_with_lower(path, ".vcf.gz");
}

// Every .bim line is parsed on the first pass, so a bad line fails at open rather than mid-merge.
PlinkSiteSource open_plink_site_source(const std::string& prefix) {
  PlinkSiteSource s;
  s.prefix = prefix;
  s.sample_ids = gfcore::read_fam_sample_ids(prefix);
  s.bim_path = prefix + ".bim";
  {
    auto reader = gfcore::open_text_input(s.bim_path);
    gfcore::SiteInfo site;
    while (gfcore::read_line_or_fail(*reader, s.bim_path, s.line)) {
      gfcore::parse_bim_line(s.line, s.bim_path, reader->line_number(), s.fields, site);
      ++s.n_snps;
    }
  }
  s.n_samples = s.sample_ids.size();
  s.bytes_per_snp = bed_bytes_per_snp(s.n_samples);
  const std::string bed_path = prefix + ".bed";
  s.bed = gfcore::InputFile(bed_path);
  const std::uint64_t len = s.bed.length();
  // Fewer than 3 bytes cannot hold the magic, so the file is refused before read_exact.
  if (len < 3) runtime_error("BED too small");
  std::uint8_t magic[3];
  s.bed.read_exact(magic, 3);
  gfcore::check_bed_magic(magic);
  // The shared message does not say which file; a merge reads several.
  if (auto m = gfcore::bed_size_mismatch(len, s.n_snps, s.n_samples); !m.empty())
    runtime_error(path_text(bed_path) + ": " + m);
  // The .bim is reopened so streaming starts again at its first line. The .bed is left just past
  // the magic, where the first row begins.
  s.bim = gfcore::open_text_input(s.bim_path);
  return s;
}

// Returns a pointer into s.buffer for the next row, valid until the next call, or nullptr after
// n_snps rows. A .bim that ends early on this second pass is an error.
const std::uint8_t* next_plink_site_bytes(PlinkSiteSource& s, gfcore::SiteInfo& site) {
  if (s.cursor >= s.n_snps) return nullptr;
  if (!gfcore::read_line_or_fail(*s.bim, s.bim_path, s.line))
    runtime_error(path_text(s.bim_path) + ": the file changed while it was read");
  gfcore::parse_bim_line(s.line, s.bim_path, s.bim->line_number(), s.fields, site);
  const std::uint64_t i = s.cursor++;
  // A non-null pointer keeps a caller from taking zero samples for the end of the file.
  if (s.bytes_per_snp == 0) {  // no samples: an empty row, which is not the end
    static const std::uint8_t kEmpty = 0;
    return &kEmpty;
  }
  if (i >= s.buffer_first + s.buffer_count) {
    // Rows per block are 2^20 / bytes_per_snp, at least 1, and never past the last marker: with
    // bytes_per_snp 250, a block is 4194 rows.
    const std::uint64_t block =
        std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / std::max<std::uint64_t>(1, s.bytes_per_snp));
    s.buffer_first = i;
    s.buffer_count = std::min(block, s.n_snps - i);
    s.buffer.resize(s.buffer_count * s.bytes_per_snp);
    try {
      s.bed.read_exact(s.buffer.data(), s.buffer.size());
    } catch (const BoundaryError& e) {
      // A short .bed read becomes a RuntimeError naming the .bed file.
      reword(e, ErrorKind::RuntimeError, path_text(s.prefix + ".bed") + ": " + e.message());
    }
  }
  return s.buffer.data() + (i - s.buffer_first) * s.bytes_per_snp;
}

SiteSource open_site_source(const std::string& path) {
  SiteSource in;
  in.path = path;
  if (is_vcf_path(path)) {
    in.kind = SiteSourceKind::Vcf;
    in.vcf = gfcore::open_naming_the_file(path, [&] { return gfcore::open_vcf(path, gfcore::kNeutralQc); });
    in.sample_ids = in.vcf->sample_ids();
  } else if (ends_with_lower(path, ".hmp") || ends_with_lower(path, ".hmp.gz")) {
    in.kind = SiteSourceKind::HapMap;
    in.hmp = gfcore::open_naming_the_file(path, [&] { return gfcore::open_hmp(path, gfcore::kNeutralQc); });
    in.sample_ids = in.hmp->sample_ids();
  } else {
    // The first member missing in the order the set is read.
    for (const char* member : {".fam", ".bim", ".bed"})
      if (!path_exists(path + member))
        missing_file(ErrorKind::RuntimeError, path + member,
                     "PLINK prefix not found or missing .bed/.bim/.fam: " + path_text(path));
    in.kind = SiteSourceKind::Plink;
    in.plink = open_plink_site_source(path);
    in.sample_ids = in.plink.sample_ids;
  }
  return in;
}

// Fills row.bytes with one packed .bed row for the next marker and returns false at the end.
// row.bytes points into row.storage, so it stays valid only until the next call.
bool next_site_bed(SiteSource& in, gfcore::SiteInfo& site, BedRow& row) {
  switch (in.kind) {
    case SiteSourceKind::Vcf:
      if (!in.vcf->next_row_bed(site, row.storage, row.n_values)) return false;
      break;
    case SiteSourceKind::HapMap: {
      const std::size_t n = in.sample_ids.size();
      row.values.resize(n);
      if (!in.hmp->next_row(site, row.values.data())) return false;
      row.codes.resize(n);
      // HapMap values are turned into .bed codes and packed, so every kind leaves the same layout.
      for (std::size_t j = 0; j < n; ++j) row.codes[j] = dosage_to_code(row.values[j]);
      row.storage.resize(bed_bytes_per_snp(n));
      gfcore::pack_bed_row(gfcore::Int8Chunk::dense(row.codes.data(), 1, n), 0, row.storage.data());
      row.n_values = n;
      break;
    }
    case SiteSourceKind::Plink: {
      const std::uint8_t* bytes = next_plink_site_bytes(in.plink, site);
      if (!bytes) return false;
      // A copy with the padding slots set to 00, whatever the file holds there.
      row.storage.assign(bytes, bytes + in.plink.bytes_per_snp);
      row.n_values = in.plink.n_samples;
      set_bed_padding(row.storage.data(), row.n_values);
      break;
    }
  }
  row.bytes = row.storage.data();
  return true;
}

// Lists every file the source reads: all three members for a PLINK prefix, otherwise the path
// itself.
std::vector<std::string> site_source_files(const SiteSource& in) {
  if (in.kind == SiteSourceKind::Plink) return {in.path + ".bed", in.path + ".bim", in.path + ".fam"};
  return {in.path};
}

// For VCF and HapMap, packed stays null and row.values is filled. For PLINK only row.site and
// packed are set, and packed points into the source buffer until the next call.
bool next_site_packed(SiteSource& in, gfcore::GenotypeRow& row, const std::uint8_t*& packed) {
  packed = nullptr;
  switch (in.kind) {
    case SiteSourceKind::Vcf: return in.vcf->next_row_all_columns(row.site, row.values);
    case SiteSourceKind::HapMap:
      row.values.resize(in.sample_ids.size());
      return in.hmp->next_row(row.site, row.values.data());
    case SiteSourceKind::Plink: packed = next_plink_site_bytes(in.plink, row.site); return packed != nullptr;
  }
  return false;
}

}  // namespace veskar::gmerge
