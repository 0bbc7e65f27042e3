/*
 * Counts the missing, heterozygous and hom-alt calls of packed .bed rows with one of three
 * kernels, chosen once by a processor check: AVX-512 with a vector popcount, AVX2 with a nibble
 * lookup, or plain 64-bit words. Every kernel adds the three pair-bit counts of PairBits over
 * whole blocks of bytes, then passes the remaining whole bytes and the partial last byte to
 * add_rest, so the padding rule is applied in one place. BedSubsetCounter counts a sample
 * selection, either by listing its codes or, for a large increasing selection, as the whole-row
 * counts less the samples left out. count_bed_code_rows_on runs one named kernel, or reports that
 * the processor lacks it.
 */
#include "common/bed_code_counts.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
// GCC 12 reports the deliberately undefined pass-through operand of its own AVX-512
// intrinsics as (maybe) uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace veskar {

namespace {

// A row is counted as three bit counts over its pairs: lo (low bit set: 01, 11), hi (high
// bit set: 10, 11) and both (11). Then missing = lo - both, het = hi - both, hom_alt = both.
struct PairBits {
  std::uint64_t lo = 0, hi = 0, both = 0;
  // Example: byte 0xE4 holds the pairs 00, 01, 10, 11 (lowest first); l keeps the low bits of
  // pairs 1 and 3 (lo = 2), h keeps the high bits of pairs 2 and 3 (hi = 2), and both = 1, so
  // missing = 1, het = 1 and hom_alt = 1.
  void add_word(std::uint64_t w) noexcept {
    constexpr std::uint64_t kLow = 0x5555555555555555ull;
    const std::uint64_t l = w & kLow, h = (w >> 1) & kLow;
    lo += static_cast<std::uint64_t>(std::popcount(l));
    hi += static_cast<std::uint64_t>(std::popcount(h));
    both += static_cast<std::uint64_t>(std::popcount(l & h));
  }
  // Every pair counted in both is also counted in lo and in hi, so neither subtraction can wrap.
  BedCodeCounts counts() const noexcept { return {lo - both, hi - both, both}; }
};

// The bytes [from, full) of a row (fewer than 8 of them after the vector loops) and the real
// pairs of its partial last byte; padding pairs read as 00, which no count includes.
inline void add_rest(PairBits& c, const std::uint8_t* row, std::size_t from, std::size_t n_samples) noexcept {
  // Example: 10 samples give full = 2 whole bytes and tail = 2 real pairs in row[2].
  const std::size_t full = n_samples / 4, tail = n_samples & 3;
  std::size_t b = from;
  for (; b + 8 <= full; b += 8) {
    std::uint64_t w;
    // memcpy reads the 8 bytes at any alignment.
    std::memcpy(&w, row + b, 8);
    c.add_word(w);
  }
  std::uint64_t w = 0;
  const std::size_t rest = full - b;
  // Copies the fewer than 8 whole bytes left into the low end of a zeroed word; when none are left
  // it copies nothing.
  std::memcpy(&w, row + b, rest);
  // row[full] is read only when tail is nonzero, so no byte past the row is touched; with tail = 2
  // the mask is 0x0F, dropping whatever the two padding pairs hold.
  if (tail) w |= static_cast<std::uint64_t>(row[full] & ((1u << (2 * tail)) - 1u)) << (8 * rest);
  c.add_word(w);
}

// Built twice: with the popcnt instruction where the CPU has it, and portable.
__attribute__((target_clones("popcnt", "default"))) void rows_words(const std::uint8_t* rows, std::size_t n_rows,
                                                                    std::size_t stride, std::size_t n_samples,
                                                                    BedCodeCounts* out) noexcept {
  // Portable path: add_rest walks each whole row from byte 0 in 8-byte words.
  for (std::size_t r = 0; r < n_rows; ++r) {
    PairBits c;
    add_rest(c, rows + r * stride, 0, n_samples);
    out[r] = c.counts();
  }
}

#if defined(__x86_64__)

// Each byte's bit count is the sum of the lookups of its low and high nibble; the sum of absolute
// differences against zero then adds each group of 8 byte counts into one 64-bit lane.
__attribute__((target("avx2,popcnt"))) inline __m256i byte_popcount(__m256i v) noexcept {
  const __m256i lut =
      _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i nib = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_shuffle_epi8(lut, _mm256_and_si256(v, nib));
  const __m256i hi = _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), nib));
  return _mm256_sad_epu8(_mm256_add_epi8(lo, hi), _mm256_setzero_si256());  // four 64-bit sums
}

