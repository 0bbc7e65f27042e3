/*
 * A dot product summed in a fixed order, so the bits are the same across builds.
 */
#include "math/linalg/dot.hpp"

namespace veskar::linalg {

double dot_pairwise(const double* a, const double* b, std::size_t n) {
  double even = 0.0, odd = 0.0;
  const std::size_t pairs = n / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    even += a[2 * i] * b[2 * i];
    odd += a[2 * i + 1] * b[2 * i + 1];
  }
  double s = even + odd;
  // For n = 5, indices 0, 2 and 1, 3 are summed apart, then index 4 is added.
  if (n % 2 == 1) s += a[n - 1] * b[n - 1];
  return s;
}

}  // namespace veskar::linalg
