// The FaST-LMM tile projection for AVX-512 (see fastlmm_tile_impl.hpp).
#include <cstddef>

#include "stats/assoc/fastlmm_tile.hpp"

#pragma GCC target("avx512f")

#define VESKAR_FLM_J 12
#define VESKAR_FLM_I 12
#define VESKAR_FLM_SET avx512_project
#include "stats/assoc/fastlmm_tile_impl.hpp"
