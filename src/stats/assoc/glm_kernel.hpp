// Accumulation kernels of the GLM scans, built once per instruction set.
//
// For a group of markers they run the sample loop of the marker fit: with the sample rows
// z_i = [y_i, 0, x_i0 .. x_i(q0-1), 0 ...] each marker's lanes accumulate z_i·g_i in sample
// order, the second lane taking g_i·g_i. The lanes are thus [g'y, g'g, X'g ...]. Each lane
// is its own sequential sum, so every instruction set gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veskar::stats::glm_kernel {

struct DenseSource {
  const float* data;  // marker rows
  std::size_t stride;
};

struct PackedSource {
  const std::uint8_t* data;
  std::size_t bytes_per_row;
  const bool* flip;
  const float* maf;
  const std::uint64_t* samples;  // null: sample i
};

// Called with the finished lanes of one marker.
using Sink = void (*)(void* ctx, std::size_t marker, const double* lanes);

// Both run markers [begin, end): z holds n sample rows of `stride` values of which the first
// `used` (q0 + 2) are the model's; the sink gets at least `used` lanes per marker.
struct Kernels {
  void (*dense)(const double* z, std::size_t n, std::size_t stride, std::size_t used, const DenseSource& src,
                std::size_t begin, std::size_t end, Sink sink, void* ctx);
  void (*packed)(const double* z, std::size_t n, std::size_t stride, std::size_t used, const PackedSource& src,
                 std::size_t begin, std::size_t end, Sink sink, void* ctx);
};

// Markers that the kernels fit side by side: runs of whole groups keep every lane busy.
inline constexpr std::size_t kMarkerGroup = 8;

// The lane count of q0 covariates (a multiple of 4).
inline std::size_t lane_count(std::size_t q0) { return (q0 + 2 + 3) / 4 * 4; }

Kernels generic_kernels();
Kernels avx2_kernels();
Kernels avx512_kernels();

// The best set the running processor supports.
const Kernels& best_kernels();

}  // namespace veskar::stats::glm_kernel
