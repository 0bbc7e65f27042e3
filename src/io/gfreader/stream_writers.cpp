#include "io/gfreader/stream_writers.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "common/bed_codes.hpp"
#include "common/error.hpp"
#include "io/gfcore/text_input.hpp"

namespace veskar::io {

namespace {

bool has_tab_or_break(std::string_view s) noexcept { return s.find_first_of("\t\n\r") != std::string_view::npos; }

bool has_space(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (unicode_space_at(s, i) != 0) return true;
  return false;
}

std::string site_field(std::size_t index, const char* field) { return "sites[" + std::to_string(index) + "]." + field; }

void check_shape(std::uint64_t n_samples, const Int8Chunk& chunk, std::size_t n_sites) {
  if (chunk.cols != n_samples)
    value_error("n_samples mismatch: writer expects " + std::to_string(n_samples) + ", got " +
                std::to_string(chunk.cols));
  if (n_sites != chunk.rows)
    value_error("sites length mismatch: sites=" + std::to_string(n_sites) + ", m_chunk=" + std::to_string(chunk.rows));
}

void append_int(std::string& s, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

void append_marker_name(std::string& s, const SiteInfo& site) {
  s += site.chrom;
  s += '_';
  append_int(s, site.pos);
}

char hmp_letter(const std::string& allele) noexcept {
  if (allele.empty()) return 'N';
  const char c = ascii_upper(allele[0]);
  return is_acgt(c) ? c : 'N';
}

// One fixed-width cell per sample (value 0, 1, 2, or anything else for missing), then "\n".
template <std::size_t W>
void append_calls(std::string& line, const Int8Chunk& chunk, std::size_t row, const char (&cells)[4][W]) {
  const std::size_t at = line.size();
  line.resize(at + W * chunk.cols);
  char* out = line.data() + at;
  for (std::size_t j = 0; j < chunk.cols; ++j, out += W) {
    const std::int8_t v = chunk.at(row, j);
    std::memcpy(out, cells[(v >= 0 && v <= 2) ? v : 3], W);
  }
  line += '\n';
}

std::string header_line(std::string h, const std::vector<std::string>& sample_ids) {
  for (const auto& id : sample_ids) (h += '\t') += id;
  h += '\n';
  return h;
}

}  // namespace

void check_text_field(std::string_view value, const std::string& what) {
  if (has_tab_or_break(value)) value_error(what + " contains a TAB or line break");
}

void check_plink_field(std::string_view value, const std::string& what) {
  if (value.empty() || has_space(value)) value_error(what + " is empty or contains white space");
}

void check_text_chrom(std::string_view chrom, const std::string& what) {
  check_text_field(chrom, what);
  if (!chrom.empty() && chrom[0] == '#') value_error(what + " begins with '#'");
}

void check_trimmed_text_chrom(std::string_view chrom, const std::string& what) {
  check_text_chrom(chrom, what);
  // The line begins with the chromosome: its first byte after white space is the reader's.
  const std::string_view t = trim_unicode_space(chrom);
  if (!t.empty() && t[0] == '#') value_error(what + " begins with '#' after white space");
}

std::string vcf_header(const std::vector<std::string>& sample_ids, std::string_view extra_meta) {
  std::string h = "##fileformat=VCFv4.2\n";
  h += extra_meta;
  h += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  return header_line(std::move(h), sample_ids);
}

namespace {
// A VCF call by copies of ALT (0, 1, 2; 3 for missing), with the TAB before it.
constexpr char kGt[4][4] = {{'\t', '0', '/', '0'}, {'\t', '0', '/', '1'}, {'\t', '1', '/', '1'}, {'\t', '.', '/', '.'}};
}  // namespace

void append_vcf_site(std::string& line, const SiteInfo& s) {
  line += s.chrom;
  line += '\t';
  append_int(line, s.pos);
  line += '\t';
  append_marker_name(line, s);
  ((((line += '\t') += s.ref_allele) += '\t') += s.alt_allele) += "\t.\tPASS\t.\tGT";
}

void append_vcf_line(std::string& line, const SiteInfo& s, const Int8Chunk& chunk, std::size_t row) {
  append_vcf_site(line, s);
  append_calls(line, chunk, row, kGt);
}

void append_vcf_packed_calls(std::string& line, const std::uint8_t* row, std::size_t n) {
  // The calls of every .bed byte (four samples, lowest pair first) as one 16-byte piece.
  static const auto kByteCalls = [] {
    constexpr int kCallOfCode[4] = {0, 3, 1, 2};  // 00, 01 missing, 10, 11
    std::array<std::array<char, 16>, 256> t{};
    for (int b = 0; b < 256; ++b)
      for (int k = 0; k < 4; ++k) std::memcpy(&t[b][4 * k], kGt[kCallOfCode[(b >> (2 * k)) & 3]], 4);
    return t;
  }();
  const std::size_t at = line.size();
  line.resize(at + 4 * n + 1);
  char* out = line.data() + at;
  const std::size_t full = n / 4;
  for (std::size_t b = 0; b < full; ++b, out += 16) std::memcpy(out, kByteCalls[row[b]].data(), 16);
  if (const std::size_t rest = n % 4) {
    std::memcpy(out, kByteCalls[row[full]].data(), 4 * rest);
    out += 4 * rest;
  }
  *out = '\n';
}

void append_bim_line(std::string& line, const SiteInfo& s) {
  (line += s.chrom) += '\t';
  append_marker_name(line, s);
  line += "\t0\t";
  append_int(line, s.pos);
  ((((line += '\t') += s.ref_allele) += '\t') += s.alt_allele) += '\n';
}

void pack_bed_row(const Int8Chunk& chunk, std::size_t row, std::uint8_t* out) {
  // 2-bit code of every int8 value: 0 -> 00, 1 -> 10, 2 -> 11, anything else 01 (missing).
  static constexpr auto kCode = [] {
    std::array<std::uint8_t, 256> t{};
    for (int v = 0; v < 256; ++v) t[v] = v == 0 ? 0b00 : v == 1 ? 0b10 : v == 2 ? 0b11 : 0b01;
    return t;
  }();
  const auto code = [&](std::size_t j) -> unsigned { return kCode[static_cast<std::uint8_t>(chunk.at(row, j))]; };
  const std::size_t n = chunk.cols, full = n / 4;
  for (std::size_t b = 0; b < full; ++b) {
    const std::size_t j = 4 * b;
    out[b] = static_cast<std::uint8_t>(code(j) | (code(j + 1) << 2) | (code(j + 2) << 4) | (code(j + 3) << 6));
  }
  if (n % 4) {
    unsigned byte = 0x55;  // padding slots hold 01
    for (std::size_t j = 4 * full; j < n; ++j) {
      const unsigned shift = 2 * (j & 3);
      byte = (byte & ~(3u << shift)) | (code(j) << shift);
    }
    out[full] = static_cast<std::uint8_t>(byte);
  }
}

std::string format_phenotype(double value) {
  if (value == 0.0) return std::signbit(value) ? "-0" : "0";
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// ---- text writers ----------------------------------------------------------------------

namespace {

// The sample list is checked before the output file is created.
const std::string& checked_text_path(const std::string& path, const std::vector<std::string>& sample_ids) {
  if (sample_ids.empty()) value_error("sample_ids is empty");
  for (std::size_t i = 0; i < sample_ids.size(); ++i)
    check_text_field(sample_ids[i], "sample_ids[" + std::to_string(i) + "]");
  // Readers strip white space at the end of the header line: a last ID that is empty or ends
  // in white space would lose its column, or its tail.
  const std::string& last = sample_ids.back();
  if (last.empty() || trim_unicode_space_end(last).size() != last.size())
    value_error("sample_ids[" + std::to_string(sample_ids.size() - 1) +
                "] ends the header line and is empty or ends with white space");
  return path;
}

}  // namespace

TextStreamWriter::TextStreamWriter(const std::string& path, const std::vector<std::string>& sample_ids,
                                   std::string_view header)
    : out_(std::make_unique<TextOutput>(checked_text_path(path, sample_ids))), n_samples_(sample_ids.size()) {
  out_->write(header);
}

TextStreamWriter::~TextStreamWriter() {
  if (!out_) return;  // moved from
  try {
    out_->close();
  } catch (...) {
  }
}

void TextStreamWriter::write_chunk(const Int8Chunk& chunk, const std::vector<SiteInfo>& sites) {
  if (out_->closed()) runtime_error("writer is closed");
  check_shape(n_samples_, chunk, sites.size());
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

VcfStreamWriter::VcfStreamWriter(const std::string& path, const std::vector<std::string>& sample_ids)
    : TextStreamWriter(path, sample_ids, vcf_header(sample_ids)) {}

void VcfStreamWriter::check_site(const SiteInfo& s, std::size_t i) const {
  check_text_chrom(s.chrom, site_field(i, "chrom"));
  check_text_field(s.ref_allele, site_field(i, "ref_allele"));
  check_text_field(s.alt_allele, site_field(i, "alt_allele"));
}

void VcfStreamWriter::format_row(const Int8Chunk& chunk, std::size_t row, const SiteInfo& s, std::string& line) const {
  append_vcf_line(line, s, chunk, row);
}

HmpStreamWriter::HmpStreamWriter(const std::string& path, const std::vector<std::string>& sample_ids)
    : TextStreamWriter(path, sample_ids,
                       header_line("rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\t"
                                   "panelLSID\tQCcode",
                                   sample_ids)) {}

void HmpStreamWriter::check_site(const SiteInfo& s, std::size_t i) const {
  check_trimmed_text_chrom(s.chrom, site_field(i, "chrom"));
}

void HmpStreamWriter::format_row(const Int8Chunk& chunk, std::size_t row, const SiteInfo& s, std::string& line) const {
  const char r = hmp_letter(s.ref_allele);
  char a = hmp_letter(s.alt_allele);
  if (a == r) a = r == 'A' ? 'C' : 'A';
  append_marker_name(line, s);
  line += '\t';
  line += r;
  line += '/';
  line += a;
  line += '\t';
  line += s.chrom;
  line += '\t';
  append_int(line, s.pos);
  line += "\t+\t.\t.\t.\t.\t.\t.";
  const char calls[4][3] = {{'\t', r, r}, {'\t', r, a}, {'\t', a, a}, {'\t', 'N', 'N'}};
  append_calls(line, chunk, row, calls);
}

// ---- PLINK -----------------------------------------------------------------------------

PlinkStreamWriter::PlinkStreamWriter(const std::string& prefix, const std::vector<std::string>& sample_ids,
                                     const std::optional<std::vector<double>>& phenotype) {
  if (sample_ids.empty()) value_error("sample_ids is empty");
  if (phenotype && phenotype->size() != sample_ids.size())
    value_error("phenotype length mismatch: phenotype=" + std::to_string(phenotype->size()) +
                ", n_samples=" + std::to_string(sample_ids.size()));
  for (std::size_t i = 0; i < sample_ids.size(); ++i)
    check_plink_field(sample_ids[i], "sample_ids[" + std::to_string(i) + "]");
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
  if (!bim_ || guard_.failed()) return;  // moved from, or already removed
  try {
    flush();
  } catch (...) {
  }
}

void PlinkStreamWriter::write_chunk(const Int8Chunk& chunk, const std::vector<SiteInfo>& sites) {
  check_shape(n_samples_, chunk, sites.size());
  for (std::size_t i = 0; i < sites.size(); ++i) {
    check_plink_field(sites[i].chrom, site_field(i, "chrom"));
    check_plink_field(sites[i].ref_allele, site_field(i, "ref_allele"));
    check_plink_field(sites[i].alt_allele, site_field(i, "alt_allele"));
  }
  guarded([&] {
    for (const SiteInfo& s : sites) {
      line_.clear();
      append_bim_line(line_, s);
      bim_->write(line_);
    }
    for (std::size_t i = 0; i < chunk.rows; ++i) {
      pack_bed_row(chunk, i, reinterpret_cast<std::uint8_t*>(row_.data()));
      bed_->write(std::string_view(row_.data(), row_.size()));
      ++written_;
    }
  });
}

void PlinkStreamWriter::flush() {
  guarded([&] {
    bed_->flush();
    bim_->flush();
    // The .bed last: a reader that finds it finds the whole set.
    for (OutputFile* f : {fam_.get(), bim_.get(), bed_.get()}) f->publish();
  });
}

}  // namespace veskar::io
