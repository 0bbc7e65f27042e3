// The FaST-LMM tile projection for AVX2 (see fastlmm_tile_impl.hpp).
#include <cstddef>

#include "stats/assoc/fastlmm_tile.hpp"

#pragma GCC target("avx2")

#define VESKAR_FLM_LANES 4
#define VESKAR_FLM_VECS 4
#define VESKAR_FLM_J 2
#define VESKAR_FLM_I 2
#define VESKAR_FLM_SET avx2_projector
#include "stats/assoc/fastlmm_tile_impl.hpp"
