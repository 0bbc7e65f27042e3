// The genomic relationship matrix of packed 2-bit PLINK rows, accumulated a block of markers at
// a time into a caller's n x n float64 matrix, so that a .bed of any length streams through
// n² + one block of memory.
//
// Each marker is standardised over the selected samples from its called genotypes: with p the
// frequency of the counted allele among the calls, z = (g - 2p) / sqrt(2p(1 - p)) (the
// standardised form) or z = g - 2p (the centred form); a missing call is z = 0, the mean.
// The matrix gains Z Zᵀ over the markers that vary: those whose calls among the selected
// samples are not all alike (a marker whose calls are all heterozygous has z = 0 everywhere and
// does not vary). A marker without a call among the selected samples, or with a minor-allele
// frequency below min_maf, is left out. Optionally a second matrix gains C Cᵀ, C the called
// indicator of the markers not left out (those that do not vary included): how many markers
// each pair has both called, plink2's and GCTA's divisor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/call_context.hpp"

namespace veskar::kinship {

inline constexpr const char* kInterruptedText = "Interrupted by user (Ctrl+C).";

struct GrmInput {
  const std::uint8_t* packed = nullptr;  // n_snps rows of bytes_per_snp bytes
  std::size_t n_snps = 0;
  std::size_t bytes_per_snp = 0;
  std::uint64_t n_samples = 0;
  const std::uint64_t* samples = nullptr;  // the selected samples in output order; null: all
  std::size_t n_sel = 0;                   // output side
};

struct GrmOptions {
  bool standardize = true;
  double min_maf = 0.0;
  // Markers decoded and multiplied at a time. The bits of the result depend on where blocks
  // start (at multiples of `block` from a call's first row), never on the thread count.
  std::size_t block = 256;
};

// Output tiles of the products: fixed by the matrix size alone, so that each element is made
// by the same product whatever the number of workers.
inline constexpr std::size_t kGrmTile = 512;

// out (n_sel x n_sel, row-major, leading dimension n_sel) += Z Zᵀ over the markers of `in`;
// both triangles are written (the lower one accumulates, the upper one is its mirror, so the
// caller's upper triangle is replaced); the same for `pair_counts` when not null. Returns the
// number of markers that vary (GEMMA's divisor: its -gk leaves out a marker whose calls are all
// alike). Checks hooks.interrupt between blocks.
std::uint64_t grm_accumulate(const Pool& pool, const GrmInput& in, const GrmOptions& o, double* out,
                             double* pair_counts, const CallHooks& hooks);

// ---- float32 products, one matrix ----------------------------------------------------------
//
// The same matrix at the machine's float32 rate: Z Zᵀ is made of float32 products of
// kGrmF32Chunk varying markers of a block at a time (per output tile of kGrmF32Tile, made by
// OpenBLAS on one thread), each added to the float64 sums at once, so that it agrees with a
// float64 product to about 1e-7 of the matrix's largest element. The pair counts need no matrix of their own: a pair
// has both calls in (markers counted) - (missing in i) - (missing in j) + (missing in both), and the last term, the
// only one per pair, is kept in the upper triangle of `out` until grm_finish divides.

inline constexpr std::size_t kGrmF32Tile = 1024;
// Varying markers of a block multiplied in float32 at a time before their product joins the
// float64 sums (the chunks are counted within a block, so the bits follow the blocks only).
inline constexpr std::size_t kGrmF32Chunk = 512;

// out (n_sel x n_sel, row-major): its lower triangle (the diagonal included) gains Z Zᵀ over
// the markers of `in`. With `missing` (n_sel + 1 counters): missing[s] gains the markers
// counted (those not left out) where sample s has no call, missing[n_sel] the markers
// counted, and out's strict upper triangle gains at (j, i), j < i, the markers counted where
// both i and j have no call; without it the upper triangle is not touched. Start from zeros.
// Returns the number of markers that vary. The bits depend on where blocks start (multiples
// of o.block from the call's first row), never on the thread count. Checks hooks.interrupt
// between blocks.
std::uint64_t grm_accumulate_f32(const Pool& pool, const GrmInput& in, const GrmOptions& o, double* out,
                                 std::uint64_t* missing, const CallHooks& hooks);

// The matrix from the sums of grm_accumulate_f32 (n x n, in place): each pair divided by the
// markers called in both (with `missing`, whose counts it read) or by `divisor` (without), and
// the upper triangle set to the mirror of the lower one. Throws ValueError "samples {a} and {b}
// share no called marker" (a <= b, the first such pair in row order; out unchanged) or
// "n_markers must be > 0" (divisor 0 without `missing`).
void grm_finish(const Pool& pool, std::size_t n, double* out, const std::uint64_t* missing, std::uint64_t divisor);

}  // namespace veskar::kinship
