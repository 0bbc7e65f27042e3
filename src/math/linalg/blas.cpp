#include "math/linalg/blas.hpp"

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

#include "common/error.hpp"
#include "math/linalg/blas_api.hpp"

namespace veskar::linalg {

namespace {
std::mutex g_guard_mutex;
std::size_t g_guard_count = 0;
int g_saved_threads = 1;
}  // namespace

BlasSingleThread::BlasSingleThread() {
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  if (g_guard_count++ == 0) {
    g_saved_threads = blas::openblas_get_num_threads();
    if (g_saved_threads != 1) blas::openblas_set_num_threads(1);
  }
}

BlasSingleThread::~BlasSingleThread() {
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  if (--g_guard_count == 0 && g_saved_threads != 1) blas::openblas_set_num_threads(g_saved_threads);
}

void sgemm_a_bt(const float* a, std::size_t rows, std::size_t k, const float* b, std::size_t n_out, float* out,
                std::size_t ldc) {
  if (rows == 0 || n_out == 0) return;
  if (ldc == 0) ldc = n_out;
  if (k > INT_MAX || n_out > INT_MAX || ldc > INT_MAX)
    throw InternalAbort("sgemm dimensions exceed the BLAS index range");
  const int kk = static_cast<int>(k), nn = static_cast<int>(n_out), ld = static_cast<int>(ldc);
  if (k == 0) {
    for (std::size_t i = 0; i < rows; ++i) std::fill(out + i * ldc, out + i * ldc + n_out, 0.0f);
    return;
  }
  // An element must not depend on the size of the product it is part of (the scans cut their
  // products into tiles by worker count). OpenBLAS switches to other kernels for small
  // products, chosen by rows * n_out * k, so a product under kPadVolume is padded with zero rows.
  constexpr double kPadVolume = 2e6;
  const double row_volume = static_cast<double>(n_out) * static_cast<double>(k);
  if (static_cast<double>(rows) * row_volume <= kPadVolume) {
    const auto padded = static_cast<std::size_t>(kPadVolume / row_volume) + 1;
    thread_local std::vector<float> pa, pout;
    pa.assign(padded * k, 0.0f);
    std::copy(a, a + rows * k, pa.begin());
    pout.resize(padded * n_out);
    blas::cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(padded), nn, kk, 1.0f, pa.data(), kk, b,
                      kk, 0.0f, pout.data(), nn);
    for (std::size_t i = 0; i < rows; ++i)
      std::copy(pout.begin() + static_cast<std::ptrdiff_t>(i * n_out),
                pout.begin() + static_cast<std::ptrdiff_t>((i + 1) * n_out), out + i * ldc);
    return;
  }
  // BLAS counts rows in int: a taller product is cut into row pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t r0 = 0; r0 < rows; r0 += kPiece) {
    const int m = static_cast<int>(std::min(kPiece, rows - r0));
    blas::cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, nn, kk, 1.0f, a + r0 * k, kk, b, kk, 0.0f,
                      out + r0 * ldc, ld);
  }
}

}  // namespace veskar::linalg