// Adds the four 64-bit lanes into one total.
__attribute__((target("avx2,popcnt"))) inline std::uint64_t sum_lanes(__m256i v) noexcept {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<std::uint64_t>(_mm_extract_epi64(s, 1));
}

__attribute__((target("avx2,popcnt"))) void rows_avx2(const std::uint8_t* rows, std::size_t n_rows, std::size_t stride,
                                                      std::size_t n_samples, BedCodeCounts* out) noexcept {
  const std::size_t full = n_samples / 4;
  const __m256i k55 = _mm256_set1_epi8(0x55);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::uint8_t* row = rows + r * stride;
    __m256i lo = _mm256_setzero_si256(), hi = lo, both = lo;
    std::size_t b = 0;
    for (; b + 32 <= full; b += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + b));
      // The 64-bit shift moves bits across byte borders too, but those land on odd bit positions,
      // which the 0x55 mask clears, so each pair's high bit meets only its own low bit.
      const __m256i l = _mm256_and_si256(v, k55), h = _mm256_and_si256(_mm256_srli_epi64(v, 1), k55);
      lo = _mm256_add_epi64(lo, byte_popcount(l));
      hi = _mm256_add_epi64(hi, byte_popcount(h));
      both = _mm256_add_epi64(both, byte_popcount(_mm256_and_si256(l, h)));
    }
    // The vector totals seed PairBits, and add_rest continues from byte b with the bytes under 32
    // and the partial byte.
    PairBits c{sum_lanes(lo), sum_lanes(hi), sum_lanes(both)};
    add_rest(c, row, b, n_samples);
    out[r] = c.counts();
  }
}

__attribute__((target("avx512f,avx512bw,avx512vpopcntdq,popcnt"))) inline void add_pairs(__m512i v, __m512i& lo,
                                                                                         __m512i& hi,
                                                                                         __m512i& both) noexcept {
  const __m512i k55 = _mm512_set1_epi8(0x55);
  const __m512i l = _mm512_and_si512(v, k55), h = _mm512_and_si512(_mm512_srli_epi64(v, 1), k55);
  lo = _mm512_add_epi64(lo, _mm512_popcnt_epi64(l));
  hi = _mm512_add_epi64(hi, _mm512_popcnt_epi64(h));
  both = _mm512_add_epi64(both, _mm512_popcnt_epi64(_mm512_and_si512(l, h)));
}

__attribute__((target("avx512f,avx512bw,avx512vpopcntdq,popcnt"))) void rows_avx512(const std::uint8_t* rows,
                                                                                    std::size_t n_rows,
                                                                                    std::size_t stride,
                                                                                    std::size_t n_samples,
                                                                                    BedCodeCounts* out) noexcept {
  const std::size_t full = n_samples / 4;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::uint8_t* row = rows + r * stride;
    __m512i lo = _mm512_setzero_si512(), hi = lo, both = lo;
    std::size_t b = 0;
    for (; b + 64 <= full; b += 64) add_pairs(_mm512_loadu_si512(row + b), lo, hi, both);
    if (b < full) {  // the rest of the whole bytes, zeros beyond them
      // The mask has its low full - b bits set (1 to 63 of them), so only the remaining whole
      // bytes are loaded and the other lanes read as zero; b then jumps to full and add_rest sees
      // only the partial last byte.
      add_pairs(_mm512_maskz_loadu_epi8((std::uint64_t{1} << (full - b)) - 1, row + b), lo, hi, both);
      b = full;
    }
    PairBits c{static_cast<std::uint64_t>(_mm512_reduce_add_epi64(lo)),
               static_cast<std::uint64_t>(_mm512_reduce_add_epi64(hi)),
               static_cast<std::uint64_t>(_mm512_reduce_add_epi64(both))};
    add_rest(c, row, b, n_samples);
    out[r] = c.counts();
  }
}

