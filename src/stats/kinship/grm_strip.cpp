/*
 * Picks, once per process, the widest strip decoder this processor runs: the AVX-512 build needs
 * all four feature sets, else AVX2, else the 128-bit base.
 */
#include "stats/kinship/grm_strip.hpp"

namespace veskar::kinship {

StripDecoder strip_decoder() {
  static const StripDecoder d = [] {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq"))
      return strip_decoder_avx512();
    if (__builtin_cpu_supports("avx2")) return strip_decoder_avx2();
    return strip_decoder_base();
  }();
  return d;
}

}  // namespace veskar::kinship
