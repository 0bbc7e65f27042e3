// The REML lane passes for AVX-512 (see reml_lanes_body.hpp).
#include <cstddef>

#include "math/vlog.hpp"
#include "stats/lmm/reml_lanes.hpp"

#pragma GCC target("avx512f,prefer-vector-width=512")

#define VESKAR_RL_SET avx512_kernels
#include "stats/lmm/reml_lanes_body.hpp"
