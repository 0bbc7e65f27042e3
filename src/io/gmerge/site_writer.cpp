/*
 * Implements the two outputs of merging and conversion. The VCF writer buffers text and sends it
 * to a plain file or a BGZF stream. The PLINK writer writes the .fam at open, then a .bim line and
 * the .bed bytes for each row. Each row's length and site fields are checked through RowSite
 * before its text is appended. encode_rows builds rows into an EncodedRows without touching the
 * writer's mutable state, and write_encoded later appends them after any pending text. finish
 * flushes and commits every file, and every error leaves as RuntimeError.
 */
#include "io/gmerge/site_writer.hpp"

#include <sys/stat.h>

#include "common/ascii_case.hpp"
#include "common/bed_codes.hpp"
#include "common/bgzf_writer.hpp"
#include "common/error.hpp"
#include "common/os_error.hpp"
#include "common/output_file.hpp"
#include "io/gfcore/field_checks.hpp"
#include "io/gfcore/site_lines.hpp"
#include "io/gmerge/site_source.hpp"

namespace veskar::gmerge {

namespace {

// Merging and conversion report every failure as RuntimeError, whatever the shared output
// code raised it as.
template <class F>
decltype(auto) as_runtime_error(F&& f) {
  // A RuntimeError passes through unchanged; any other kind is handed to reword with its own
  // message and the kind RuntimeError.
  try {
    return f();
  } catch (const BoundaryError& e) {
    if (e.kind() == ErrorKind::RuntimeError) throw;
    reword(e, ErrorKind::RuntimeError, e.message());
  }
}

// An output file, a failure to create it naming the file.
std::unique_ptr<OutputFile> create_output(const std::string& path) {
  // The creation error is prefixed with the shown path, giving the "{path}: {error}" form the
  // header promises.
  try {
    return std::make_unique<OutputFile>(path);
  } catch (const BoundaryError& e) {
    reword(e, ErrorKind::RuntimeError, path_text(path) + ": " + e.message());
  }
}

// The label handed to the field checks, e.g. quoted("allele", "AT") gives "allele 'AT'".
std::string quoted(std::string_view what, std::string_view value) {
  return std::string(what) + " '" + std::string(value) + "'";
}

// Views the codes as a dense chunk of one row and codes.size() columns, the shape the gfcore line
// and packing helpers take; callers pass row index 0.
gfcore::Int8Chunk one_row(const std::vector<std::int8_t>& codes) {
  return gfcore::Int8Chunk::dense(codes.data(), 1, codes.size());
}

// The row's site with the final alleles, in a reused record, after the format's field check.
class RowSite {
 public:
  // All three checks run before any assignment, so a failing row leaves the record as the previous
  // row set it; assign reuses the strings' capacity from row to row.
  template <class CheckChrom, class CheckAllele>
  const gfcore::SiteInfo& set(const gfcore::SiteInfo& site, std::string_view ref, std::string_view alt,
                              CheckChrom check_chrom, CheckAllele check_allele) {
    check_chrom(site.chrom, quoted("chromosome", site.chrom));
    check_allele(ref, quoted("allele", ref));
    check_allele(alt, quoted("allele", alt));
    site_.chrom.assign(site.chrom);
    site_.pos = site.pos;
    site_.ref_allele.assign(ref);
    site_.alt_allele.assign(alt);
    return site_;
  }

