// GLM accumulation kernels for the avx512 instruction set (see glm_kernel_impl.hpp).
#include <cstddef>
#include <cstdint>

#include "stats/assoc/glm_kernel.hpp"
#include "stats/assoc/packed.hpp"

#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,avx2")
#define VESKAR_GLM_KERNEL_SET avx512_kernels
#define VESKAR_GLM_K_NARROW 4
#define VESKAR_GLM_K_WIDE 2
#include "stats/assoc/glm_kernel_impl.hpp"
