// Small helpers of the mixed-model fits beside the in-place Cholesky routines.
#pragma once

#include <cstddef>

namespace veskar::stats {

// Dot product of the first n entries, summed in two interleaved accumulators (even and odd
// indices) that are added at the end, the last product of an odd n added after them. The
// order is fixed: results do not depend on the compiler's vectorisation.
double dot_pairwise(const double* a, const double* b, std::size_t n);

}  // namespace veskar::stats