 private:
  gfcore::SiteInfo site_;
};

// Encodes rows one by one with encode_one(row), stopping at the first that throws.
template <class EncodeOne>
void encode_each(std::span<const PackedRow> rows, EncodedRows& out, EncodeOne encode_one) {
  // Resetting both fields lets a reused EncodedRows start clean; n_rows then counts only the rows
  // before the first failure.
  out.n_rows = 0;
  out.failure.reset();
  for (const PackedRow& r : rows) {
    try {
      // Wrapping each row makes the stored failure carry RuntimeError, just as write_packed_row
      // would throw it.
      as_runtime_error([&] { encode_one(r); });
    } catch (const BoundaryError& e) {
      out.failure = e;
      return;
    }
    ++out.n_rows;
  }
}

class VcfWriter final : public SiteWriter {
 public:
  VcfWriter(const std::string& path, const std::vector<std::string>& ids) {
    // Sample IDs are checked before the file is created, so a bad ID creates nothing. Gzip is
    // chosen by a case-sensitive ".gz" suffix. The header only goes into text_ and reaches the
    // file at the first emit.
    as_runtime_error([&] {
      for (const auto& id : ids) gfcore::check_text_field(id, quoted("sample ID", id));
      out_ = create_output(path);
      if (path.ends_with(".gz"))
        gz_ = std::make_unique<BgzfWriter>(kGzipLevel, [this](std::string_view bytes) { out_->write(bytes); });
      text_ = gfcore::vcf_header(ids, "##source=Veskar-merge\n");
    });
    n_samples_ = ids.size();
  }

  void write_row(const gfcore::SiteInfo& site, std::string_view ref, std::string_view alt,
                 const std::vector<std::int8_t>& codes) override {
    as_runtime_error([&] {
      // The length check comes before any text is appended, so nothing of a mismatched row is
      // written.
      if (codes.size() != n_samples_) runtime_error("Internal error: VCF row length mismatch");
      gfcore::append_vcf_line(text_, checked(site, ref, alt), one_row(codes), 0);
      text_written();
    });
  }

  void write_packed_row(const gfcore::SiteInfo& site, std::string_view ref, std::string_view alt, std::size_t n_codes,
                        const std::uint8_t* packed) override {
    as_runtime_error([&] {
      if (n_codes != n_samples_) runtime_error("Internal error: VCF row length mismatch");
      gfcore::append_vcf_site(text_, checked(site, ref, alt));
      gfcore::append_vcf_packed_calls(text_, packed, n_codes);
      text_written();
    });
  }

  void encode_rows(std::span<const PackedRow> rows, std::size_t n_codes, EncodedRows& out) const override {
    // A local RowSite and output only into out keep this const method off row_site_ and text_; it
    // reads only n_samples_, which is fixed at construction.
    RowSite row_site;
    std::string& text = out.text;
    text.clear();
    encode_each(rows, out, [&](const PackedRow& r) {
      if (n_codes != n_samples_) runtime_error("Internal error: VCF row length mismatch");
      gfcore::append_vcf_site(text,
                              row_site.set(*r.site, r.ref, r.alt, gfcore::check_text_chrom, gfcore::check_text_field));
      gfcore::append_vcf_packed_calls(text, r.packed, n_codes);
    });
  }

  void write_encoded(const EncodedRows& rows) override {
    as_runtime_error([&] {
      // Text buffered by write_row, write_packed_row or the header must reach the file before the
      // encoded rows, or the output order would break.
      emit();  // the text written before
      if (gz_) gz_->append(rows.text);
      else out_->write(rows.text);
    });
  }

  void compress_on(const Pool* pool) noexcept override {
    if (gz_) gz_->compress_on(pool);
  }

  // Pending text first, then the BGZF stream is closed off, and only then are the files committed.
  void finish() override {
    as_runtime_error([&] {
      emit();
      if (gz_) gz_->finish();
      commit_files({out_.get()});
    });
  }

 private:
  static constexpr int kGzipLevel = 6;
  const gfcore::SiteInfo& checked(const gfcore::SiteInfo& site, std::string_view ref, std::string_view alt) {
    return row_site_.set(site, ref, alt, gfcore::check_text_chrom, gfcore::check_text_field);
  }
  void text_written() {
    // The threshold is kBgzfBlockText with gzip and 8192 bytes without. For example, plain text
    // that has grown to 8200 bytes is written at once.
    if (text_.size() >= (gz_ ? kBgzfBlockText : 8192)) emit();
  }
  // The pending text out.
  void emit() {
    // Called after every row, so an empty buffer is common and costs nothing.
    if (text_.empty()) return;
    if (gz_) gz_->append(text_);
    else out_->write(text_);
    text_.clear();
  }

