// EM tile kernel for the AVX-512VL: the same 8-lane code with 32 vector registers.
#include <immintrin.h>

#include "stats/adamixture/em_block.hpp"

#pragma GCC target("avx2,avx512f,avx512vl")
#define ADMX_BLOCK_FN block_fn_avx512
#include "stats/adamixture/em_block_body.hpp"
