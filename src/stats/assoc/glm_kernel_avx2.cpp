// GLM accumulation kernels for AVX2 with FMA: four markers per vector (see
// glm_kernel_lanes_body.hpp).
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/packed_decode.hpp"
#include "stats/assoc/glm_kernel.hpp"

#pragma GCC target("avx2,fma")

// Only models of more than kMaxLanes lanes reach the body's loops here; VESKAR_GLM_KERNEL_SET
// stays undefined, so those loops get no Kernels factory of their own.
#define VESKAR_GLM_K_NARROW 2
#define VESKAR_GLM_K_WIDE 2
#include "stats/assoc/glm_kernel_body.hpp"
#include "stats/assoc/glm_kernel_lanes_body.hpp"

namespace veskar::assoc::glm_kernel {
namespace {

// Lane masks for the first `count` of eight 32-bit lanes: load from kLive + 8 - count.
alignas(32) constexpr int kLive[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

// Traits for glm_kernel_lanes_body.hpp: lane k of each __m256d belongs to marker k of a group of
// four.
struct Avx2 {
  static constexpr std::size_t kGroup = 4;
  // marker_lanes builds range<Avx2, L> for L = 2..13, which covers q0 up to 11; with q0 = 12, used
  // is 14 and the scan goes to dense_kernel or packed_kernel.
  static constexpr int kMaxLanes = 13;  // accumulators kept in the 16 vector registers
  using V = __m256d;
  using C = __m256i;
  static V zero() { return _mm256_setzero_pd(); }
  static V set1(double v) { return _mm256_set1_pd(v); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static V load(const double* p) { return _mm256_load_pd(p); }
  static void store(double* p, V v) { _mm256_store_pd(p, v); }

  // Four floats of each row (the tail masked), transposed into one vector per sample.
  static void dense_columns(const float* const (&rows)[kGroup], std::size_t i0, std::size_t samples, V (&col)[kGroup]) {
    // Example: samples = 3 loads kLive[5..8] = {-1, -1, -1, 0}, so lanes 0..2 are read and lane 3
    // is neither read nor faulted on.
    const __m128i live = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLive + 8 - samples));
    __m128 r0 = _mm_maskload_ps(rows[0] + i0, live), r1 = _mm_maskload_ps(rows[1] + i0, live);
    __m128 r2 = _mm_maskload_ps(rows[2] + i0, live), r3 = _mm_maskload_ps(rows[3] + i0, live);
    // After the transpose, r_s holds sample i0 + s of rows 0..3, marker k in lane k; widening to
    // double is exact.
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    col[0] = _mm256_cvtps_pd(r0);
    col[1] = _mm256_cvtps_pd(r1);
    col[2] = _mm256_cvtps_pd(r2);
    col[3] = _mm256_cvtps_pd(r3);
  }

  // True only when every dosage of samples [i0, i0 + samples) in all four rows is exactly 0, 1 or
  // 2. An ordered compare fails on NaN, so a NaN dosage fails the test.
  static bool small_integer_dosages(const float* const (&rows)[kGroup], std::size_t i0, std::size_t samples) {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
    __m256 ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    for (std::size_t h = 0; h < samples; h += 8) {
      const std::size_t part = samples - h < 8 ? samples - h : 8;
      const __m256i live = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLive + 8 - part));
      for (std::size_t k = 0; k < kGroup; ++k) {
        // A masked-off lane reads 0, which passes, so it can never clear the result.
        const __m256 v = _mm256_maskload_ps(rows[k] + i0 + h, live);  // dead lanes read as 0
        const __m256 good =
            _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(v, zero, _CMP_EQ_OQ), _mm256_cmp_ps(v, one, _CMP_EQ_OQ)),
                         _mm256_cmp_ps(v, two, _CMP_EQ_OQ));
        ok = _mm256_and_ps(ok, good);
      }
    }
    // 0xFF means all eight lanes kept their sign bits through every row and every pass.
    return _mm256_movemask_ps(ok) == 0xFF;
  }

  static C load_chunks(const std::uint64_t* chunk) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(chunk));
  }
  // Only the low four bytes, markers 0..3, are used; each byte widens to a 64-bit lane that holds
  // that marker's code.
  static C codes_from_bytes(std::uint64_t bytes) {
    return _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(static_cast<int>(bytes & 0xFFFFFFFFu)));
  }
  static C low_codes(C v) { return _mm256_and_si256(v, _mm256_set1_epi64x(3)); }
  static C shift2(C v) { return _mm256_srli_epi64(v, 2); }
  // Code 01 is a 2-bit pair with its low bit set and its high bit clear. andnot(hi, lo) keeps
  // exactly those low bits, so 11 cancels and 01 survives; testz is 0 when any survive.
  static bool any_missing(C v) {  // a code 01 anywhere
    const __m256i low_bits = _mm256_set1_epi64x(0x5555555555555555LL);
    const __m256i lo = _mm256_and_si256(v, low_bits);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(v, 1), low_bits);
    return _mm256_testz_si256(_mm256_andnot_si256(hi, lo), low_bits) == 0;
  }
  // Bit 0 chooses within (table[0], table[1]) and within (table[2], table[3]); bit 1 then chooses
  // between the pairs. Example: code 2 has bit 0 clear and bit 1 set, so it gives table[2].
  static V values(C codes, const V (&table)[4]) {
    const __m256i one = _mm256_set1_epi64x(1), two = _mm256_set1_epi64x(2);
    const V lo = _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(codes, one), one));
    const V hi = _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(codes, two), two));
    const V low = _mm256_blendv_pd(table[0], table[1], lo);
    const V high = _mm256_blendv_pd(table[2], table[3], lo);
    return _mm256_blendv_pd(low, high, hi);
  }
};

}  // namespace

// Pairs lanes_dense and lanes_packed built for these traits.
Kernels avx2_kernels() { return lane_kernels<Avx2>(); }

}  // namespace veskar::assoc::glm_kernel
