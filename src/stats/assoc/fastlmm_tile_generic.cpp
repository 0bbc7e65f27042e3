// The FaST-LMM tile projection for the baseline instruction set (see fastlmm_tile_impl.hpp).
#include <cstddef>

#include "stats/assoc/fastlmm_tile.hpp"

#define VESKAR_FLM_J 1
#define VESKAR_FLM_I 1
#define VESKAR_FLM_SET generic_project
#include "stats/assoc/fastlmm_tile_impl.hpp"
