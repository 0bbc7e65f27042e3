/*
 * Two passes: the mean first, then the squared deviations from it.
 */
#include "math/moments.hpp"

namespace veskar::math {

double centred_sum_of_squares(const double* y, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += y[i];
  // With n = 0 the mean is NaN, but no terms are added and 0 is returned.
  const double mean = sum / static_cast<double>(n);
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) ss += (y[i] - mean) * (y[i] - mean);
  return ss;
}

}  // namespace veskar::math
