// The linked BLAS: it must dispatch to this processor's kernels, not a generic fallback.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>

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
  const std::string core = lower(veskar::blas::openblas_get_corename());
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
  veskar::blas::cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 2, 2, 3, 1.0f, a, 3, b, 3, 0.0f, c, 2);
  EXPECT_EQ(c[0], 4.0f);
  EXPECT_EQ(c[1], 5.0f);
  EXPECT_EQ(c[2], 10.0f);
  EXPECT_EQ(c[3], 11.0f);
  double s[4] = {4, 2, 2, 5};
  ASSERT_EQ(veskar::blas::LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', 2, s, 2), 0);
  EXPECT_EQ(s[0], 2.0);
  EXPECT_EQ(s[2], 1.0);
  EXPECT_EQ(s[3], 2.0);
}
