#include "common/bed_codes.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/bed_code_counts.hpp"

namespace veskar {

namespace {

constexpr float kCodeValue[2][4] = {
    {0.0f, -9.0f, 1.0f, 2.0f},  // as stored
    {2.0f, -9.0f, 1.0f, 0.0f},  // turned to the other allele
};

struct ByteTable {
  alignas(64) float v[2][256][4];
};

constexpr ByteTable make_table() {
  ByteTable t{};
  for (int f = 0; f < 2; ++f)
    for (int b = 0; b < 256; ++b)
      for (int k = 0; k < 4; ++k) t.v[f][b][k] = kCodeValue[f][(b >> (2 * k)) & 3];
  return t;
}

constexpr ByteTable kTable = make_table();

// Decodes a whole row through the byte table; missing calls become `missing` (-9 or a fill).
// `stream` (honoured on a 16-byte aligned row): stores that bypass the caches, then a fence.
void decode_full(const std::uint8_t* row, std::size_t n_samples, int flip, float missing, float* out,
                 bool stream) noexcept {
  const std::size_t full = n_samples / 4;
  const auto& tab = kTable.v[flip];
#if defined(__SSE2__)
  const bool nt = stream && reinterpret_cast<std::uintptr_t>(out) % 16 == 0;
  if (missing == -9.0f && !nt) {
    for (std::size_t b = 0; b < full; ++b) std::memcpy(out + 4 * b, tab[row[b]], 4 * sizeof(float));
  } else {
    const __m128 miss = _mm_set1_ps(-9.0f);
    const __m128 fill = _mm_set1_ps(missing);
    for (std::size_t b = 0; b < full; ++b) {
      const __m128 v = _mm_load_ps(tab[row[b]]);
      const __m128 m = _mm_cmpeq_ps(v, miss);
      const __m128 x = _mm_or_ps(_mm_andnot_ps(m, v), _mm_and_ps(m, fill));
      if (nt) _mm_stream_ps(out + 4 * b, x);
      else _mm_storeu_ps(out + 4 * b, x);
    }
    if (nt) _mm_sfence();  // the streamed lines are ordered before whatever follows
  }
#else
  (void)stream;
  for (std::size_t b = 0; b < full; ++b)
    for (int k = 0; k < 4; ++k) {
      const float v = tab[row[b]][k];
      out[4 * b + k] = v == -9.0f ? missing : v;
    }
#endif
  for (std::size_t j = 4 * full; j < n_samples; ++j) {
    const unsigned code = bed_code(row, j);
    out[j] = code == 1 ? missing : kCodeValue[flip][code];
  }
}

// Decodes the listed samples, in list order.
void decode_subset(const std::uint8_t* row, const std::uint64_t* samples, std::size_t count, int flip, float missing,
                   float* out) noexcept {
  const float tab[4] = {kCodeValue[flip][0], missing, kCodeValue[flip][2], kCodeValue[flip][3]};
  for (std::size_t k = 0; k < count; ++k) out[k] = tab[bed_code(row, samples[k])];
}

}  // namespace

BedCodeCounts count_bed_codes(const std::uint8_t* row, std::size_t n_samples) noexcept {
  BedCodeCounts c;
  count_bed_code_rows(row, 1, 0, n_samples, &c);
  return c;
}

void decode_bed_row(const std::uint8_t* row, std::size_t n_samples, float* out) noexcept {
  decode_full(row, n_samples, 0, -9.0f, out, false);
}

void decode_bed_row_subset(const std::uint8_t* row, std::span<const std::uint64_t> samples, float* out) noexcept {
  for (std::size_t k = 0; k < samples.size(); ++k) out[k] = kCodeValue[0][bed_code(row, samples[k])];
}

void decode_bed_row_filled(const std::uint8_t* row, std::size_t n_samples, const std::uint64_t* samples,
                           std::size_t count, bool flip, float missing, float* out, bool stream) noexcept {
  if (samples) decode_subset(row, samples, count, flip ? 1 : 0, missing, out);
  else decode_full(row, n_samples, flip ? 1 : 0, missing, out, stream);
}

}  // namespace veskar
