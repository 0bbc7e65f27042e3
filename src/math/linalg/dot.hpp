// Dot products in a fixed summation order.
#pragma once

#include <cstddef>

namespace veskar::linalg {

// Dot product of the first n entries, summed in two interleaved accumulators (even and odd
// indices) that are added at the end, the last product of an odd n added after them. The
// order is fixed: results do not depend on the compiler's vectorisation.
double dot_pairwise(const double* a, const double* b, std::size_t n);

}  // namespace veskar::linalg
