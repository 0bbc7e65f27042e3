// The linked BLAS: it must dispatch to this processor's kernels, not a generic fallback; the
// one-thread guard holds OpenBLAS at one thread while any guard lives, on any thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "math/linalg/blas.hpp"
#include "math/linalg/blas_api.hpp"

namespace {

bool cpu_has_avx2() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line))
    if (line.rfind("flags", 0) == 0) return line.find(" avx2") != std::string::npos;
  return false;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(LinkedBlas, UsesThisProcessorsKernels) {
  const std::string core = lower(veskar::linalg::blas::openblas_get_corename());
  ASSERT_FALSE(core.empty());
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor (core " << core << ")";
  // OpenBLAS names its pre-AVX2 x86 fallbacks after these cores.
  for (const char* generic : {"prescott", "core2", "nehalem", "katmai", "coppermine", "northwood", "atom", "barcelona",
                              "opteron", "unknown", "generic", "sandybridge", "penryn", "dunnington"})
    EXPECT_NE(core, generic) << "the linked OpenBLAS runs its generic kernels on a processor with AVX2";
}

// A product through the mapped names gives the textbook result.
TEST(LinkedBlas, MappedSgemmAndCholesky) {
  const float a[6] = {1, 2, 3, 4, 5, 6};  // 2 x 3
  const float b[6] = {1, 0, 1, 0, 1, 1};  // 2 x 3, used transposed
  float c[4] = {};
  veskar::linalg::blas::cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 2, 2, 3, 1.0f, a, 3, b, 3, 0.0f, c, 2);
  EXPECT_EQ(c[0], 4.0f);
  EXPECT_EQ(c[1], 5.0f);
  EXPECT_EQ(c[2], 10.0f);
  EXPECT_EQ(c[3], 11.0f);
  double s[4] = {4, 2, 2, 5};
  ASSERT_EQ(veskar::linalg::blas::LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', 2, s, 2), 0);
  EXPECT_EQ(s[0], 2.0);
  EXPECT_EQ(s[2], 1.0);
  EXPECT_EQ(s[3], 2.0);
}

// Guards of several threads overlap (the scans that release the interpreter lock run from
// several Python threads at once): BLAS stays at one thread until the last guard ends, and
// then gets back the count it had.
TEST(BlasSingleThread, OneThreadWhileAnyGuardLivesThenTheCountBefore) {
  const int saved = veskar::linalg::blas::openblas_get_num_threads();
  veskar::linalg::blas::openblas_set_num_threads(3);
  const int before = veskar::linalg::blas::openblas_get_num_threads();
  if (before == 1) {
    veskar::linalg::blas::openblas_set_num_threads(saved);
    GTEST_SKIP() << "this OpenBLAS runs one thread only";
  }
  // Eight threads take and drop guards 2000 times each, checking the count inside each one.
  std::atomic<int> wrong{0};
  const auto overlap_guards = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          const veskar::linalg::BlasSingleThread one;
          if (veskar::linalg::blas::openblas_get_num_threads() != 1) ++wrong;
        }
      });
    for (auto& t : threads) t.join();
  };
  {
    const veskar::linalg::BlasSingleThread outer;
    overlap_guards();
    EXPECT_EQ(veskar::linalg::blas::openblas_get_num_threads(), 1);
  }
  EXPECT_EQ(veskar::linalg::blas::openblas_get_num_threads(), before);
  // Without an outer guard the threads' guards start and end the pinning among themselves.
  overlap_guards();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(veskar::linalg::blas::openblas_get_num_threads(), before);
  veskar::linalg::blas::openblas_set_num_threads(saved);
}
