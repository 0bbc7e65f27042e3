/*
 * Picks, on first call, the widest kernel set the processor runs: AVX-512 only when all four flags
 * are present, else AVX2, else base.
 */
#include "stats/rsvd/panel.hpp"

namespace veskar::rsvd::panel {

const Kernels& kernels() {
  static const Kernels& k = [&]() -> const Kernels& {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq"))
      return kernels_avx512();
    if (__builtin_cpu_supports("avx2")) return kernels_avx2();
    return kernels_base();
  }();
  return k;
}

}  // namespace veskar::rsvd::panel