  std::unique_ptr<OutputFile> out_;
  std::unique_ptr<BgzfWriter> gz_;  // none: plain text; dropped before out_
  std::string text_;
  RowSite row_site_;
  std::size_t n_samples_ = 0;
};

class PlinkWriter final : public SiteWriter {
 public:
  // Every .fam field is checked before any file is created. The .bed starts with kBedMagic, and
  // the .fam is written and flushed whole here.
  PlinkWriter(const std::string& prefix, const std::vector<SampleEntry>& samples) {
    as_runtime_error([&] {
      for (const auto& s : samples) {
        gfcore::check_plink_field(s.family_id, quoted("family ID", s.family_id));
        gfcore::check_plink_field(s.individual_id, quoted("sample ID", s.individual_id));
        gfcore::check_plink_field(s.father, quoted("father ID", s.father));
        gfcore::check_plink_field(s.mother, quoted("mother ID", s.mother));
        gfcore::check_plink_field(s.sex, quoted("sex", s.sex));
        gfcore::check_plink_field(s.phenotype, quoted("phenotype", s.phenotype));
      }
      fam_ = create_output(prefix + ".fam");
      bim_ = create_output(prefix + ".bim");
      bed_ = create_output(prefix + ".bed");
      bed_->write(std::string_view(reinterpret_cast<const char*>(kBedMagic), sizeof kBedMagic));
      std::string line;
      for (const auto& s : samples) {
        line.clear();
        for (const std::string* field : {&s.family_id, &s.individual_id, &s.father, &s.mother, &s.sex})
          (line += *field) += '\t';
        (line += s.phenotype) += '\n';
        fam_->write(line);
      }
      fam_->flush();
    });
    n_samples_ = samples.size();
    // One marker's .bed bytes for this sample count, reused for every row; when it is empty, rows
    // add nothing to the .bed.
    row_.resize(bed_bytes_per_snp(n_samples_));
  }

  void write_row(const gfcore::SiteInfo& site, std::string_view ref, std::string_view alt,
                 const std::vector<std::int8_t>& codes) override {
    as_runtime_error([&] {
      if (codes.size() != n_samples_) runtime_error("Internal error: PLINK row length mismatch");
      line_.clear();
      // The site check inside checked runs before the .bim line is built, so a rejected site
      // writes neither file.
      gfcore::append_bim_line(line_, checked(site, ref, alt));
      bim_->write(line_);
      if (!row_.empty()) {
        gfcore::pack_bed_row(one_row(codes), 0, row_.data());
        bed_->write(std::string_view(reinterpret_cast<const char*>(row_.data()), row_.size()));
      }
    });
  }

  void write_packed_row(const gfcore::SiteInfo& site, std::string_view ref, std::string_view alt, std::size_t n_codes,
                        const std::uint8_t* packed) override {
    as_runtime_error([&] {
      if (n_codes != n_samples_) runtime_error("Internal error: PLINK row length mismatch");
      line_.clear();
      gfcore::append_bim_line(line_, checked(site, ref, alt));
      bim_->write(line_);
      // The caller's bytes go out unchanged, row_.size() of them, so their padding slots must
      // already be 00.
      if (!row_.empty()) bed_->write(std::string_view(reinterpret_cast<const char*>(packed), row_.size()));
    });
  }

  void encode_rows(std::span<const PackedRow> rows, std::size_t n_codes, EncodedRows& out) const override {
    RowSite row_site;
    out.text.clear();
    out.bed.clear();
    encode_each(rows, out, [&](const PackedRow& r) {
      if (n_codes != n_samples_) runtime_error("Internal error: PLINK row length mismatch");
      gfcore::append_bim_line(
          out.text, row_site.set(*r.site, r.ref, r.alt, gfcore::check_plink_field, gfcore::check_plink_field));
      // row_ is read here only for its size, which is fixed at open, keeping the method usable on
      // several threads.
      out.bed.append(reinterpret_cast<const char*>(r.packed), row_.size());
    });
  }

