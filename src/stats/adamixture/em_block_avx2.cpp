// EM tile kernel for the AVX2.
#include <immintrin.h>

#include "stats/adamixture/em_block.hpp"

#pragma GCC target("avx2")
#define ADMX_BLOCK_FN block_fn_avx2
#include "stats/adamixture/em_block_body.hpp"
