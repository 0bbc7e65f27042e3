// The FaST-LMM tile projection for the baseline instruction set (see lowrank_tile_body.hpp).
#include <cmath>
#include <cstddef>

#include "stats/lmm/lowrank_tile.hpp"

#define VESKAR_FLM_LANES 2
#define VESKAR_FLM_VECS 4
#define VESKAR_FLM_J 2
#define VESKAR_FLM_I 2
#define VESKAR_FLM_SET generic_projector
#include "stats/lmm/lowrank_tile_body.hpp"
