/*
 * Computes centred genotype products with a dense Omega by wrapping the uint8 view and a private
 * copy of f in a U8 panel::Geno, turning Omega into a Multiplier, and handing both to a_product or
 * at_product on the pool. The flat-buffer variants check lengths first, and the A' variant walks
 * the samples in tiles.
 */
#include "stats/rsvd/omega.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "stats/rsvd/products.hpp"

namespace veskar::rsvd {

namespace {

// Only describes the view: base, strides and shape come from g, and centre points into f, so f
// must outlive every product that uses the result.
panel::Geno u8_geno(const StridedView<std::uint8_t>& g, const std::vector<float>& f) {
  panel::Geno a;
  a.kind = panel::GenoKind::U8;
  a.base = g.data;
  a.row_stride = g.row_stride;
  a.col_stride = g.col_stride;
  a.centre = f.data();
  a.n_rows = g.rows;
  a.n_cols = g.cols;
  return a;
}

// Throws the "shape mismatch" message naming the buffer, with the observed and expected lengths.
void check_length(const char* what, std::size_t got, std::size_t expected) {
  if (got != expected)
    runtime_error(std::string("shape mismatch: ") + what + " length=" + std::to_string(got) + " expected " +
                  std::to_string(expected));
}

void check_f(std::span<const float> f, std::size_t m) { check_length("f", f.size(), m); }

}  // namespace

void multiply_a_omega(ThreadPool& pool, const StridedView<std::uint8_t>& g, const StridedView<float>& omega,
                      std::span<const float> f, float* out) {
  // The centre points into this copy, not into the caller's f, so out may share memory with f.
  const std::vector<float> fc(f.begin(), f.end());
  const Multiplier m = make_multiplier(omega);
  a_product(pool, u8_geno(g, fc), m, 0, g.rows, out);
}

void multiply_at_omega(ThreadPool& pool, const StridedView<std::uint8_t>& g, const StridedView<float>& omega,
                       std::span<const float> f, float* out) {
  const std::vector<float> fc(f.begin(), f.end());
  const Multiplier m = make_multiplier(omega);
  // RowOrder::Serial sums each sample over every marker in order, as the header promises.
  at_product(pool, u8_geno(g, fc), m, 0, g.cols, RowOrder::Serial, out);
}

void a_omega_rows(ThreadPool& pool, const StridedView<std::uint8_t>& g, std::span<const float> omega,
                  std::span<const float> f, std::span<float> out, std::size_t k) {
  // The checks run in this order, so with several bad lengths only the first one is reported.
  check_f(f, g.rows);
  check_length("omega", omega.size(), g.cols * k);
  check_length("out", out.size(), g.rows * k);
  // k = 0 returns only after the checks, so empty buffers must still match their expected lengths
  // of 0.
  if (k == 0) return;
  const std::vector<float> fc(f.begin(), f.end());
  const Multiplier m = make_multiplier(StridedView<float>::dense(omega.data(), g.cols, k));
  a_product(pool, u8_geno(g, fc), m, 0, g.rows, out.data());
}

void at_omega_tiles(ThreadPool& pool, const StridedView<std::uint8_t>& g, std::span<const float> omega,
                    std::span<const float> f, std::span<float> out, std::size_t k, std::size_t tile) {
  check_f(f, g.rows);
  check_length("omega", omega.size(), g.rows * k);
  check_length("out", out.size(), k * g.cols);
  if (k == 0) return;
  const std::vector<float> fc(f.begin(), f.end());
  const Multiplier m = make_multiplier(StridedView<float>::dense(omega.data(), g.rows, k));
  const panel::Geno a = u8_geno(g, fc);
  // Clamps the tile to [1, n]: tile 0 with n = 5 gives 1, tile 4096 with n = 1000 gives one pass
  // of 1000, and n = 0 gives 1 with no passes.
  const std::size_t n = g.cols, t = std::max<std::size_t>(std::min(std::max<std::size_t>(tile, 1), n), 1);
  // out is N x K row-major, so the tile starting at sample c0 writes from offset c0·k.
  for (std::size_t c0 = 0; c0 < n; c0 += t)
    at_product(pool, a, m, c0, std::min(n, c0 + t), RowOrder::Fold, out.data() + c0 * k);
}

}  // namespace veskar::rsvd
