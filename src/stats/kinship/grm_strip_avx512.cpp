// Strip decoder for AVX-512 (see grm_strip_body.hpp).
#include <cstddef>
#include <cstdint>

#pragma GCC target("avx2,avx512f,avx512vl,avx512bw,avx512dq")
#define GRM_STRIP_LANES 16
#define GRM_STRIP_FN strip_decoder_avx512
#include "stats/kinship/grm_strip_body.hpp"
