/*
 * Reads a numeric genotype matrix in chunks of markers over a chosen set of samples. The
 * constructor opens the source and resolves the sample and marker selections once. next_chunk
 * walks either the marker list, with list_cursor_, or the file's rows, with source_.cursor, and
 * groups consecutive row numbers into runs that it hands to read_run. read_run reads straight into
 * the output when the selection is every sample in file order. Otherwise it reads whole rows in
 * bounded blocks into full_rows_ and gathers the chosen columns from them.
 */
#include "io/gfreader/txt_chunk_reader.hpp"

#include <algorithm>

#include "common/error.hpp"

namespace veskar::gfreader {

namespace {

// Rows of full width read at once for a sample subset: bounds the scratch.
constexpr std::uint64_t kSubsetReadBytes = std::uint64_t{4} << 20;

}  // namespace

TxtChunkReader::TxtChunkReader(const TxtReaderArgs& a) : source_(gfcore::open_txt(a.path, a.delimiter)) {
  samples_ = select_samples(source_.sample_ids, a.sample_ids, a.sample_indices);
  markers_ = select_markers(source_.sites, a.markers);
}

void TxtChunkReader::read_run(std::uint64_t first, std::uint64_t count, float* out) {
  const std::size_t cols = samples_.size();
  if (samples_.all_in_file_order) {
    gfcore::read_txt_rows(source_, first, count, out);
    return;
  }
  const std::uint64_t width = source_.n_samples;
  // The number of full rows per read, so that the scratch stays near 4 MiB: with row_bytes of 1
  // MiB, 4 rows are read at a time, and a row wider than 4 MiB still reads 1. The inner max keeps
  // a row_bytes of 0 from dividing by zero.
  const std::uint64_t block =
      std::max<std::uint64_t>(1, kSubsetReadBytes / std::max<std::uint64_t>(source_.row_bytes, 1));
  for (std::uint64_t done = 0; done < count;) {
    const std::uint64_t n = std::min(block, count - done);
    full_rows_.resize(static_cast<std::size_t>(n * width));
    gfcore::read_txt_rows(source_, first + done, n, full_rows_.data());
    for (std::uint64_t r = 0; r < n; ++r)
      gather_sample_values(std::span<const float>(full_rows_.data() + r * width, width), samples_.indices,
                           out + (done + r) * cols);
    done += n;
  }
}

std::optional<GenotypeChunk> TxtChunkReader::next_chunk(std::uint64_t chunk_size) {
  if (chunk_size == 0) value_error("chunk_size must be > 0");
  const std::uint64_t cursor = markers_ ? list_cursor_ : source_.cursor;
  const std::uint64_t end = markers_ ? markers_->size() : source_.n_rows;
  // The cursor is only ever set to cursor + rows, which is never past end, so this subtraction
  // cannot wrap.
  const std::uint64_t rows = std::min(chunk_size, end - cursor);
  if (rows == 0) return std::nullopt;
  GenotypeChunk chunk;
  chunk.cols = samples_.size();
  chunk.rows = static_cast<std::size_t>(rows);
  chunk.values.resize(chunk.rows * chunk.cols);
  chunk.sites.reserve(chunk.rows);
  auto marker = [&](std::uint64_t k) { return markers_ ? (*markers_)[cursor + k] : cursor + k; };
  for (std::uint64_t k = 0; k < rows;) {
    // A run of consecutive markers is one read.
    const std::uint64_t first = marker(k);
    std::uint64_t run = 1;
    // Without a marker list the rows are consecutive, so one run covers the whole chunk.
    if (!markers_) run = rows - k;
    else
      while (k + run < rows && marker(k + run) == first + run) ++run;
    read_run(first, run, chunk.values.data() + k * chunk.cols);
    for (std::uint64_t r = 0; r < run; ++r) chunk.sites.push_back(source_.sites[first + r]);
    k += run;
  }
  (markers_ ? list_cursor_ : source_.cursor) = cursor + rows;
  return chunk;
}

}  // namespace veskar::gfreader
