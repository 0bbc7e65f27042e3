/*
 * Turns a genotype path into a row stream and runs whole passes over it. GenotypeSource::open
 * picks the reader by path rules, next yields raw rows in file order, prepare_stream_row
 * sanitises, filters and quality-controls each row, and for_each_kept_row ties these together,
 * numbering the kept rows from zero. Every reader is opened with neutral quality control, so
 * prepare_stream_row alone decides which rows stay. Each pass opens a fresh source with the same
 * config, so repeated passes see the same kept rows in the same order.
 */
#include "stats/rsvd/stream_source.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "common/ascii_case.hpp"
#include "common/bed_codes.hpp"
#include "common/error.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "io/gfcore/hapmap.hpp"
#include "io/gfcore/site_info.hpp"
#include "io/gfcore/snp_qc.hpp"
#include "io/gfcore/vcf.hpp"

namespace veskar::rsvd {

namespace {

// Trims Unicode white space before the single-letter test, so " a " passes while "AC", "N" or an
// empty allele fails.
bool acgt(std::string_view allele) {
  const std::string_view t = trim_unicode_space(allele);
  return t.size() == 1 && gfcore::is_acgt(ascii_upper(t[0]));
}

// A non-zero mmap_window_mb maps the .bed in windows of that many megabytes instead of whole. A
// BedSizeError is reworded as a RuntimeError that names the .bed path.
gfcore::BedSource open_plink(const std::string& prefix, std::uint64_t mmap_window_mb) {
  try {
    // The passes run their own quality control on every row: the source's stays neutral.
    return mmap_window_mb > 0 ? gfcore::open_bed_windowed(prefix, mmap_window_mb, gfcore::kNeutralQc)
                              : gfcore::open_bed(prefix, gfcore::kNeutralQc);
  } catch (const gfcore::BedSizeError& e) {
    // The shared message does not say which file is damaged.
    reword(e, ErrorKind::RuntimeError, path_text(prefix + ".bed") + ": " + e.message());
  }
}

}  // namespace

namespace {

// The PLINK prefix a path names: itself, or itself without a .bed/.bim/.fam extension.
std::string plink_prefix_of(const std::string& path) {
  std::string prefix = path;
  const std::size_t slash = path.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  // Example: "data/geno.BED" gives "data/geno". "data/.bed" is kept whole because its dot is the
  // name's first byte, and "run.v2/geno" is kept whole because its last dot lies in a directory.
  const std::size_t dot = path.rfind('.');
  // An extension exists after a '.' that is inside the last component and not its first byte.
  if (dot != std::string::npos && dot > name) {
    const std::string_view ext = std::string_view(path).substr(dot + 1);
    // An extension that is not valid UTF-8 is never stripped, so the path stays its own prefix.
    if (is_valid_utf8(ext)) {
      const std::string lower = to_ascii_lower(ext);
      if (lower == "bed" || lower == "bim" || lower == "fam") prefix = path.substr(0, dot);
    }
  }
  return prefix;
}

}  // namespace

std::optional<std::string> detect_plink_prefix(const std::string& path) {
  // The three members are checked under the derived prefix. So "x.vcf" is tested as x.vcf.bed,
  // x.vcf.bim and x.vcf.fam, and it is a PLINK set only if all three exist.
  const std::string prefix = plink_prefix_of(path);
  for (const char* suffix : {".bed", ".bim", ".fam"})
    if (!path_exists(prefix + suffix)) return std::nullopt;
  return prefix;
}

bool is_biallelic_snp(std::string_view ref_allele, std::string_view alt_allele) {
  return acgt(ref_allele) && acgt(alt_allele);
}

GenotypeSource GenotypeSource::open(const StreamConfig& config) {
  GenotypeSource s;
  const std::string& path = config.genotype_path;
  s.path_ = path;
  // PLINK detection comes before the suffix rules. path_ then becomes the .bed path, so later row
  // errors name the file actually read.
  if (const auto prefix = detect_plink_prefix(path)) {
    s.kind_ = Kind::Bed;
    s.bed_ = open_plink(*prefix, config.mmap_window_mb);
    s.path_ = *prefix + ".bed";
    return s;
  }
  const std::string lower = to_ascii_lower(path);
  // Suffixes are matched on the lower-cased path, so "G.VCF.GZ" opens as VCF.
  if (lower.ends_with(".vcf") || lower.ends_with(".vcf.gz")) {
    s.kind_ = Kind::Vcf;
    s.text_ = gfcore::open_vcf(path, gfcore::kNeutralQc);
  } else if (lower.ends_with(".hmp") || lower.ends_with(".hmp.gz")) {
    s.kind_ = Kind::Hmp;
    s.text_ = gfcore::open_hmp(path, gfcore::kNeutralQc);
  } else {
    s.kind_ = Kind::Txt;
    try {
      s.txt_ = gfcore::open_txt(path, config.delimiter);
    } catch (const BoundaryError& e) {
      // No matrix at a path where part of a PLINK set lies: the set's first missing member is
      // the file the caller lacks.
      if (e.missing_path() != path) throw;
      // Example: path "x" with x.bed and x.bim present but neither x nor x.fam. The matrix open
      // fails on "x" itself, and the error is raised again as a missing x.fam, the first absent
      // member in .fam, .bim, .bed order.
      const std::string prefix = plink_prefix_of(path);
      const char* members[] = {".fam", ".bim", ".bed"};
      // When no member exists, the original error about the path stands.
      if (std::none_of(std::begin(members), std::end(members), [&](const char* m) { return path_exists(prefix + m); }))
        throw;
      for (const char* m : members)
        if (!path_exists(prefix + m)) missing_file(e.kind(), prefix + m, e.message());
      throw;
    }
  }
  return s;
}

std::size_t GenotypeSource::sample_count() const {
  switch (kind_) {
    case Kind::Bed: return static_cast<std::size_t>(bed_.n_samples);
    case Kind::Vcf:
    case Kind::Hmp: return text_->sample_ids().size();
    case Kind::Txt: return static_cast<std::size_t>(txt_.n_samples);
  }
  return 0;
}

bool GenotypeSource::next(gfcore::GenotypeRow& row) {
  switch (kind_) {
    case Kind::Bed: {
      if (bed_.cursor >= bed_.n_snps) return false;
      std::uint64_t i = 0;
      // i receives the index of the marker just read. That index selects its site record below and
      // names the marker if its bytes cannot be had.
      const std::uint8_t* bytes = gfcore::next_bed_row_bytes(bed_, i);
      if (!bytes) runtime_error(path_text(path_) + ": marker " + std::to_string(i) + " lies outside the file");
      row.values.resize(static_cast<std::size_t>(bed_.n_samples));
      decode_bed_row(bytes, row.values.size(), row.values.data());
      row.site = bed_.sites[i];
      return true;
    }
    case Kind::Vcf: return static_cast<gfcore::VcfSource&>(*text_).next_row_all_columns(row.site, row.values);
    // The HapMap reader writes into a buffer sized to the sample list beforehand, so each row
    // holds one value per sample.
    case Kind::Hmp: row.values.resize(text_->sample_ids().size()); return text_->next_row(row.site, row.values.data());
    case Kind::Txt: {
      if (txt_.cursor >= txt_.n_rows) return false;
      // Straight into the row's buffer, reused from row to row.
      row.values.resize(static_cast<std::size_t>(txt_.n_samples));
      gfcore::read_txt_rows(txt_, txt_.cursor, 1, row.values.data());
      row.site = txt_.sites[static_cast<std::size_t>(txt_.cursor)];
      ++txt_.cursor;
      return true;
    }
  }
  return false;
}

bool prepare_stream_row(gfcore::GenotypeRow& row, const StreamConfig& config) {
  // NaN fails both comparisons, so it becomes missing like negatives, 3.0 and infinities; 2.9 is
  // kept as is. This runs before the SNP test and quality control, so they see only in-range
  // values or missing ones.
  for (float& v : row.values)
    if (!(v >= 0.0f && v < 3.0f)) v = gfcore::kMissingValue;
  // The allele test runs before quality control, so rejected non-SNP rows skip it.
  if (config.snps_only && !is_biallelic_snp(row.site.ref_allele, row.site.alt_allele)) return false;
  const gfcore::SnpQcParams qc{true, false, config.maf, config.missing_rate, 0.02f};
  return gfcore::apply_snp_qc(row.values, row.site.ref_allele, row.site.alt_allele, qc);
}

float row_allele_frequency(std::span<const float> values) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const float v : values) {
    // !(v >= 0) skips negatives and NaN, and isfinite skips +infinity. Example: {0, 1, 2, -9} sums
    // 3 over 3 values, giving 3 / 6 = 0.5.
    if (!(v >= 0.0f) || !std::isfinite(v)) continue;
    sum += static_cast<double>(v);
    ++count;
  }
  return count == 0 ? 0.0f : static_cast<float>(sum / (2.0 * static_cast<double>(count)));
}

PassCounts for_each_kept_row(const StreamConfig& config,
                             const std::function<void(std::size_t, std::span<const float>)>& visit) {
  GenotypeSource source = GenotypeSource::open(config);
  PassCounts counts;
  counts.samples = source.sample_count();
  // An input without samples fails before any row is read.
  if (counts.samples == 0) runtime_error("no samples found in genotype input");
  gfcore::GenotypeRow row;
  while (source.next(row)) {
    if (row.values.size() != counts.samples)
      runtime_error("inconsistent sample count while streaming: expected " + std::to_string(counts.samples) + ", got " +
                    std::to_string(row.values.size()));
    if (!prepare_stream_row(row, config)) continue;
    // The post-increment hands 0, 1, 2, ... to kept rows only. Dropped rows leave no gaps, so a
    // kept-row index matches across passes.
    visit(counts.kept_rows++, row.values);
  }
  return counts;
}

}  // namespace veskar::rsvd
