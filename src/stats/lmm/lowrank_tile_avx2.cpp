// The FaST-LMM tile projection for AVX2 (see lowrank_tile_body.hpp).
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "stats/lmm/lowrank_tile.hpp"

#pragma GCC target("avx2,fma")

// Four doubles per 256-bit vector by four vectors make a 16-marker tile.
#define VESKAR_FLM_LANES 4
#define VESKAR_FLM_VECS 4
// Two eigenvectors and two samples keep their sums in registers per block.
#define VESKAR_FLM_J 2
#define VESKAR_FLM_I 2
#define VESKAR_FLM_FMA(a, b, c) ((vd)_mm256_fmadd_pd((__m256d)(a), (__m256d)(b), (__m256d)(c)))
#define VESKAR_FLM_SPLAT(p) ((vd)_mm256_set1_pd(*(p)))
#define VESKAR_FLM_SET avx2_projector
#include "stats/lmm/lowrank_tile_body.hpp"
