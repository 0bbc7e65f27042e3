// The compiled steps of a FarmCPU analysis driven from Python.
//
//  - select_pseudo_qtns: the best marker of each position bin, then the most significant of
//    those (REM's candidates);
//  - extract_dense_rows / extract_packed_rows: chosen marker rows as `snp_pool`, float64, the
//    n samples x k candidates matrix stored column by column (candidate j's n values at j*n):
//    both consumers read it by candidate, REM as LAPACK's column-major input;
//  - farmcpu_ll_score (REM): -2 x the best log-likelihood over a grid of variance ratios of the
//    model whose genetic relationship is spanned by snp_pool's columns;
//  - ld_prune_candidates (SUPER): drops candidates linked to another by |r| >= thr, by p-value.
//
// All run on the calling thread, calling the interrupt hook between their steps (grid points,
// blocks of candidates); their products, decompositions and solves go through
// OpenBLAS held to one thread for the length of the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/call_context.hpp"
#include "common/matrix_view.hpp"
#include "common/uninit_buffer.hpp"

namespace veskar::assoc {

// Lead markers: bins are pos / sz rounded toward negative infinity (sz > 0); within a bin and
// then among the bin leads, p-values rank by the IEEE total order, ties by lower bin, then
// lower index. At most n_lead leads, returned in ascending marker order.
std::vector<std::uint64_t> select_pseudo_qtns(std::int64_t sz, std::uint64_t n_lead, std::span<const double> pvalue,
                                              std::span<const std::int64_t> pos);

// Every element is written by the extraction, so the buffer starts uninitialised.
using SnpPool = UninitVector<double>;

// snp_pool of the listed rows of g (markers x samples, any layout); every row index < g.rows.
SnpPool extract_dense_rows(const StridedView<float>& g, std::span<const std::uint64_t> rows);

// Packed 2-bit rows (one per marker) decoded with their flip and the missing-call fill of the
// packed kernels; samples: the selected samples (each < the rows' sample count).
struct PackedRows {
  RowMajorView<std::uint8_t> packed;
  const bool* flip = nullptr;
  const float* maf = nullptr;
};
SnpPool extract_packed_rows(const PackedRows& src, std::span<const std::uint64_t> rows,
                            std::span<const std::uint64_t> samples);

struct DeltaGrid {
  double exp_start = -5.0;
  double exp_end = 5.0;
  double step = 0.1;
  double svd_eps = 1e-8;
};

// Longest grid walked; a longer one is refused up front.
inline constexpr double kMaxGridPoints = 1e7;

// y: n values; x: n x q row-major; snp_pool: n x k column-major. Returns -2 x the best
// log-likelihood, or throws BoundaryError (RuntimeError) with the scorer's message.
double farmcpu_ll_score(std::span<const double> y, std::span<const double> x, std::size_t n, std::size_t q,
                        std::span<const double> snp_pool, std::size_t k, const DeltaGrid& grid,
                        const CallHooks& hooks = {});

// Keep mask (1 = keep) of the k candidates of snp_pool (n x k, column-major) with their p-values.
std::vector<std::uint8_t> ld_prune_candidates(std::span<const double> snp_pool, std::size_t n, std::size_t k,
                                              std::span<const double> pvalue, double thr, const CallHooks& hooks = {});

}  // namespace veskar::assoc
