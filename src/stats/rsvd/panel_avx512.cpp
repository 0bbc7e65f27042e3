// Product kernels for AVX-512: sixteen floats a vector, 32 registers.
// Headers with library code come first, compiled for the default target.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "stats/rsvd/panel.hpp"

#pragma GCC target("avx2,avx512f,avx512vl,avx512bw,avx512dq")
#define PANEL_LANES 16
#define PANEL_MAX_BLOCK 24
#define PANEL_KERNELS_FN kernels_avx512
#include "stats/rsvd/panel_body.hpp"
