// Accumulation kernels of the GLM scans, built once per instruction set.
//
// For a group of markers they run the sample loop of the marker fit: with the sample rows
// z_i = [y_i, 0, x_i0 .. x_i(q0-1), 0 ...] each marker's lanes accumulate z_i·g_i in sample
// order, the second lane taking g_i·g_i. The lanes are thus [g'y, g'g, X'g ...]. Each lane
// is its own sequential sum, so every instruction set gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veskar::assoc::glm_kernel {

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

// The sample rows of a model: n rows of `stride` values of which the first `used` (q0 + 2)
// are the model's. `fusable`: every value is finite and at most 2^1022 in magnitude, so its
// product with a dosage of 0, 1 or 2 is exact, and a fused multiply-add of such a product
// rounds exactly as the product followed by the add (a kernel may fuse those steps).
struct SampleRows {
  const double* z;
  std::size_t n;
  std::size_t stride;
  std::size_t used;
  bool fusable;
};

// Both run markers [begin, end); the sink gets at least `used` lanes per marker.
struct Kernels {
  void (*dense)(const SampleRows& rows, const DenseSource& src, std::size_t begin, std::size_t end, Sink sink,
                void* ctx);
  void (*packed)(const SampleRows& rows, const PackedSource& src, std::size_t begin, std::size_t end, Sink sink,
                 void* ctx);
};

// Markers that the kernels fit side by side: runs of whole groups keep every lane busy.
inline constexpr std::size_t kMarkerGroup = 8;

// The lane count of q0 covariates (a multiple of 4).
inline std::size_t lane_count(std::size_t q0) { return (q0 + 2 + 3) / 4 * 4; }

Kernels generic_kernels();
Kernels avx2_kernels();    // needs AVX2 and FMA
Kernels avx512_kernels();  // needs AVX-512 F, DQ, VL and BW

// The best set the running processor supports.
const Kernels& best_kernels();

}  // namespace veskar::assoc::glm_kernel
