#include "stats/rsvd/products.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/fold.hpp"

namespace veskar::rsvd {

namespace {

// Columns of A per task of A'·M (a multiple of every kernel's lane count): the packed bytes
// of a run of rows for these columns stay in the first-level cache while they are decoded.
constexpr std::size_t kColumnsPerTask = 256;
// Fold chunks: at least this many rows each, and at most this many chunks.
constexpr std::size_t kFoldMinRows = 1024;
constexpr std::size_t kFoldMaxChunks = 64;

}  // namespace

Multiplier make_multiplier(const StridedView<float>& m) {
  const panel::Kernels& k = panel::kernels();
  Multiplier out;
  out.rows = m.rows;
  out.width = m.cols;
  out.ld = k.padded_width(m.cols);
  out.data.assign(m.rows * out.ld, 0.0f);
  bool finite = true;
  for (std::size_t i = 0; i < m.rows; ++i) {
    float* row = out.data.data() + i * out.ld;
    for (std::size_t c = 0; c < m.cols; ++c) {
      const float v = m.at(i, c);
      finite &= std::isfinite(v);
      row[c] = v;
    }
  }
  out.finite = finite;
  return out;
}

void a_product(ThreadPool& pool, const panel::Geno& a, const Multiplier& m, std::size_t r0, std::size_t r1,
               float* out) {
  if (r1 <= r0 || m.width == 0) return;
  const panel::Kernels& k = panel::kernels();
  const std::size_t w = k.lanes, groups = (r1 - r0 + w - 1) / w;
  const panel::Mult mv = m.view();
  pool.parallel_for(0, groups, [&](std::size_t b, std::size_t e) {
    const std::size_t lo = r0 + b * w, hi = std::min(r1, r0 + e * w);
    k.a_rows(a, mv, lo, hi, out + (lo - r0) * m.width, m.width);
  });
}

std::size_t fold_chunk_rows(std::size_t n_rows) {
  return std::max(kFoldMinRows, (n_rows + kFoldMaxChunks - 1) / kFoldMaxChunks);
}

void at_product(ThreadPool& pool, const panel::Geno& a, const Multiplier& m, std::size_t c0, std::size_t c1,
                RowOrder order, float* out) {
  const std::size_t cols = c1 - c0;
  std::fill(out, out + cols * m.width, 0.0f);
  if (cols == 0 || m.width == 0) return;
  const panel::Kernels& k = panel::kernels();
  const std::size_t n_rows = a.n_rows;
  const Chunking chunks =
      order == RowOrder::Fold ? chunks_of(n_rows, fold_chunk_rows(n_rows)) : chunks_of(n_rows, n_rows);
  if (chunks.count == 0) return;
  const std::size_t tasks_per_chunk = (cols + kColumnsPerTask - 1) / kColumnsPerTask;
  const std::size_t panel_floats = panel::panel_size(k, cols, m.ld);
  // Each task zeroes and fills its own slice; nothing is written twice.
  std::vector<std::unique_ptr<float[]>> parts(chunks.count);
  for (auto& p : parts) p.reset(new float[panel_floats]);
  const panel::Mult mv = m.view();
  pool.parallel_for(0, chunks.count * tasks_per_chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      const std::size_t ch = t / tasks_per_chunk, part = t % tasks_per_chunk;
      const std::size_t r0 = chunks.begin(ch), r1 = std::min(n_rows, r0 + chunks.size);
      const std::size_t s0 = part * kColumnsPerTask, s1 = std::min(cols, s0 + kColumnsPerTask);
      float* acc = parts[ch].get() + (s0 / k.lanes) * m.ld * k.lanes;
      std::fill(acc, acc + panel::panel_size(k, s1 - s0, m.ld), 0.0f);
      k.at_cols(a, mv, r0, r1, c0 + s0, c0 + s1, acc);
    }
  });
  // The fixed pairwise tree, element by element (the same tree for every element).
  if (parts.size() > 1) {
    pool.parallel_for(
        0, panel_floats,
        [&](std::size_t b, std::size_t e) {
          for (std::size_t step = 1; step < parts.size(); step *= 2)
            for (std::size_t p = 0; p + step < parts.size(); p += 2 * step) {
              float* l = parts[p].get();
              const float* r = parts[p + step].get();
              for (std::size_t i = b; i < e; ++i) l[i] += r[i];
            }
        },
        4096);
  }
  const float* acc = parts[0].get();
  pool.parallel_for(
      0, cols,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t s = b; s < e; ++s)
          for (std::size_t c = 0; c < m.width; ++c) out[s * m.width + c] = panel::panel_at(k, acc, m.ld, s, c);
      },
      256);
}

}  // namespace veskar::rsvd
