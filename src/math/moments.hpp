// Sample moments summed in a fixed order, for results that must not depend on the caller.
#pragma once

#include <cstddef>

namespace veskar::math {

// Sum of (y_i - mean)^2, both sums taken in index order.
double centred_sum_of_squares(const double* y, std::size_t n);

}  // namespace veskar::math
