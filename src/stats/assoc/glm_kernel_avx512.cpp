// GLM accumulation kernels for AVX-512: eight markers per vector (see glm_kernel_lanes_body.hpp).
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/packed_decode.hpp"
#include "stats/assoc/glm_kernel.hpp"

#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,avx2,fma")
// GCC 12 reports the deliberately undefined pass-through operand of its own AVX-512
// intrinsics as (maybe) uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#define VESKAR_GLM_K_NARROW 4
// Past 26 model lanes, the body's loops run with Q = 28 or 32 and so interleave K_WIDE markers.
#define VESKAR_GLM_K_WIDE 2
#include "stats/assoc/glm_kernel_body.hpp"
#include "stats/assoc/glm_kernel_lanes_body.hpp"

namespace veskar::assoc::glm_kernel {
namespace {

// Traits for glm_kernel_lanes_body.hpp: lane k of each __m512d belongs to marker k of a group of
// eight.
struct Avx512 {
  static constexpr std::size_t kGroup = 8;
  // range<Avx512, L> exists for L = 2..26, which covers q0 up to 24 in registers.
  static constexpr int kMaxLanes = 26;  // accumulators kept in the 32 vector registers
  using V = __m512d;
  using C = __m512i;
  static V zero() { return _mm512_setzero_pd(); }
  static V set1(double v) { return _mm512_set1_pd(v); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V fmadd(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static V load(const double* p) { return _mm512_load_pd(p); }
  static void store(double* p, V v) { _mm512_store_pd(p, v); }

  // Eight floats of each row (the tail masked), transposed into one vector per sample.
  static void dense_columns(const float* const (&rows)[kGroup], std::size_t i0, std::size_t samples, V (&col)[kGroup]) {
    // samples is at most 8. Example: samples = 5 gives mask 0x1F, and the zero-masked loads leave
    // lanes 5..7 at 0 without touching memory past the row.
    const __mmask8 live = static_cast<__mmask8>((1u << samples) - 1u);
    __m256 r[kGroup];
    for (std::size_t k = 0; k < kGroup; ++k) r[k] = _mm256_maskz_loadu_ps(live, rows[k] + i0);
    // This is an 8x8 transpose. The unpacks interleave row pairs, and shuffles 0x44/0xEE gather
    // four rows per 128-bit half. Permute 0x20 joins the low halves (samples 0..3) and 0x31 the
    // high halves (samples 4..7), so col[s] lane k is row k at sample i0 + s.
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    col[0] = _mm512_cvtps_pd(_mm256_permute2f128_ps(u0, u4, 0x20));
    col[1] = _mm512_cvtps_pd(_mm256_permute2f128_ps(u1, u5, 0x20));
    col[2] = _mm512_cvtps_pd(_mm256_permute2f128_ps(u2, u6, 0x20));
    col[3] = _mm512_cvtps_pd(_mm256_permute2f128_ps(u3, u7, 0x20));
    col[4] = _mm512_cvtps_pd(_mm256_permute2f128_ps(u0, u4, 0x31));
    col[5] = _mm512_cvtps_pd(_mm256_permute2f128_ps(u1, u5, 0x31));
    col[6] = _mm512_cvtps_pd(_mm256_permute2f128_ps(u2, u6, 0x31));
    col[7] = _mm512_cvtps_pd(_mm256_permute2f128_ps(u3, u7, 0x31));
  }

  // Same rule as the AVX2 version, 16 floats per pass; one failing lane anywhere sets a bit of
  // bad.
  static bool small_integer_dosages(const float* const (&rows)[kGroup], std::size_t i0, std::size_t samples) {
    const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f), two = _mm512_set1_ps(2.0f);
    __mmask16 bad = 0;
    for (std::size_t h = 0; h < samples; h += 16) {
      const std::size_t part = samples - h < 16 ? samples - h : 16;
      const __mmask16 live = static_cast<__mmask16>(part == 16 ? 0xFFFFu : (1u << part) - 1u);
      for (std::size_t k = 0; k < kGroup; ++k) {
        // Masked lanes are 0 and pass, so a short tail cannot veto the stretch.
        const __m512 v = _mm512_maskz_loadu_ps(live, rows[k] + i0 + h);  // dead lanes read as 0
        const auto ok =
            static_cast<__mmask16>(_mm512_cmp_ps_mask(v, zero, _CMP_EQ_OQ) | _mm512_cmp_ps_mask(v, one, _CMP_EQ_OQ) |
                                   _mm512_cmp_ps_mask(v, two, _CMP_EQ_OQ));
        bad = static_cast<__mmask16>(bad | static_cast<__mmask16>(~ok));
      }
    }
    return bad == 0;
  }

  static C load_chunks(const std::uint64_t* chunk) { return _mm512_load_si512(chunk); }
  // All eight bytes are used: byte k becomes the 64-bit lane of marker k.
  static C codes_from_bytes(std::uint64_t bytes) {
    return _mm512_cvtepu8_epi64(_mm_cvtsi64_si128(static_cast<long long>(bytes)));
  }
  static C low_codes(C v) { return _mm512_and_si512(v, _mm512_set1_epi64(3)); }
  static C shift2(C v) { return _mm512_srli_epi64(v, 2); }
  // A lane is flagged where a low bit has no high bit beside it, i.e. a code 01.
  static bool any_missing(C v) {  // a code 01 anywhere
    const __m512i low_bits = _mm512_set1_epi64(0x5555555555555555LL);
    const __m512i lo = _mm512_and_si512(v, low_bits);
    const __m512i hi = _mm512_and_si512(_mm512_srli_epi64(v, 1), low_bits);
    return _mm512_test_epi64_mask(_mm512_andnot_si512(hi, lo), low_bits) != 0;
  }
  // lo marks lanes with bit 0 set and hi lanes with bit 1 set; code 3 sets both and so selects
  // table[3].
  static V values(C codes, const V (&table)[4]) {
    const __mmask8 lo = _mm512_test_epi64_mask(codes, _mm512_set1_epi64(1));
    const __mmask8 hi = _mm512_test_epi64_mask(codes, _mm512_set1_epi64(2));
    const V low = _mm512_mask_blend_pd(lo, table[0], table[1]);
    const V high = _mm512_mask_blend_pd(lo, table[2], table[3]);
    return _mm512_mask_blend_pd(hi, low, high);
  }
};

}  // namespace

// Pairs lanes_dense and lanes_packed built for these traits.
Kernels avx512_kernels() { return lane_kernels<Avx512>(); }

}  // namespace veskar::assoc::glm_kernel
