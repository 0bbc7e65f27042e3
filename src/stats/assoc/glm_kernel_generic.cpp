// GLM accumulation kernels for the generic instruction set (see glm_kernel_body.hpp).
#include <cstddef>
#include <cstdint>

#include "common/packed_decode.hpp"
#include "stats/assoc/glm_kernel.hpp"

#define VESKAR_GLM_KERNEL_SET generic_kernels
#define VESKAR_GLM_K_NARROW 2
#define VESKAR_GLM_K_WIDE 1
#include "stats/assoc/glm_kernel_body.hpp"
