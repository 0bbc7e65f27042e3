// Products of an ADMIXTURE genotype matrix G (uint8 markers x samples, 3 = missing, any other
// value a dosage; any layout), centred by twice the allele frequencies f, with a thin dense
// Omega: A·Omega (M x K) and A'·Omega (N x K), A[j, i] = G[j, i] - 2 f[j] in float32 and 0
// for a missing call. Omega and f are copied before anything is written, so an output may be
// the same memory as either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/matrix_view.hpp"
#include "common/threads.hpp"

namespace veskar::rsvd {

// out[j, c] = sum over samples i in order of A[j, i]·Omega[i, c] (float32); Omega N x K,
// f M values, out M x K. Rows run in parallel, each in one task.
void multiply_a_omega(ThreadPool& pool, const StridedView<std::uint8_t>& g, const StridedView<float>& omega,
                      std::span<const float> f, float* out);
// out[i, c] = sum over markers j in order of A[j, i]·Omega[j, c] (float32); Omega M x K,
// out N x K. Samples run in parallel, each summed over all markers in order.
void multiply_at_omega(ThreadPool& pool, const StridedView<std::uint8_t>& g, const StridedView<float>& omega,
                       std::span<const float> f, float* out);

// A·Omega into a flat out buffer with Omega a flat N x K buffer. Checks, in order:
// "shape mismatch: f length={} expected {}", "shape mismatch: omega length={} expected {}",
// "shape mismatch: out length={} expected {}" (out must hold M·K values, whatever its shape).
void a_omega_rows(ThreadPool& pool, const StridedView<std::uint8_t>& g, std::span<const float> omega,
                  std::span<const float> f, std::span<float> out, std::size_t k);
// A'·Omega into a flat out buffer, Omega a flat M x K buffer, in tiles of `tile` samples (0
// reads as 1); every marker sum is a fold over fixed chunks of markers (products.hpp), so
// the result depends neither on the tile nor on the pool. The same checks with M·K and K·N.
void at_omega_tiles(ThreadPool& pool, const StridedView<std::uint8_t>& g, std::span<const float> omega,
                    std::span<const float> f, std::span<float> out, std::size_t k, std::size_t tile);

}  // namespace veskar::rsvd
