// Thin wrappers over OpenBLAS (CBLAS) for the products of the scans.
//
// Our pools own all parallelism: a product called from a pool task must run on that task's
// thread alone, and one on the calling thread too, since OpenBLAS's threads would make its bits
// depend on their count. OpenBLAS's thread count is process-wide, so BlasSingleThread pins it
// to one for as long as any call holds a guard (on any thread) and restores the caller's
// setting when the last guard ends. Every entry that reaches BLAS takes one before its first
// product: before its pool starts, or at the start of its sequential computation.
#pragma once

#include <cstddef>

namespace veskar::linalg {

class BlasSingleThread {
 public:
  BlasSingleThread();
  ~BlasSingleThread();
  BlasSingleThread(const BlasSingleThread&) = delete;
  BlasSingleThread& operator=(const BlasSingleThread&) = delete;
};

// out (rows x n_out) = a (rows x k) * b' with b (n_out x k), all float32 row-major; a and b
// have rows of exactly k, out's rows are ldc apart (ldc >= n_out; 0 means n_out) and its
// previous content is ignored. An element's result does not depend on how many rows or
// columns the call has (small products are padded), so callers may cut a product into tiles
// of rows and columns of any size and get the same bits.
void sgemm_a_bt(const float* a, std::size_t rows, std::size_t k, const float* b, std::size_t n_out, float* out,
                std::size_t ldc = 0);

}  // namespace veskar::linalg
