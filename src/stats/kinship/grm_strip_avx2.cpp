// Strip decoder for AVX2 (see grm_strip_body.hpp).
#include <cstddef>
#include <cstdint>

#pragma GCC target("avx2")
#define GRM_STRIP_LANES 8
#define GRM_STRIP_FN strip_decoder_avx2
#include "stats/kinship/grm_strip_body.hpp"
