/*
 * Turns packed .bed rows into float values through a compile-time table that maps each byte to its
 * four values, for the stored and the flipped allele, and selects a sample subset's 2-bit codes as
 * a packed row of its own. The generic selection walks runs of consecutive samples (from
 * code_runs) with shifted 8-byte windows; on BMI2 processors code_masks builds one mask per 8-byte
 * word so that select_bed_codes_masked needs one parallel bit extract per word. Both selections
 * append codes to a 64-bit word that is stored when full, carrying the overflow into the next
 * word. Counting is handed to count_bed_code_rows.
 */
#include "common/bed_codes.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/bed_code_counts.hpp"

namespace veskar {

namespace {

// The flipped row swaps the two homozygous values and keeps missing and heterozygous as they are.
constexpr float kCodeValue[2][4] = {
    {0.0f, -9.0f, 1.0f, 2.0f},  // as stored
    {2.0f, -9.0f, 1.0f, 0.0f},  // turned to the other allele
};

struct ByteTable {
  alignas(64) float v[2][256][4];
};

// Entry k of byte b is the value of the pair at bits 2k, 2k + 1; byte 0xE4 (pairs 00, 01, 10, 11)
// gives {0, -9, 1, 2} in the stored table.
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
  // Streaming stores need a 16-byte aligned destination, so an unaligned out falls back to
  // ordinary stores.
  const bool nt = stream && reinterpret_cast<std::uintptr_t>(out) % 16 == 0;
  // With the default -9 and no streaming, the table entries are already the output and are copied
  // as they are.
  if (missing == -9.0f && !nt) {
    for (std::size_t b = 0; b < full; ++b) std::memcpy(out + 4 * b, tab[row[b]], 4 * sizeof(float));
  } else {
    const __m128 miss = _mm_set1_ps(-9.0f);
    const __m128 fill = _mm_set1_ps(missing);
    for (std::size_t b = 0; b < full; ++b) {
      // The aligned load holds because the table is 64-byte aligned and each entry is four floats
      // (16 bytes).
      const __m128 v = _mm_load_ps(tab[row[b]]);
      const __m128 m = _mm_cmpeq_ps(v, miss);
      // Lanes equal to -9 take the fill, every other lane keeps its value.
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
  // The real pairs of a partial last byte are decoded one at a time; code 1 takes the fill.
  for (std::size_t j = 4 * full; j < n_samples; ++j) {
    const unsigned code = bed_code(row, j);
    out[j] = code == 1 ? missing : kCodeValue[flip][code];
  }
}

// Decodes the listed samples, in list order.
void decode_subset(const std::uint8_t* row, const std::uint64_t* samples, std::size_t count, int flip, float missing,
                   float* out) noexcept {
  // A per-call four-entry table with `missing` in place of code 1.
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
  // Uses the stored values, so missing calls come out as -9.
  for (std::size_t k = 0; k < samples.size(); ++k) out[k] = kCodeValue[0][bed_code(row, samples[k])];
}

void decode_bed_row_filled(const std::uint8_t* row, std::size_t n_samples, const std::uint64_t* samples,
                           std::size_t count, bool flip, float missing, float* out, bool stream) noexcept {
  if (samples) decode_subset(row, samples, count, flip ? 1 : 0, missing, out);
  else decode_full(row, n_samples, flip ? 1 : 0, missing, out, stream);
}

std::vector<CodeRun> code_runs(const std::uint64_t* samples, std::size_t n) {
  std::vector<CodeRun> runs;
  for (std::size_t i = 0; i < n; ++i) {
    // A sample extends the last run only when it is the one right after it. Example: {4, 5, 6, 9,
    // 9} gives runs {4, 0, 3}, {9, 3, 1}, {9, 4, 1}.
    if (!runs.empty() && runs.back().from + runs.back().count == samples[i]) ++runs.back().count;
    else runs.push_back(CodeRun{samples[i], i, 1});
  }
  return runs;
}

void select_bed_codes(const std::uint8_t* row, std::size_t row_bytes, std::span<const CodeRun> runs, std::uint64_t* out,
                      std::size_t out_words) noexcept {
  // Up to 28 codes at a time from an 8-byte window (whose first byte may start 3 codes early),
  // appended to a word that is stored once full.
  constexpr std::size_t kTake = 28;
  std::uint64_t word = 0;
  unsigned bits = 0;
  std::size_t w = 0;
  for (const CodeRun& run : runs) {
    std::uint64_t from = run.from;
    for (std::size_t left = run.count; left > 0;) {
      const std::size_t take = left < kTake ? left : kTake;
      // Shifting by 2(from mod 4) drops up to 3 codes that precede `from`; at most 6 bits dropped
      // plus 56 bits of 28 codes fit the 64-bit window.
      const std::size_t byte = static_cast<std::size_t>(from >> 2);
      std::uint64_t window = 0;
      // Near the row's end only the bytes left are copied, so the read stays inside row_bytes and
      // the high bytes stay zero.
      if (row_bytes - byte >= 8) std::memcpy(&window, row + byte, 8);
      else std::memcpy(&window, row + byte, row_bytes - byte);
      const std::uint64_t codes = (window >> (2 * (from & 3))) & ((std::uint64_t{1} << (2 * take)) - 1);
      word |= codes << bits;
      bits += static_cast<unsigned>(2 * take);
      if (bits >= 64) {
        out[w++] = word;
        bits -= 64;
        // Example: bits = 60 and take = 28 reach 116; the stored word took the 4 low bits of
        // codes, and the other 52 bits (codes >> 4) start the next word.
        word = bits ? codes >> (2 * take - bits) : 0;
      }
      from += take;
      left -= take;
    }
  }
  // A partly filled last word is stored, then the rest of out is zeroed.
  if (bits) out[w++] = word;
  while (w < out_words) out[w++] = 0;
}

namespace {

// The selected codes of each 8-byte word of the row, appended in order: one parallel bit
// extract a word.
__attribute__((target("bmi2"))) void select_masked_bmi2(const std::uint8_t* row, std::size_t row_bytes,
                                                        std::span<const std::uint64_t> masks, std::uint64_t* out,
                                                        std::size_t out_words) noexcept {
  std::uint64_t word = 0;
  unsigned bits = 0;
  std::size_t w = 0;
  for (std::size_t k = 0; k < masks.size(); ++k) {
    const std::uint64_t mask = masks[k];
    // Words with no selected sample are skipped without a load.
    if (mask == 0) continue;
    std::uint64_t source = 0;
    if (row_bytes - 8 * k >= 8) std::memcpy(&source, row + 8 * k, 8);
    else std::memcpy(&source, row + 8 * k, row_bytes - 8 * k);
    // The extract gathers the masked bits into the low end, keeping their order; two bits per
    // selected sample.
    const std::uint64_t codes = _pext_u64(source, mask);
    const auto count = static_cast<unsigned>(__builtin_popcountll(mask));
    word |= codes << bits;
    bits += count;
    if (bits >= 64) {
      out[w++] = word;
      bits -= 64;
      // The same carry as in select_bed_codes: the bits of codes that did not fit start the next
      // word.
      word = bits ? codes >> (count - bits) : 0;
    }
  }
  if (bits) out[w++] = word;
  while (w < out_words) out[w++] = 0;
}

bool has_bmi2() {
#if defined(__x86_64__)
  // Checked once, on the first call.
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") != 0;
  }();
  return yes;
#else
  return false;
#endif
}

}  // namespace

std::vector<std::uint64_t> code_masks(const std::uint64_t* samples, std::size_t n, std::size_t row_bytes) {
  std::vector<std::uint64_t> masks;
  // Without BMI2 the empty result tells the caller to use code_runs.
  if (!has_bmi2()) return masks;
  for (std::size_t i = 1; i < n; ++i)
    if (samples[i] <= samples[i - 1]) return masks;
  masks.assign((row_bytes + 7) / 8, 0);
  // Sample s sits in word s / 32 (32 codes per 8 bytes) at bits 2(s mod 32); example: s = 70 sets
  // bits 12 and 13 of mask 2.
  for (std::size_t i = 0; i < n; ++i) masks[samples[i] / 32] |= std::uint64_t{3} << (2 * (samples[i] % 32));
  return masks;
}

void select_bed_codes_masked(const std::uint8_t* row, std::size_t row_bytes, std::span<const std::uint64_t> masks,
                             std::uint64_t* out, std::size_t out_words) noexcept {
  // No fallback here: code_masks gives masks only when BMI2 is present.
  select_masked_bmi2(row, row_bytes, masks, out, out_words);
}

}  // namespace veskar
