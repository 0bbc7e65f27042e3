// Chunk readers over sources read strictly in file order (VCF, HapMap): no marker
// selection; each row's selected samples are picked out of the full row, then QC'd.
// Reading runs on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "io/gfcore/row_source.hpp"
#include "io/gfreader/genotype_chunk.hpp"
#include "io/gfreader/reader_options.hpp"

namespace veskar::gfreader {

struct StreamReaderArgs {
  std::string path;
  ReaderQcArgs qc;
  std::optional<std::vector<std::string>> sample_ids;
  std::optional<std::vector<std::uint64_t>> sample_indices;
};

class StreamChunkReader {
 public:
  const std::vector<std::string>& sample_ids() const noexcept { return samples_.ids; }
  // The next chunk, or nullopt at the end of the file. Throws ValueError
  // "chunk_size must be > 0" and RuntimeError for read and decompression errors; an error
  // met after rows were collected is raised by the next call, so those rows are not lost.
  std::optional<GenotypeChunk> next_chunk(std::uint64_t chunk_size);

 protected:
  // Opener: (path, QC stored in the source) -> source.
  using Opener = std::unique_ptr<gfcore::RowSource> (*)(const std::string&, const gfcore::SnpQcParams&);
  StreamChunkReader(const StreamReaderArgs& args, Opener open);

 private:
  std::unique_ptr<gfcore::RowSource> source_;
  gfcore::SnpQcParams qc_;
  SampleSelection samples_;
  std::vector<float> full_row_;  // scratch for a selection that is not every sample in order
  bool exhausted_ = false;
  std::optional<BoundaryError> pending_;  // a read error held back behind a returned chunk
};

struct VcfChunkReader : StreamChunkReader {
  explicit VcfChunkReader(const StreamReaderArgs& args);
};

struct HmpChunkReader : StreamChunkReader {
  explicit HmpChunkReader(const StreamReaderArgs& args);
};

}  // namespace veskar::gfreader