#endif

using RowsFn = void (*)(const std::uint8_t*, std::size_t, std::size_t, std::size_t, BedCodeCounts*) noexcept;

// A named vector path gives null when the processor lacks it; Best takes AVX-512, then AVX2, then
// words; a request for Words, and for Best off x86-64, gives rows_words.
RowsFn rows_fn(BedCountPath path) noexcept {
#if defined(__x86_64__)
  // Readies the feature checks below even when this runs during static initialization.
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vpopcntdq");
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  if (path == BedCountPath::Avx512) return avx512 ? rows_avx512 : nullptr;
  if (path == BedCountPath::Avx2) return avx2 ? rows_avx2 : nullptr;
  if (path == BedCountPath::Best) return avx512 ? rows_avx512 : avx2 ? rows_avx2 : rows_words;
#else
  if (path == BedCountPath::Avx512 || path == BedCountPath::Avx2) return nullptr;
#endif
  return rows_words;
}

}  // namespace

void count_bed_code_rows(const std::uint8_t* rows, std::size_t n_rows, std::size_t stride, std::size_t n_samples,
                         BedCodeCounts* out) noexcept {
  // Chosen once, on the first call; C++ initializes the local static exactly once even with
  // concurrent callers.
  static const RowsFn fn = rows_fn(BedCountPath::Best);
  fn(rows, n_rows, stride, n_samples, out);
}

BedSubsetCounter::BedSubsetCounter(std::size_t n_samples, const std::uint64_t* samples, std::size_t count)
    : n_samples_(n_samples) {
  // The complement form needs more than half the samples listed, each strictly after the last, so
  // there are no duplicates and the list left out is shorter.
  bool increasing = count > n_samples / 2;
  for (std::size_t k = 1; increasing && k < count; ++k) increasing = samples[k - 1] < samples[k];
  if (!increasing) {
    list_.assign(samples, samples + count);
    return;
  }
  complement_ = true;
  // With strictly increasing indices below n_samples, exactly n_samples - count samples are left
  // out.
  list_.reserve(n_samples - count);
  std::size_t k = 0;
  // Example: n_samples = 6 and samples {0, 2, 3, 5} (4 > 3, increasing) leave list_ = {1, 4}.
  for (std::uint64_t s = 0; s < n_samples; ++s) {
    if (k < count && samples[k] == s) ++k;
    else list_.push_back(s);
  }
}

BedCodeCounts BedSubsetCounter::operator()(const std::uint8_t* row) const noexcept {
  std::uint64_t tally[4] = {0, 0, 0, 0};
  // tally is indexed by the 2-bit code; tally[0] (code 00) feeds no count.
  for (const std::uint64_t s : list_) ++tally[bed_code(row, s)];
  if (!complement_) return {tally[1], tally[2], tally[3]};
  BedCodeCounts all;
  count_bed_code_rows(row, 1, 0, n_samples_, &all);
  // Every left-out sample is also counted in the whole row, so each difference stays non-negative.
  return {all.missing - tally[1], all.het - tally[2], all.hom_alt - tally[3]};
}

bool count_bed_code_rows_on(BedCountPath path, const std::uint8_t* rows, std::size_t n_rows, std::size_t stride,
                            std::size_t n_samples, BedCodeCounts* out) noexcept {
  // Unlike count_bed_code_rows, the kernel is looked up on every call.
  const RowsFn fn = rows_fn(path);
  if (!fn) return false;
  fn(rows, n_rows, stride, n_samples, out);
  return true;
}

}  // namespace veskar
