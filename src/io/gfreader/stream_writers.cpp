/*
 * Writes genotype chunks as VCF, HapMap or PLINK files, checking every field of a call before any
 * of it is written. The text writers share TextStreamWriter, which checks sample IDs, writes the
 * header through a TextOutput and has the format subclass check and format each row.
 * PlinkStreamWriter writes the .fam whole at construction, then appends .bim lines and packed .bed
 * rows, running writes and flushes under one WriteGuard over all three files.
 */
#include "io/gfreader/stream_writers.hpp"

#include <charconv>
#include <cmath>
#include <memory>

#include "common/bed_codes.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "io/gfcore/field_checks.hpp"

namespace veskar::gfreader {

namespace {

// Names a field for error messages; for example, index 3 and "chrom" give "sites[3].chrom".
std::string site_field(std::size_t index, const char* field) { return "sites[" + std::to_string(index) + "]." + field; }

// Throws ValueError if the chunk's columns differ from the writer's sample count or its rows from
// the number of sites.
void check_shape(std::uint64_t n_samples, const gfcore::Int8Chunk& chunk, std::size_t n_sites) {
  if (chunk.cols != n_samples)
    value_error("n_samples mismatch: writer expects " + std::to_string(n_samples) + ", got " +
                std::to_string(chunk.cols));
  if (n_sites != chunk.rows)
    value_error("sites length mismatch: sites=" + std::to_string(n_sites) + ", m_chunk=" + std::to_string(chunk.rows));
}

}  // namespace

std::string format_phenotype(double value) {
  // Zero returns at once as "0", or as "-0" when its sign is set.
  if (value == 0.0) return std::signbit(value) ? "-0" : "0";
  char buf[400];
  // Fixed format without a precision gives the shortest round-trip digits: 2.0 gives "2" and 0.1
  // gives "0.1". 400 bytes hold the longest fixed-format double, which is under 330 characters.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// ---- text writers ----------------------------------------------------------------------

namespace {

// The sample list is checked before the output file is created.
const std::string& checked_text_path(const std::string& path, const std::vector<std::string>& sample_ids) {
  if (sample_ids.empty()) value_error("sample_ids is empty");
  for (std::size_t i = 0; i < sample_ids.size(); ++i)
    gfcore::check_text_field(sample_ids[i], "sample_ids[" + std::to_string(i) + "]");
  // Readers strip white space at the end of the header line: a last ID that is empty or ends
  // in white space would lose its column, or its tail.
  const std::string& last = sample_ids.back();
  if (last.empty() || trim_unicode_space_end(last).size() != last.size())
    value_error("sample_ids[" + std::to_string(sample_ids.size() - 1) +
                "] ends the header line and is empty or ends with white space");
  // Returning the path lets these checks run in the constructor's initialiser list, before
  // TextOutput creates the file.
  return path;
}

}  // namespace

TextStreamWriter::TextStreamWriter(const std::string& path, const std::vector<std::string>& sample_ids,
                                   std::string_view header)
    : out_(std::make_unique<TextOutput>(checked_text_path(path, sample_ids))), n_samples_(sample_ids.size()) {
  // The header goes through the same output as the rows, so it is compressed too when the path
  // ends in ".gz".
  out_->write(header);
}

TextStreamWriter::~TextStreamWriter() {
  if (!out_) return;  // moved from
  try {
    // Failures are swallowed because a destructor must not throw.
    out_->close();
  } catch (...) {
  }
}

void TextStreamWriter::write_chunk(const gfcore::Int8Chunk& chunk, const std::vector<gfcore::SiteInfo>& sites) {
  if (out_->closed()) runtime_error("writer is closed");
  check_shape(n_samples_, chunk, sites.size());
  // Every site is checked before the first line is formatted, so a bad field leaves nothing of
  // this call in the file.
  for (std::size_t i = 0; i < sites.size(); ++i) check_site(sites[i], i);
  for (std::size_t i = 0; i < chunk.rows; ++i) {
    line_.clear();
    format_row(chunk, i, sites[i], line_);
    out_->write(line_);
    ++written_;
  }
}

void TextStreamWriter::flush() {
  if (out_->closed()) runtime_error("writer is closed");
  out_->flush();
}

void TextStreamWriter::close() { out_->close(); }

void TextStreamWriter::discard() noexcept {
  if (out_) out_->discard();
}

VcfStreamWriter::VcfStreamWriter(const std::string& path, const std::vector<std::string>& sample_ids)
    : TextStreamWriter(path, sample_ids, gfcore::vcf_header(sample_ids)) {}

void VcfStreamWriter::check_site(const gfcore::SiteInfo& s, std::size_t i) const {
  // Checks all three site fields against the text rules before the VCF line is built.
  gfcore::check_text_chrom(s.chrom, site_field(i, "chrom"));
  gfcore::check_text_field(s.ref_allele, site_field(i, "ref_allele"));
  gfcore::check_text_field(s.alt_allele, site_field(i, "alt_allele"));
}

void VcfStreamWriter::format_row(const gfcore::Int8Chunk& chunk, std::size_t row, const gfcore::SiteInfo& s,
                                 std::string& line) const {
  gfcore::append_vcf_line(line, s, chunk, row);
}

HmpStreamWriter::HmpStreamWriter(const std::string& path, const std::vector<std::string>& sample_ids)
    : TextStreamWriter(path, sample_ids, gfcore::hmp_header(sample_ids)) {}

void HmpStreamWriter::check_site(const gfcore::SiteInfo& s, std::size_t i) const {
  // For HapMap rows only the chromosome is checked, using the trimmed-chromosome rule.
  gfcore::check_trimmed_text_chrom(s.chrom, site_field(i, "chrom"));
}

void HmpStreamWriter::format_row(const gfcore::Int8Chunk& chunk, std::size_t row, const gfcore::SiteInfo& s,
                                 std::string& line) const {
  gfcore::append_hmp_line(line, s, chunk, row);
}

// ---- PLINK -----------------------------------------------------------------------------

PlinkStreamWriter::PlinkStreamWriter(const std::string& prefix, const std::vector<std::string>& sample_ids,
                                     const std::optional<std::vector<double>>& phenotype) {
  // All checks come before the first file is created, so a refused argument leaves no output.
  if (sample_ids.empty()) value_error("sample_ids is empty");
  if (phenotype && phenotype->size() != sample_ids.size())
    value_error("phenotype length mismatch: phenotype=" + std::to_string(phenotype->size()) +
                ", n_samples=" + std::to_string(sample_ids.size()));
  for (std::size_t i = 0; i < sample_ids.size(); ++i)
    gfcore::check_plink_field(sample_ids[i], "sample_ids[" + std::to_string(i) + "]");
  if (phenotype)
    for (std::size_t i = 0; i < phenotype->size(); ++i)
      if (!std::isfinite((*phenotype)[i])) value_error("phenotype[" + std::to_string(i) + "] is not a finite number");
  n_samples_ = sample_ids.size();
  // The .fam is written whole at once; the three files appear together at the first flush.
  fam_ = std::make_unique<OutputFile>(prefix + ".fam");
  std::string line;
  for (std::size_t i = 0; i < sample_ids.size(); ++i) {
    line.clear();
    ((((line += sample_ids[i]) += '\t') += sample_ids[i]) += "\t0\t0\t1\t") +=
        phenotype ? format_phenotype((*phenotype)[i]) : std::string("-9");
    line += '\n';
    fam_->write(line);
  }
  fam_->close();
  bed_ = std::make_unique<OutputFile>(prefix + ".bed");
  bed_->write(std::string_view(reinterpret_cast<const char*>(kBedMagic), sizeof kBedMagic));
  bim_ = std::make_unique<OutputFile>(prefix + ".bim");
  row_.resize(bed_bytes_per_snp(n_samples_));
}

PlinkStreamWriter::~PlinkStreamWriter() {
  if (!bim_ || guard_.failed() || discarded_) return;  // moved from, or already removed
  try {
    // A flush publishes the three files; errors are swallowed because a destructor must not throw.
    flush();
  } catch (...) {
  }
}

void PlinkStreamWriter::write_chunk(const gfcore::Int8Chunk& chunk, const std::vector<gfcore::SiteInfo>& sites) {
  if (discarded_) runtime_error("writer is closed");
  check_shape(n_samples_, chunk, sites.size());
  // Every site field is checked before the guarded writes, so a refused field writes nothing to
  // the .bim or .bed.
  for (std::size_t i = 0; i < sites.size(); ++i) {
    gfcore::check_plink_field(sites[i].chrom, site_field(i, "chrom"));
    gfcore::check_plink_field(sites[i].ref_allele, site_field(i, "ref_allele"));
    gfcore::check_plink_field(sites[i].alt_allele, site_field(i, "alt_allele"));
  }
  // Under the guard, a failed write removes all three files and makes every later call fail again.
  guarded([&] {
    for (const gfcore::SiteInfo& s : sites) {
      line_.clear();
      // All .bim lines of the chunk go first, then one packed .bed row per chunk row, reusing
      // row_.
      append_bim_line(line_, s);
      bim_->write(line_);
    }
    for (std::size_t i = 0; i < chunk.rows; ++i) {
      gfcore::pack_bed_row(chunk, i, reinterpret_cast<std::uint8_t*>(row_.data()));
      bed_->write(std::string_view(row_.data(), row_.size()));
      ++written_;
    }
  });
}

void PlinkStreamWriter::flush() {
  if (discarded_) runtime_error("writer is closed");
  guarded([&] {
    bed_->flush();
    bim_->flush();
    // The .bed last: a reader that finds it finds the whole set.
    for (OutputFile* f : {fam_.get(), bim_.get(), bed_.get()}) f->publish();
  });
}

void PlinkStreamWriter::discard() noexcept {
  // After close() the output is finished and stays.
  if (closed_) return;
  discarded_ = true;
  for (OutputFile* f : {fam_.get(), bed_.get(), bim_.get()})
    if (f) f->discard();
}

}  // namespace veskar::gfreader
