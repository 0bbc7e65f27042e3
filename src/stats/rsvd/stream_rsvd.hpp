// Randomised SVD straight from a genotype file: the same shifted power iteration as the
// packed-subset SVD, with the basis re-orthonormalised by the thin SVD, every product made by
// a pass over the file (or on the mapped .bed of a PLINK prefix, packed_rows.hpp).
//
// A is the kept rows (markers that pass prepare_stream_row), centred by twice their allele
// frequency. Markers output: the squared singular values and the left singular vectors (one
// row per kept marker); Samples output: the squared singular values divided by varsum (the
// summed 2p(1 - p) of the kept markers) and the right singular vectors (one row per sample).
//
// Memory on the file path does not grow with the number of markers for the Samples output:
// Omega is drawn row by row as the sketch pass reaches each row, the frequencies are taken
// again from each prepared row, A·Q and A'·(A·Q) are made in one pass row by row, and the
// final SVD gathers its Gram matrix as the rows go by. The Markers output holds A·Q of the
// last pass (as large as its result).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/call_context.hpp"
#include "common/threads.hpp"
#include "stats/rsvd/settings.hpp"
#include "stats/rsvd/stream_source.hpp"

namespace veskar::rsvd {

enum class StreamOutput { Markers, Samples };

struct StreamOptions {
  std::size_t k = 1;
  std::uint64_t seed = 42;
  std::size_t power = 5;
  float tol = 0.1f;
};

struct StreamResult {
  std::size_t components = 0;
  std::size_t rows = 0;        // rows of `vectors`: kept markers or samples
  std::vector<float> values;   // components
  std::vector<float> vectors;  // rows x components
};

// The sketch width and component count of a streaming SVD: width = min(kept rows, samples,
// max(k' + 10, 20)), components = min(k', width), k' = min(k, kept rows) for Markers and
// min(k, samples) for Samples.
struct StreamSizes {
  std::size_t components, width;
};
StreamSizes stream_sizes(StreamOutput what, std::size_t k, std::size_t n_kept, std::size_t n_samples);

// Throws RuntimeError: "no SNPs passed filtering in streaming RSVD", "invalid scaling
// denominator in streaming RSVD (varsum <= 0)", the pass checks, the sources' messages.
StreamResult rsvd_stream(ThreadPool& pool, const RsvdSettings& settings, const StreamConfig& config,
                         const StreamOptions& o, StreamOutput what, const CallHooks& hooks = {});

}  // namespace veskar::rsvd
