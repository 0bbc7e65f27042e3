// Stream writers: chunks of markers x samples (int8, 0/1/2 copies of alt_allele, anything
// else missing) written as HapMap, VCF 4.2 (GT only) or PLINK .bed/.bim/.fam.
//
// Fields that would shift a file's columns are refused with ValueError before anything of
// the call is written: TAB or line breaks in sample IDs, chromosomes and alleles of the text
// formats, and a VCF or HapMap chromosome beginning with '#' (its line would read as a
// comment; for HapMap also after white space, which its reader trims); for PLINK's
// whitespace-separated .fam/.bim also any white space or an empty value.
// Write, flush and close failures are OSError; use after close RuntimeError.
//
// Output files appear under their names at the first flush or close (or when a writer is
// dropped without either); until then they are written under temporary names. A failure to
// write, flush or close removes the writer's output files, so none of them can later read as
// a complete file, and every later write, flush or close raises that failure again.
//
// discard() abandons a writer's output (the owner's block failed): its files are removed,
// under their temporary names or, after a flush, under their own; the writer is closed. After
// close() the output is finished and discard() does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/matrix_view.hpp"
#include "io/gfcore/site_info.hpp"
#include "io/gfcore/site_lines.hpp"
#include "io/gfreader/text_output.hpp"

namespace veskar::gfreader {

class TextStreamWriter {
 public:
  std::uint64_t n_samples() const noexcept { return n_samples_; }
  std::uint64_t written_snps() const noexcept { return written_; }
  void write_chunk(const gfcore::Int8Chunk& chunk, const std::vector<gfcore::SiteInfo>& sites);
  void flush();
  void close();
  void discard() noexcept;
  bool closed() const noexcept { return !out_ || out_->closed(); }

 protected:
  // Checks the sample IDs, creates the output and writes the header.
  TextStreamWriter(const std::string& path, const std::vector<std::string>& sample_ids, std::string_view header);
  TextStreamWriter(TextStreamWriter&&) = default;
  virtual void check_site(const gfcore::SiteInfo& site, std::size_t index) const = 0;
  virtual void format_row(const gfcore::Int8Chunk& chunk, std::size_t row, const gfcore::SiteInfo& site,
                          std::string& line) const = 0;
  // Not closed: closes as far as possible, ignoring failures.
  virtual ~TextStreamWriter();

 private:
  std::unique_ptr<TextOutput> out_;
  std::uint64_t n_samples_ = 0, written_ = 0;
  std::string line_;
};

class VcfStreamWriter final : public TextStreamWriter {
 public:
  VcfStreamWriter(const std::string& path, const std::vector<std::string>& sample_ids);

 private:
  void check_site(const gfcore::SiteInfo& site, std::size_t index) const override;
  void format_row(const gfcore::Int8Chunk& chunk, std::size_t row, const gfcore::SiteInfo& site,
                  std::string& line) const override;
};

class HmpStreamWriter final : public TextStreamWriter {
 public:
  HmpStreamWriter(const std::string& path, const std::vector<std::string>& sample_ids);

 private:
  void check_site(const gfcore::SiteInfo& site, std::size_t index) const override;
  void format_row(const gfcore::Int8Chunk& chunk, std::size_t row, const gfcore::SiteInfo& site,
                  std::string& line) const override;
};

class PlinkStreamWriter {
 public:
  // phenotype: one value per sample, or none (written -9).
  PlinkStreamWriter(const std::string& prefix, const std::vector<std::string>& sample_ids,
                    const std::optional<std::vector<double>>& phenotype);
  std::uint64_t n_samples() const noexcept { return n_samples_; }
  std::uint64_t written_snps() const noexcept { return written_; }
  // Flushes as far as possible, ignoring failures.
  ~PlinkStreamWriter();
  PlinkStreamWriter(PlinkStreamWriter&&) = default;
  void write_chunk(const gfcore::Int8Chunk& chunk, const std::vector<gfcore::SiteInfo>& sites);
  void flush();  // the .bed buffer, then the .bim buffer
  // The files stay open until the writer is destroyed; after discard() it does nothing.
  void close() {
    if (discarded_) return;
    flush();
    closed_ = true;
  }
  // Removes the three files; later write_chunk and flush calls fail with "writer is closed".
  // After a close() the files are finished and it does nothing.
  void discard() noexcept;
  // Closed once (it still writes) or discarded.
  bool closed() const noexcept { return closed_ || discarded_; }

 private:
  template <class Step>
  void guarded(Step&& step) {
    guard_.run({fam_.get(), bed_.get(), bim_.get()}, step);
  }
  std::uint64_t n_samples_ = 0, written_ = 0;
  std::unique_ptr<OutputFile> fam_, bed_, bim_;
  WriteGuard guard_;
  bool discarded_ = false;
  bool closed_ = false;
  std::string line_;
  std::vector<char> row_;
};

// The .fam phenotype text: the shortest decimal that reads back as the same double (so -0.0
// is "-0"), never with an exponent or a trailing ".0".
std::string format_phenotype(double value);

}  // namespace veskar::gfreader
