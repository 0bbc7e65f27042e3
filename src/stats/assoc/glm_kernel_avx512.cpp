// GLM accumulation kernels for AVX-512: eight markers per vector.
//
// Each vector lane is one marker, so lane l of the model (y, g, x_0 ...) has one accumulator
// vector: acc_l += z_il · g_i (acc_1 += g_i · g_i), every lane of it its own sequential sum
// over the samples, exactly the sums of the plain loop. Markers past the end of a run take
// the last marker's data in their lanes, and their results are dropped.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <array>
#include <utility>

#include "stats/assoc/glm_kernel.hpp"
#include "stats/assoc/packed.hpp"

#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,avx2")
// GCC 12 reports the deliberately undefined pass-through operand of its own AVX-512
// intrinsics as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define VESKAR_GLM_KERNEL_SET avx512_generic_kernels
#define VESKAR_GLM_K_NARROW 4
#define VESKAR_GLM_K_WIDE 2
#include "stats/assoc/glm_kernel_impl.hpp"

namespace veskar::stats::glm_kernel {
namespace {

constexpr int kGroup = static_cast<int>(kMarkerGroup);
// Model lanes (q0 + 2) kept in registers; wider models use the lane-vector kernels.
constexpr int kMaxLanes = 26;

template <int L>
inline void update(__m512d (&acc)[L], __m512d g, const double* zi) {
  acc[0] = _mm512_add_pd(acc[0], _mm512_mul_pd(_mm512_set1_pd(zi[0]), g));
  acc[1] = _mm512_add_pd(acc[1], _mm512_mul_pd(g, g));
#pragma GCC unroll 32
  for (int l = 2; l < L; ++l) acc[l] = _mm512_add_pd(acc[l], _mm512_mul_pd(_mm512_set1_pd(zi[l]), g));
}

// Hands each marker's lanes to the sink; by_lane[l][k] is lane l of marker k.
template <int L>
inline void emit(const double (&by_lane)[L][kGroup], std::size_t first, std::size_t count, Sink sink, void* ctx) {
  double lanes[L];
  for (std::size_t k = 0; k < count; ++k) {
    for (int l = 0; l < L; ++l) lanes[l] = by_lane[l][k];
    sink(ctx, first + k, lanes);
  }
}

// The accumulators stay in registers only while their array never escapes the sample loop:
// they are written out here, once.
#define VESKAR_STORE_LANES(acc, by_lane)                                     \
  alignas(64) double by_lane[L][kGroup];                                     \
  _Pragma("GCC unroll 32") for (int l = 0; l < L; ++l) _mm512_store_pd(by_lane[l], acc[l])

// Rows r[k] (8 floats of marker k) become columns: out[s] holds sample s of the 8 markers.
inline void transpose8(const __m256 (&r)[kGroup], __m256 (&out)[kGroup]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  out[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  out[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  out[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  out[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  out[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  out[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  out[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  out[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

template <int L>
void dense_group8(const double* z, std::size_t n, std::size_t stride_z, const DenseSource& src, std::size_t first,
                  std::size_t count, Sink sink, void* ctx) {
  __m512d acc[L];
  for (int l = 0; l < L; ++l) acc[l] = _mm512_setzero_pd();
  const float* rows[kGroup];
  for (std::size_t k = 0; k < kGroup; ++k) rows[k] = src.data + (first + (k < count ? k : count - 1)) * src.stride;
  // Eight samples of the eight markers per step: plain row loads (the tail masked, so
  // nothing past a row is read), turned into one vector per sample.
  for (std::size_t i0 = 0; i0 < n; i0 += kGroup) {
    const std::size_t samples = n - i0 < kGroup ? n - i0 : kGroup;
    const __mmask8 live = static_cast<__mmask8>((1u << samples) - 1u);
    __m256 r[kGroup], col[kGroup];
    for (std::size_t k = 0; k < kGroup; ++k) {
      _mm_prefetch(reinterpret_cast<const char*>(rows[k] + i0) + 512, _MM_HINT_T0);
      r[k] = _mm256_maskz_loadu_ps(live, rows[k] + i0);
    }
    transpose8(r, col);
    const double* zi = z + i0 * stride_z;
    if (samples == kGroup) {
#pragma GCC unroll 8
      for (std::size_t s = 0; s < kGroup; ++s) update<L>(acc, _mm512_cvtps_pd(col[s]), zi + s * stride_z);
    } else {
      for (std::size_t s = 0; s < samples; ++s) update<L>(acc, _mm512_cvtps_pd(col[s]), zi + s * stride_z);
    }
  }
  VESKAR_STORE_LANES(acc, by_lane);
  emit<L>(by_lane, first, count, sink, ctx);
}

// Dosage of eight markers from their 2-bit codes (bits 0-1 of each 64-bit lane).
inline __m512d packed_values(__m512i codes, const __m512d (&table)[4]) {
  const __m512i bit0 = _mm512_set1_epi64(1), bit1 = _mm512_set1_epi64(2);
  const __mmask8 lo = _mm512_test_epi64_mask(codes, bit0);
  const __mmask8 hi = _mm512_test_epi64_mask(codes, bit1);
  const __m512d low = _mm512_mask_blend_pd(lo, table[0], table[1]);
  const __m512d high = _mm512_mask_blend_pd(lo, table[2], table[3]);
  return _mm512_mask_blend_pd(hi, low, high);
}

inline void packed_tables(const PackedSource& src, const std::size_t (&rows)[kGroup], __m512d (&table)[4]) {
  alignas(64) double t[4][kGroup];
  for (std::size_t k = 0; k < kGroup; ++k) {
    double v[4];
    packed_dosage_table<double>(src.flip[rows[k]], packed_fill_f64(src.maf[rows[k]]), v);
    for (int c = 0; c < 4; ++c) t[c][k] = v[c];
  }
  for (int c = 0; c < 4; ++c) table[c] = _mm512_load_pd(t[c]);
}

template <int L>
void packed_group8(const double* z, std::size_t n, std::size_t stride_z, const PackedSource& src, std::size_t first,
                   std::size_t count, Sink sink, void* ctx) {
  __m512d acc[L];
  for (int l = 0; l < L; ++l) acc[l] = _mm512_setzero_pd();
  std::size_t rows[kGroup];
  const std::uint8_t* row_ptr[kGroup];
  for (std::size_t k = 0; k < kGroup; ++k) {
    rows[k] = first + (k < count ? k : count - 1);
    row_ptr[k] = src.data + rows[k] * src.bytes_per_row;
  }
  __m512d table[4];
  packed_tables(src, rows, table);
  const __m512i two_bits = _mm512_set1_epi64(3);

  if (src.samples) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t s = src.samples[i];
      const std::size_t byte = static_cast<std::size_t>(s >> 2);
      std::uint64_t packed8 = 0;  // byte k = marker k's byte holding sample s
      for (std::size_t k = 0; k < kGroup; ++k) packed8 |= static_cast<std::uint64_t>(row_ptr[k][byte]) << (8 * k);
      packed8 = (packed8 >> (2 * (s & 3))) & 0x0303030303030303ull;
      const __m512i codes = _mm512_cvtepu8_epi64(_mm_cvtsi64_si128(static_cast<long long>(packed8)));
      update<L>(acc, packed_values(codes, table), z + i * stride_z);
    }
  } else {
    // 32 samples (8 bytes) of each marker per load; the last bytes of a row are copied one
    // by one so that nothing past a row is read.
    for (std::size_t i0 = 0; i0 < n; i0 += 32) {
      const std::size_t byte0 = i0 / 4;
      const std::size_t bytes = (n - i0 + 3) / 4 < 8 ? (n - i0 + 3) / 4 : 8;
      alignas(64) std::uint64_t chunk[kGroup];
      for (std::size_t k = 0; k < kGroup; ++k) {
        chunk[k] = 0;
        std::memcpy(&chunk[k], row_ptr[k] + byte0, bytes);
      }
      __m512i v = _mm512_load_si512(chunk);
      const std::size_t samples = n - i0 < 32 ? n - i0 : 32;
      const double* zi = z + i0 * stride_z;
      for (std::size_t s = 0; s < samples; ++s) {
        update<L>(acc, packed_values(_mm512_and_si512(v, two_bits), table), zi + s * stride_z);
        v = _mm512_srli_epi64(v, 2);
      }
    }
  }
  VESKAR_STORE_LANES(acc, by_lane);
  emit<L>(by_lane, first, count, sink, ctx);
}

template <int L>
inline void group8(const double* z, std::size_t n, std::size_t stride_z, const DenseSource& src, std::size_t first,
                   std::size_t count, Sink sink, void* ctx) {
  dense_group8<L>(z, n, stride_z, src, first, count, sink, ctx);
}
template <int L>
inline void group8(const double* z, std::size_t n, std::size_t stride_z, const PackedSource& src, std::size_t first,
                   std::size_t count, Sink sink, void* ctx) {
  packed_group8<L>(z, n, stride_z, src, first, count, sink, ctx);
}

template <int L, class Source>
void range(const double* z, std::size_t n, std::size_t stride_z, const Source& src, std::size_t begin,
           std::size_t end, Sink sink, void* ctx) {
  for (std::size_t r = begin; r < end; r += kGroup)
    group8<L>(z, n, stride_z, src, r, end - r < kGroup ? end - r : kGroup, sink, ctx);
}

template <class Source>
using RangeFn = void (*)(const double*, std::size_t, std::size_t, const Source&, std::size_t, std::size_t, Sink,
                         void*);

template <class Source, std::size_t... I>
constexpr auto range_table(std::index_sequence<I...>) {
  return std::array<RangeFn<Source>, sizeof...(I)>{range<static_cast<int>(I) + 2, Source>...};
}

inline auto wide_kernel(const DenseSource&) { return avx512_generic_kernels().dense; }
inline auto wide_kernel(const PackedSource&) { return avx512_generic_kernels().packed; }

// `used` = q0 + 2 model lanes pick the register-resident form; wider models take the
// lane-vector kernels.
template <class Source>
void marker_lanes(const double* z, std::size_t n, std::size_t stride, std::size_t used, const Source& src,
                  std::size_t begin, std::size_t end, Sink sink, void* ctx) {
  static constexpr auto table = range_table<Source>(std::make_index_sequence<kMaxLanes - 1>{});
  if (used > static_cast<std::size_t>(kMaxLanes)) return wide_kernel(src)(z, n, stride, used, src, begin, end, sink, ctx);
  table[used - 2](z, n, stride, src, begin, end, sink, ctx);
}

}  // namespace

Kernels avx512_kernels() { return Kernels{marker_lanes<DenseSource>, marker_lanes<PackedSource>}; }

}  // namespace veskar::stats::glm_kernel
