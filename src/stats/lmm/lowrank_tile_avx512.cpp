// The FaST-LMM tile projection for AVX-512 (see lowrank_tile_body.hpp).
#include <cstddef>

#include "stats/lmm/lowrank_tile.hpp"

#pragma GCC target("avx512f")

#define VESKAR_FLM_LANES 8
#define VESKAR_FLM_VECS 4
#define VESKAR_FLM_J 6
#define VESKAR_FLM_I 6
#define VESKAR_FLM_SET avx512_projector
#include "stats/lmm/lowrank_tile_body.hpp"
