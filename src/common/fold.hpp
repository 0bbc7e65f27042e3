// Deterministic parallel folds (the ADMIXTURE kernels, the randomised SVD's products): a range
// cut into consecutive chunks, one private accumulator per chunk, accumulators combined
// pairwise (left += right) in a fixed tree, so a result depends on the chunking only, never
// on the scheduling.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "common/threads.hpp"

namespace veskar {

struct Chunking {
  std::size_t size = 1;   // items per chunk (the last may be shorter)
  std::size_t count = 0;  // number of chunks
  std::size_t begin(std::size_t c) const { return c * size; }
};

// About one chunk per worker: size = ceil(n / workers).
inline Chunking chunks_per_worker(std::size_t n, std::size_t workers) {
  Chunking c;
  const std::size_t t = std::max<std::size_t>(workers, 1);
  c.size = std::max<std::size_t>((n + t - 1) / t, 1);
  c.count = (n + c.size - 1) / c.size;
  return c;
}
inline Chunking chunks_of(std::size_t n, std::size_t size) {
  Chunking c;
  c.size = std::max<std::size_t>(size, 1);
  c.count = (n + c.size - 1) / c.size;
  return c;
}

// body(chunk_index, begin, end) for every chunk of [0, n), in parallel.
template <class F>
void for_each_chunk(ThreadPool& pool, std::size_t n, const Chunking& ch, F&& body) {
  pool.parallel_for(0, ch.count, [&](std::size_t b, std::size_t e) {
    for (std::size_t c = b; c < e; ++c) body(c, ch.begin(c), std::min(n, ch.begin(c) + ch.size));
  });
}

// parts[0] += parts[1], parts[2] += parts[3], ...; then parts[0] += parts[2], ... until one is left.
template <class Acc, class Add>
void combine_pairwise(std::vector<Acc>& parts, Add add) {
  for (std::size_t step = 1; step < parts.size(); step *= 2)
    for (std::size_t a = 0; a + step < parts.size(); a += 2 * step) add(parts[a], parts[a + step]);
}

}  // namespace veskar
