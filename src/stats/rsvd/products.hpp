// The two products of the randomised SVDs on a centred genotype matrix A (panel.hpp), run on a
// pool. Results never depend on the pool's size: A·M computes each output row in one task, in
// column order; A'·M either sums every row in order (Serial) or folds: rows cut into chunks
// whose sizes depend on the row count alone, each chunk summed in order, the chunk sums then
// added pairwise in a fixed tree (chunk 0 += 1, 2 += 3, ...; then 0 += 2, ...).
#pragma once

#include <cstddef>
#include <vector>

#include "common/matrix_view.hpp"
#include "common/threads.hpp"
#include "stats/rsvd/panel.hpp"

namespace veskar::rsvd {

// A dense multiplier in the kernels' padded layout.
struct Multiplier {
  std::vector<float> data;  // rows x ld, zero past width
  std::size_t rows = 0, width = 0, ld = 0;
  bool finite = true;
  panel::Mult view() const { return panel::Mult{data.data(), ld, width, finite}; }
};
Multiplier make_multiplier(const StridedView<float>& m);

// Rows [r0, r1) of A·M into out (row r at out + (r - r0)·M.width), overwritten.
void a_product(ThreadPool& pool, const panel::Geno& a, const Multiplier& m, std::size_t r0, std::size_t r1, float* out);

enum class RowOrder { Serial, Fold };

// Rows of one fold chunk for a matrix of n_rows rows.
std::size_t fold_chunk_rows(std::size_t n_rows);

// Columns [c0, c1) of A'·M into out ((c1 - c0) x M.width, row-major), overwritten.
void at_product(ThreadPool& pool, const panel::Geno& a, const Multiplier& m, std::size_t c0, std::size_t c1,
                RowOrder order, float* out);

}  // namespace veskar::rsvd
