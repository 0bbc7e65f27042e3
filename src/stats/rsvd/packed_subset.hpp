// Randomised SVD of a subset of the samples of packed 2-bit PLINK rows, never unpacked: the
// leading eigenvalues and sample eigenvectors of A'A / varsum, A being the genotypes of the
// selected samples turned to the minor allele and centred (missing calls count as 0), varsum
// the summed expected variance 2m(1 - m) of the markers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/call_context.hpp"
#include "common/threads.hpp"

namespace veskar::rsvd {

// The text of the KeyboardInterrupt that ends an interrupted randomised SVD.
inline constexpr const char* kInterruptedText = "Interrupted by user (Ctrl+C).";

struct PackedSubsetInput {
  const std::uint8_t* packed = nullptr;  // n_snps rows of bytes_per_snp bytes, row-major
  std::size_t n_snps = 0;
  std::size_t bytes_per_snp = 0;
  std::uint64_t n_samples = 0;
  // The selected samples in the caller's order (repeats allowed); empty = all samples.
  std::vector<std::uint64_t> samples;
};

struct PackedSubsetOptions {
  std::size_t k = 1;
  std::uint64_t seed = 42;
  std::size_t power = 5;
  float tol = 0.1f;
  std::size_t tile = 1024;  // samples per block of the A' product (>= 1)
};

struct PackedSubsetResult {
  std::size_t components = 0;          // min(k, selected samples, sketch width)
  std::vector<float> eigvals;          // components
  std::vector<float> eigvecs;          // selected samples x components
  std::vector<float> row_maf;          // n_snps
  std::vector<std::uint8_t> row_flip;  // n_snps, 0 or 1
};

// Per-marker statistics over the selected samples: row_maf, row_flip and varsum.
struct PackedRowStats {
  std::vector<float> row_maf;
  std::vector<std::uint8_t> row_flip;
  double varsum = 0.0;
};
PackedRowStats packed_subset_row_stats(ThreadPool& pool, const PackedSubsetInput& in, const CallHooks& hooks);

// Throws RuntimeError: "invalid scaling denominator in packed subset RSVD" and the
// factorisations' messages. The interrupt hook runs on the calling thread every 1024 markers
// of the statistics, before each block of a product, in each power iteration and every 1024
// rows of the final SVD; its exception passes through.
PackedSubsetResult rsvd_packed_subset(ThreadPool& pool, const PackedSubsetInput& in, const PackedSubsetOptions& o,
                                      const CallHooks& hooks);

}  // namespace veskar::rsvd