  void write_encoded(const EncodedRows& rows) override {
    as_runtime_error([&] {
      // The PLINK writer keeps no pending buffer, so encoded rows go straight to the files.
      bim_->write(rows.text);
      bed_->write(rows.bed);
    });
  }

  void finish() override {
    // Flushed in the order .fam, .bim, .bed; all three closed whatever fails.
    as_runtime_error([&] { commit_files({fam_.get(), bim_.get(), bed_.get()}); });
  }

 private:
  const gfcore::SiteInfo& checked(const gfcore::SiteInfo& site, std::string_view ref, std::string_view alt) {
    return row_site_.set(site, ref, alt, gfcore::check_plink_field, gfcore::check_plink_field);
  }

  std::unique_ptr<OutputFile> fam_, bim_, bed_;
  RowSite row_site_;
  std::string line_;
  std::size_t n_samples_ = 0;
  std::vector<std::uint8_t> row_;
};

}  // namespace

const char* out_format_name(OutFormat f) noexcept { return f == OutFormat::Vcf ? "vcf" : "plink"; }

OutFormat resolve_out_format(std::string_view out, const std::optional<std::string>& out_fmt) {
  // A missing option counts as "auto". For example, out "x.VCF.gz" with auto resolves to Vcf,
  // because is_vcf_path ignores case.
  const std::string f = option_key(out_fmt ? *out_fmt : "auto");
  if (f == "vcf") return OutFormat::Vcf;
  if (f == "bed" || f == "plink" || f == "bfile") return OutFormat::Plink;
  if (f == "auto") return is_vcf_path(out) ? OutFormat::Vcf : OutFormat::Plink;
  value_error("out_fmt must be one of: auto, vcf, plink");
}

std::unique_ptr<SiteWriter> open_merge_vcf_writer(const std::string& path, const std::vector<std::string>& ids) {
  return std::make_unique<VcfWriter>(path, ids);
}

std::unique_ptr<SiteWriter> open_merge_plink_writer(const std::string& prefix,
                                                    const std::vector<SampleEntry>& samples) {
  return std::make_unique<PlinkWriter>(prefix, samples);
}

std::unique_ptr<SiteWriter> open_site_writer(OutFormat format, const std::string& out,
                                             const std::vector<SampleEntry>& samples) {
  // A VCF output keeps only each sample's individual ID.
  if (format == OutFormat::Plink) return open_merge_plink_writer(out, samples);
  std::vector<std::string> ids;
  ids.reserve(samples.size());
  for (const auto& s : samples) ids.push_back(s.individual_id);
  return open_merge_vcf_writer(out, ids);
}

std::vector<std::string> site_writer_paths(OutFormat format, const std::string& out) {
  if (format == OutFormat::Vcf) return {out};
  return {out + ".fam", out + ".bim", out + ".bed"};
}

void check_output_not_input(OutFormat format, const std::string& out, const std::vector<std::string>& input_files) {
  std::vector<std::pair<dev_t, ino_t>> inputs;
  // Inputs that cannot be stat'ed are skipped, since they cannot be compared by device and inode.
  for (const auto& p : input_files) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) inputs.emplace_back(st.st_dev, st.st_ino);
  }
  for (const auto& p : site_writer_paths(format, out)) {
    struct stat st {};
    // An output that does not exist yet cannot be an input, so it is skipped.
    if (::stat(p.c_str(), &st) != 0) continue;
    for (const auto& f : inputs)
      if (f.first == st.st_dev && f.second == st.st_ino) value_error("out names an input file: " + path_text(p));
  }
}

void check_no_nul(const std::string& path, const std::string& what) {
  // Covers any NUL, not just a trailing one.
  if (path.find('\0') != std::string::npos) value_error(what + " contains a NUL byte");
}

}  // namespace veskar::gmerge
