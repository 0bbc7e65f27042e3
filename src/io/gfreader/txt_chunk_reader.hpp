// Chunked reading of a numeric genotype matrix (.npy, or delimited text through its NPY
// cache): each next_chunk returns up to chunk_size markers over the selected samples, with
// the values exactly as stored (no quality control, no fill, no flip) and each row's site
// unchanged. Reads run on the calling thread, consecutive rows in one read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/gfcore/txt_source.hpp"
#include "io/gfreader/genotype_chunk.hpp"
#include "io/gfreader/reader_options.hpp"

namespace veskar::gfreader {

struct TxtReaderArgs {
  std::string path;
  std::optional<std::string> delimiter;
  MarkerSelectionArgs markers;
  std::optional<std::vector<std::string>> sample_ids;
  std::optional<std::vector<std::uint64_t>> sample_indices;
};

class TxtChunkReader {
 public:
  // Throws RuntimeError for file and selection errors.
  explicit TxtChunkReader(const TxtReaderArgs& args);

  std::size_t n_samples() const noexcept { return samples_.size(); }
  // Markers to be visited.
  std::uint64_t n_snps() const noexcept { return markers_ ? markers_->size() : source_.n_rows; }
  const std::vector<std::string>& sample_ids() const noexcept { return samples_.ids; }

  // The next chunk, or nullopt once every marker was visited. Throws ValueError
  // "chunk_size must be > 0" and RuntimeError when the file no longer holds a row; a failing
  // call moves no cursor.
  std::optional<GenotypeChunk> next_chunk(std::uint64_t chunk_size);

 private:
  // count rows from `first` on, into out in selection order.
  void read_run(std::uint64_t first, std::uint64_t count, float* out);

  gfcore::TxtSource source_;
  SampleSelection samples_;
  std::optional<std::vector<std::uint64_t>> markers_;
  std::uint64_t list_cursor_ = 0;
  std::vector<float> full_rows_;  // scratch for a selection that is not every sample in order
};

}  // namespace veskar::gfreader
