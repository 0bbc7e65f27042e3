// Chunked reading of a PLINK file set: each next_chunk returns up to chunk_size markers that
// pass quality control, over the selected samples. A whole-file map is decoded in parallel
// batches on the pool its entry gives it (batches never hold more markers than rows still
// needed, so no marker is decoded for nothing); a window is read one marker at a time in file
// order. The chunks are the same bits on any pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfreader/genotype_chunk.hpp"
#include "io/gfreader/reader_options.hpp"

namespace veskar::gfreader {

struct BedReaderArgs {
  std::string prefix;
  ReaderQcArgs qc;
  MarkerSelectionArgs markers;
  std::optional<std::vector<std::string>> sample_ids;
  std::optional<std::vector<std::uint64_t>> sample_indices;
  std::optional<std::uint64_t> mmap_window_mb;
  // Where the batches are decoded; the entry's choice, the process-wide pool unless it says.
  PoolPolicy pool = PoolPolicy::global();
};

class BedChunkReader {
 public:
  // Throws ValueError for option errors, RuntimeError for file and selection errors; a private
  // pool that cannot be built throws PoolError, after every other check.
  explicit BedChunkReader(const BedReaderArgs& args);

  std::size_t n_samples() const noexcept { return samples_.size(); }
  // Markers to be visited, before quality control.
  std::uint64_t n_snps() const noexcept { return markers_ ? markers_->size() : source_.n_snps; }
  const std::vector<std::string>& sample_ids() const noexcept { return samples_.ids; }

  // The next chunk, or nullopt once the input is exhausted. Throws ValueError
  // "chunk_size must be > 0" (nothing moves) and RuntimeError for read errors. With `into`
  // (room for min(chunk_size, n_snps()) rows of n_samples() values) the rows are written there and the
  // chunk's own values stay empty: a caller reusing one buffer spares the fresh pages.
  std::optional<GenotypeChunk> next_chunk(std::uint64_t chunk_size, float* into = nullptr);

 private:
  void read_parallel(GenotypeChunk& chunk, std::uint64_t chunk_size, float* into);
  void read_window(GenotypeChunk& chunk, std::uint64_t chunk_size, float* into);
  void push_site(GenotypeChunk& chunk, std::uint64_t marker, bool flip) const;

  gfcore::BedSource source_;
  gfcore::SnpQcParams qc_;
  SampleSelection samples_;
  std::optional<std::vector<std::uint64_t>> markers_;
  std::uint64_t list_cursor_ = 0;
  PoolPolicy policy_ = PoolPolicy::serial();
  Pool pool_{PoolPolicy::serial()};
};

}  // namespace veskar::gfreader
