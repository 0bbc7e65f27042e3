// The FaST-LMM tile projection for AVX-512 (see lowrank_tile_body.hpp).
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "stats/lmm/lowrank_tile.hpp"

#pragma GCC target("avx512f")

#define VESKAR_FLM_LANES 8
// 48 markers a tile: U1 streams once per 48 markers, and four eigenvectors (or samples) by six
// vectors keep 24 sums in registers; measured faster than 32 x 6 x 6 at k = 500 and 1000.
#define VESKAR_FLM_VECS 6
#define VESKAR_FLM_J 4
#define VESKAR_FLM_I 4
#define VESKAR_FLM_FMA(a, b, c) ((vd)_mm512_fmadd_pd((__m512d)(a), (__m512d)(b), (__m512d)(c)))
#define VESKAR_FLM_SPLAT(p) ((vd)_mm512_set1_pd(*(p)))
#define VESKAR_FLM_SET avx512_projector
#include "stats/lmm/lowrank_tile_body.hpp"
