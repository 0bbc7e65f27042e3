// EM tile kernel for the baseline instruction set.
#include <immintrin.h>

#include "stats/adamixture/em_block.hpp"

#define ADMX_BLOCK_FN block_fn_base
#include "stats/adamixture/em_block_body.hpp"
