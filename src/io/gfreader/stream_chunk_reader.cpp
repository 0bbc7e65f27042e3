/*
 * Reads VCF or HapMap rows one at a time into chunks of rows that pass QC, taking the selected
 * samples from each full row. The constructor fixes the QC options, opens the source through the
 * opener and resolves the samples against the file. next_chunk then fills a chunk until it holds
 * chunk_size rows, the source ends, or a read error stops it.
 */
#include "io/gfreader/stream_chunk_reader.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "io/gfcore/hapmap.hpp"
#include "io/gfcore/vcf.hpp"

namespace veskar::gfreader {

StreamChunkReader::StreamChunkReader(const StreamReaderArgs& a, Opener open) {
  qc_ = normalise_reader_qc_options(a.qc);
  // The source gets neutral QC built from the het threshold; the reader's own QC runs per row in
  // next_chunk.
  source_ = open(a.path, gfcore::neutral_qc(qc_.het_threshold));
  samples_ = select_samples(source_->sample_ids(), a.sample_ids, a.sample_indices);
  // Only a gathering selection needs a scratch row, sized to the file's full sample count.
  if (!samples_.all_in_file_order) full_row_.resize(source_->sample_ids().size());
}

std::optional<GenotypeChunk> StreamChunkReader::next_chunk(std::uint64_t chunk_size) {
  if (chunk_size == 0) value_error("chunk_size must be > 0");
  // An error held back by the previous call is raised now, before any further read.
  if (pending_) {
    const BoundaryError e = std::move(*pending_);
    pending_.reset();
    throw e;
  }
  if (exhausted_) return std::nullopt;
  GenotypeChunk chunk;
  const std::size_t cols = samples_.size();
  chunk.cols = cols;
  gfcore::SiteInfo site;
  while (chunk.rows < chunk_size) {
    const std::size_t at = chunk.rows * cols;
    if (chunk.values.capacity() < at + cols)
      chunk.values.reserve(std::max<std::size_t>(2 * chunk.values.capacity(), at + cols));
    chunk.values.resize(at + cols);
    float* row = chunk.values.data() + at;
    bool got;
    try {
      if (samples_.all_in_file_order) {
        got = source_->next_row(site, row);
      } else {
        got = source_->next_row(site, full_row_.data());
        if (got) gather_sample_values(full_row_, samples_.indices, row);
      }
    } catch (const BoundaryError& e) {
      if (chunk.rows == 0) throw;
      chunk.values.resize(at);
      pending_ = e;  // hand out the rows read before the damage first
      break;
    }
    if (!got) {
      chunk.values.resize(at);
      exhausted_ = true;
      break;
    }
    if (!gfcore::apply_snp_qc(std::span<float>(row, cols), site.ref_allele, site.alt_allele, qc_)) {
      // A row that fails QC is cut off, so the next row is read into the same slot. For example,
      // with 3 columns and no kept rows, values shrinks back to 0 and offset 0 is reused.
      chunk.values.resize(at);
      continue;
    }
    chunk.sites.push_back(site);
    ++chunk.rows;
  }
  // Reached when every row left in the file failed QC.
  if (chunk.rows == 0) return std::nullopt;
  return chunk;
}

namespace {

std::unique_ptr<gfcore::RowSource> open_vcf_source(const std::string& path, const gfcore::SnpQcParams& qc) {
  return gfcore::open_vcf(path, qc);
}
std::unique_ptr<gfcore::RowSource> open_hmp_source(const std::string& path, const gfcore::SnpQcParams& qc) {
  return gfcore::open_hmp(path, qc);
}

}  // namespace

VcfChunkReader::VcfChunkReader(const StreamReaderArgs& args) : StreamChunkReader(args, open_vcf_source) {}
HmpChunkReader::HmpChunkReader(const StreamReaderArgs& args) : StreamChunkReader(args, open_hmp_source) {}

}  // namespace veskar::gfreader
