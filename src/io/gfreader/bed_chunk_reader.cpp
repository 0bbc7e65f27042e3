#include "io/gfreader/bed_chunk_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/error.hpp"
#include "io/gfcore/bed_qc_decode.hpp"

namespace veskar::gfreader {

namespace {

// Below this many output values a batch is decoded on the calling thread: handing it to
// the pool would cost more than the decoding.
constexpr std::size_t kSerialBatchValues = 1 << 15;
// From this many bytes a batch's rows are streamed to memory past the caches: far larger than
// them, the lines would only be read in and evicted again.
constexpr std::size_t kStreamBatchBytes = std::size_t{32} << 20;

}  // namespace

BedChunkReader::BedChunkReader(const BedReaderArgs& a) {
  qc_ = normalise_reader_qc_options(a.qc);
  if (a.mmap_window_mb && (a.markers.snp_range || a.markers.snp_indices || a.markers.bim_range))
    value_error("mmap_window_mb does not support snp_range/snp_indices/bim_range");
  // The source is opened with neutral QC: the reader applies its own while decoding.
  if (a.mmap_window_mb)
    source_ = gfcore::open_bed_windowed(a.prefix, *a.mmap_window_mb, gfcore::neutral_qc(qc_.het_threshold));
  else source_ = gfcore::open_bed(a.prefix, gfcore::neutral_qc(qc_.het_threshold));
  samples_ = select_samples(source_.sample_ids, a.sample_ids, a.sample_indices);
  markers_ = select_markers(source_.sites, a.markers);
  policy_ = a.pool;
  pool_ = Pool(a.pool);
}

void BedChunkReader::push_site(GenotypeChunk& chunk, std::uint64_t marker, bool flip) const {
  gfcore::SiteInfo s = source_.sites[marker];
  if (flip) std::swap(s.ref_allele, s.alt_allele);
  chunk.sites.push_back(std::move(s));
}

std::optional<GenotypeChunk> BedChunkReader::next_chunk(std::uint64_t chunk_size, float* into) {
  if (chunk_size == 0) value_error("chunk_size must be > 0");
  if (samples_.size() == 0) return std::nullopt;
  if (source_.windowed && markers_) runtime_error("windowed mmap does not support random SNP access");
  GenotypeChunk chunk;
  chunk.cols = samples_.size();
  const std::uint64_t remaining = markers_ ? markers_->size() - list_cursor_ : source_.n_snps - source_.cursor;
  const std::uint64_t cap = std::min(chunk_size, remaining);
  if (!into && source_.windowed) {
    // Serial reading appends row by row: reserve a bounded start and let passing rows grow it.
    const std::uint64_t start_rows = std::max<std::uint64_t>(1, (std::uint64_t{64} << 20) / (4 * chunk.cols));
    chunk.values.reserve(std::min(cap, start_rows) * chunk.cols);
  } else if (!into) {
    chunk.values.reserve(cap * chunk.cols);  // a batch never exceeds it
  }
  chunk.sites.reserve(std::min<std::uint64_t>(cap, 1 << 16));
  if (source_.windowed) {
    read_window(chunk, chunk_size, into);
  } else {
    // A failed read (the file shrank) leaves the cursor where the call found it.
    std::uint64_t& cursor = markers_ ? list_cursor_ : source_.cursor;
    const std::uint64_t start = cursor;
    try {
      read_parallel(chunk, chunk_size, into);
    } catch (...) {
      cursor = start;
      throw;
    }
  }
  if (chunk.rows == 0) return std::nullopt;
  return chunk;
}

void BedChunkReader::read_parallel(GenotypeChunk& chunk, std::uint64_t chunk_size, float* into) {
  const std::size_t cols = chunk.cols;
  const std::span<const std::uint64_t> subset(samples_.indices);
  const bool all = samples_.all_in_file_order;
  std::vector<std::uint8_t> keep, flip;
  for (;;) {
    const std::uint64_t end = markers_ ? markers_->size() : source_.n_snps;
    std::uint64_t& cursor = markers_ ? list_cursor_ : source_.cursor;
    if (chunk.rows >= chunk_size || cursor >= end) break;
    const std::uint64_t need = chunk_size - chunk.rows;
    const std::uint64_t first = cursor;
    const std::size_t batch = static_cast<std::size_t>(std::min(need, end - first));
    // Another program may have rewritten the file since the last batch, and a mapped page past
    // its new end would kill the process: the batch's rows must still be in the file. The
    // caller puts the cursor back on failure.
    std::uint64_t last = first + batch - 1;
    if (markers_)
      last = *std::max_element(markers_->begin() + static_cast<std::ptrdiff_t>(first),
                               markers_->begin() + static_cast<std::ptrdiff_t>(first + batch));
    gfcore::check_bed_rows(source_, last + 1);
    cursor = first + batch;
    const std::size_t base = chunk.rows;
    if (!into) chunk.values.resize((base + batch) * cols);
    keep.assign(batch, 0);
    flip.assign(batch, 0);
    float* out = into ? into : chunk.values.data();
    const bool stream = batch * cols * sizeof(float) >= kStreamBatchBytes;
    auto decode = [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        const std::uint64_t marker = markers_ ? (*markers_)[first + k] : first + k;
        const std::uint8_t* bytes = source_.row_bytes(marker);
        if (!bytes) continue;  // beyond the payload
        const gfcore::QcDecision d =
            decode_bed_row_qc(bytes, source_.n_samples, subset, all, qc_, out + (base + k) * cols, stream);
        keep[k] = d.keep;
        flip[k] = d.flip;
      }
    };
    if (batch * cols < kSerialBatchValues || batch == 1) decode(0, batch);
    else if (policy_.kind == PoolPolicy::Kind::Global)
      // Looked up at each batch: a thread scope set since the reader was made applies.
      Pool(policy_).parallel_for(0, batch, decode, std::max<std::size_t>(1, 16384 / cols));
    else pool_.parallel_for(0, batch, decode, std::max<std::size_t>(1, 16384 / cols));
    // Append the kept rows in batch order.
    std::size_t dst = base;
    for (std::size_t k = 0; k < batch; ++k) {
      if (!keep[k]) continue;
      if (dst != base + k) std::memmove(out + dst * cols, out + (base + k) * cols, cols * sizeof(float));
      push_site(chunk, markers_ ? (*markers_)[first + k] : first + k, flip[k] != 0);
      ++dst;
    }
    chunk.rows = dst;
    if (!into) chunk.values.resize(dst * cols);
  }
}

void BedChunkReader::read_window(GenotypeChunk& chunk, std::uint64_t chunk_size, float* into) {
  const std::size_t cols = chunk.cols;
  const std::span<const std::uint64_t> subset(samples_.indices);
  while (chunk.rows < chunk_size) {
    std::uint64_t marker = 0;
    const std::uint8_t* bytes = gfcore::next_bed_row_bytes(source_, marker);
    if (!bytes) break;
    if (!into) chunk.values.resize((chunk.rows + 1) * cols);
    float* row = (into ? into : chunk.values.data()) + chunk.rows * cols;
    const gfcore::QcDecision d =
        decode_bed_row_qc(bytes, source_.n_samples, subset, samples_.all_in_file_order, qc_, row);
    if (!d.keep) {
      if (!into) chunk.values.resize(chunk.rows * cols);
      continue;
    }
    push_site(chunk, marker, d.flip);
    ++chunk.rows;
  }
}

}  // namespace veskar::gfreader
