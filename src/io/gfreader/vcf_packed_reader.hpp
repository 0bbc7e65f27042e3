// A VCF read as packed 2-bit rows (the .bed row layout), in blocks of records, with each
// record's site as the file writes it: CHROM, POS, ID, REF, ALT. Nothing is turned: a row
// decodes (without a flip) to copies of ALT, REF being the first allele:
//   0 copies of ALT -> 00, one -> 10, two -> 11, missing -> 01; padding slots 00.
// The calls are read by the GT table of the format core (io/gfcore/vcf.hpp). A record whose
// ALT lists more than one allele is left out and counted; so are the records that the format
// core passes over (fewer than ten fields, no GT key). Reading runs on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "common/error.hpp"
#include "common/text_column.hpp"
#include "common/uninit_buffer.hpp"
#include "io/gfcore/vcf.hpp"

namespace veskar::gfreader {

// One block: rows x bytes_per_row packed bytes and one entry per row in each column.
struct PackedVcfBlock {
  std::size_t rows = 0;
  UninitVector<std::uint8_t> packed;
  TextColumn chrom;
  std::vector<std::int64_t> pos;  // by the position rule (0 when not a 32-bit integer)
  TextColumn ids;
  TextColumn ref;
  TextColumn alt;
};

class VcfPackedReader {
 public:
  // Opens the VCF (plain or gzip) and reads its header, as VcfChunkReader opens it: the
  // failures of gfcore::open_vcf.
  explicit VcfPackedReader(const std::string& path);

  const std::vector<std::string>& sample_ids() const noexcept { return source_->sample_ids(); }
  std::size_t bytes_per_row() const noexcept;
  // The next block of 1 to max_markers records, or nullopt at the end (and on every later
  // call). Throws ValueError "max_markers must be >= 1" (nothing read); RuntimeError
  // "{path}:{line}: {error}" for a read or decompression failure and the format core's refusal
  // of a record out of step with the header. A failure met after records were collected is
  // raised by the next call, so those records are not lost, and by every call after it.
  // hooks.interrupt is called between records and may end the call; the records it read are
  // then lost.
  std::optional<PackedVcfBlock> next_block(std::uint64_t max_markers, const CallHooks& hooks);

  std::uint64_t n_records() const noexcept { return n_records_; }
  std::uint64_t n_skipped() const noexcept { return source_->n_skipped(); }
  std::uint64_t n_multiallelic() const noexcept { return n_multiallelic_; }

 private:
  std::unique_ptr<gfcore::VcfSource> source_;
  std::vector<std::uint8_t> row_;  // the record being decoded
  gfcore::SiteInfo site_;
  std::string id_;
  std::uint64_t n_records_ = 0, n_multiallelic_ = 0;
  bool exhausted_ = false;
  std::optional<BoundaryError> failure_;  // raised by every call once met
};

}  // namespace veskar::gfreader
