// Product kernels for AVX2: eight floats a vector.
// Headers with library code come first, compiled for the default target.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "stats/rsvd/panel.hpp"

#pragma GCC target("avx2")
#define PANEL_LANES 8
#define PANEL_MAX_BLOCK 12
#define PANEL_KERNELS_FN kernels_avx2
#include "stats/rsvd/panel_body.hpp"
