// The REML lane passes for AVX2 (see reml_lanes_body.hpp).
#include <cstddef>

#include "math/vlog.hpp"
#include "stats/lmm/reml_lanes.hpp"

#pragma GCC target("avx2")

#define VESKAR_RL_SET avx2_kernels
#include "stats/lmm/reml_lanes_body.hpp"
