// The REML lane passes for the baseline instruction set (see reml_lanes_body.hpp).
#define VESKAR_RL_SET generic_kernels
#include "stats/lmm/reml_lanes_body.hpp"
