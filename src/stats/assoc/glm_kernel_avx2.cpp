// GLM accumulation kernels for the avx2 instruction set (see glm_kernel_impl.hpp).
#include <cstddef>
#include <cstdint>

#include "stats/assoc/glm_kernel.hpp"
#include "stats/assoc/packed.hpp"

#pragma GCC target("avx2")
#define VESKAR_GLM_KERNEL_SET avx2_kernels
#define VESKAR_GLM_K_NARROW 2
#define VESKAR_GLM_K_WIDE 2
#include "stats/assoc/glm_kernel_impl.hpp"
