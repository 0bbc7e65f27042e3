#include "io/gmerge/site_writer.hpp"

#include "common/error.hpp"
#include "io/gfcore/bed_codes.hpp"
#include "io/gfcore/text_input.hpp"
#include "io/gfreader/stream_writers.hpp"
#include "io/gfreader/text_output.hpp"
#include "io/gmerge/merge_input.hpp"

namespace veskar::io {

namespace {

// Merging and conversion report every failure as RuntimeError, whatever the shared output
// code raised it as.
template <class F>
decltype(auto) as_runtime_error(F&& f) {
  try {
    return f();
  } catch (const BoundaryError& e) {
    if (e.kind() == ErrorKind::RuntimeError) throw;
    runtime_error(e.message());
  }
}

std::string quoted(std::string_view what, std::string_view value) {
  return std::string(what) + " '" + std::string(value) + "'";
}

Int8Chunk one_row(const std::vector<std::int8_t>& codes) { return Int8Chunk::dense(codes.data(), 1, codes.size()); }

// The row's site with the final alleles, in reused buffers, after the format's field check.
class RowSite {
 protected:
  template <class CheckChrom, class CheckAllele>
  const SiteInfo& row_site(const SiteInfo& site, std::string_view ref, std::string_view alt, CheckChrom check_chrom,
                           CheckAllele check_allele) {
    check_chrom(site.chrom, quoted("chromosome", site.chrom));
    check_allele(ref, quoted("allele", ref));
    check_allele(alt, quoted("allele", alt));
    site_.chrom.assign(site.chrom);
    site_.pos = site.pos;
    site_.ref_allele.assign(ref);
    site_.alt_allele.assign(alt);
    line_.clear();
    return site_;
  }
  SiteInfo site_;
  std::string line_;
};

class VcfWriter final : public SiteWriter, RowSite {
 public:
  VcfWriter(const std::string& path, const std::vector<std::string>& ids) {
    as_runtime_error([&] {
      for (const auto& id : ids) check_text_field(id, quoted("sample ID", id));
      out_ = std::make_unique<TextOutput>(path);
      out_->write(vcf_header(ids, "##source=Veskar-merge\n"));
    });
    n_samples_ = ids.size();
  }

  void write_row(const SiteInfo& site, std::string_view ref, std::string_view alt,
                 const std::vector<std::int8_t>& codes) override {
    as_runtime_error([&] {
      if (codes.size() != n_samples_) runtime_error("Internal error: VCF row length mismatch");
      append_vcf_line(line_, row_site(site, ref, alt, check_text_chrom, check_text_field), one_row(codes), 0);
      out_->write(line_);
    });
  }

  void finish() override {
    as_runtime_error([&] { out_->close(); });
  }

 private:
  std::unique_ptr<TextOutput> out_;
  std::size_t n_samples_ = 0;
};

class PlinkWriter final : public SiteWriter, RowSite {
 public:
  PlinkWriter(const std::string& prefix, const std::vector<SampleEntry>& samples) {
    as_runtime_error([&] {
      for (const auto& s : samples) {
        check_plink_field(s.family_id, quoted("family ID", s.family_id));
        check_plink_field(s.individual_id, quoted("sample ID", s.individual_id));
      }
      fam_ = std::make_unique<OutputFile>(prefix + ".fam");
      bim_ = std::make_unique<OutputFile>(prefix + ".bim");
      bed_ = std::make_unique<OutputFile>(prefix + ".bed");
      bed_->write(std::string_view(reinterpret_cast<const char*>(kBedMagic), sizeof kBedMagic));
      std::string line;
      for (const auto& s : samples) {
        line.clear();
        (((line += s.family_id) += '\t') += s.individual_id) += "\t0\t0\t0\t-9\n";
        fam_->write(line);
      }
      fam_->flush();
    });
    n_samples_ = samples.size();
    row_.resize(bed_bytes_per_snp(n_samples_));
  }

  void write_row(const SiteInfo& site, std::string_view ref, std::string_view alt,
                 const std::vector<std::int8_t>& codes) override {
    as_runtime_error([&] {
      if (codes.size() != n_samples_) runtime_error("Internal error: PLINK row length mismatch");
      append_bim_line(line_, row_site(site, ref, alt, check_plink_field, check_plink_field));
      bim_->write(line_);
      if (!row_.empty()) {
        pack_bed_row(one_row(codes), 0, row_.data());
        bed_->write(std::string_view(reinterpret_cast<const char*>(row_.data()), row_.size()));
      }
    });
  }

  void write_packed_row(const SiteInfo& site, std::string_view ref, std::string_view alt, std::size_t n_codes,
                        const std::uint8_t* packed) override {
    as_runtime_error([&] {
      if (n_codes != n_samples_) runtime_error("Internal error: PLINK row length mismatch");
      append_bim_line(line_, row_site(site, ref, alt, check_plink_field, check_plink_field));
      bim_->write(line_);
      if (!row_.empty()) bed_->write(std::string_view(reinterpret_cast<const char*>(packed), row_.size()));
    });
  }

  void finish() override {
    // Flushed in the order .fam, .bim, .bed; all three closed whatever fails.
    as_runtime_error([&] { commit_files({fam_.get(), bim_.get(), bed_.get()}); });
  }

 private:
  std::unique_ptr<OutputFile> fam_, bim_, bed_;
  std::size_t n_samples_ = 0;
  std::vector<std::uint8_t> row_;
};

}  // namespace

void SiteWriter::write_packed_row(const SiteInfo&, std::string_view, std::string_view, std::size_t,
                                  const std::uint8_t*) {
  throw InternalAbort("write_packed_row on a writer of text output");
}

const char* out_format_name(OutFormat f) noexcept { return f == OutFormat::Vcf ? "vcf" : "plink"; }

OutFormat resolve_out_format(std::string_view out, const std::optional<std::string>& out_fmt) {
  const std::string f = to_ascii_lower(out_fmt ? *out_fmt : "auto");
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

}  // namespace veskar::io
