// The FaST-LMM tile projection for the baseline instruction set (see fastlmm_tile_impl.hpp).
#include <cstddef>

#include "stats/assoc/fastlmm_tile.hpp"

#define VESKAR_FLM_LANES 2
#define VESKAR_FLM_VECS 4
#define VESKAR_FLM_J 2
#define VESKAR_FLM_I 2
#define VESKAR_FLM_SET generic_projector
#include "stats/assoc/fastlmm_tile_impl.hpp"
