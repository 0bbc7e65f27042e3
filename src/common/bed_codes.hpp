// PLINK 1 .bed rows: 2-bit codes, sample j of a row in byte j / 4 at bits 2(j mod 4) and
// 2(j mod 4) + 1, lowest pair first; padding pairs of a row's last byte are ignored.
//
//   code 0 (00) -> 0.0   code 1 (01) -> -9.0 missing   code 2 (10) -> 1.0   code 3 (11) -> 2.0
//
// Values count copies of allele 2 (the .bim's sixth field). Shared by the format core, the
// writers and the packed-genotype scans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veskar {

inline constexpr std::uint8_t kBedMagic[3] = {0x6C, 0x1B, 0x01};

// Written without n_samples + 3, which would wrap for a count near the type's limit.
inline std::size_t bed_bytes_per_snp(std::size_t n_samples) noexcept {
  return n_samples / 4 + (n_samples % 4 != 0 ? 1 : 0);
}

inline unsigned bed_code(const std::uint8_t* row, std::uint64_t sample) noexcept {
  return (row[sample >> 2] >> (2 * (sample & 3))) & 3u;
}

// Clears the unused slots of a row's last byte, past n_samples, to 00 (as the writers store
// them, and as plink does: plink2 reads any other pattern there as calls).
inline void set_bed_padding(std::uint8_t* row, std::size_t n_samples) noexcept {
  if (const unsigned used = n_samples % 4) {
    const unsigned keep = (1u << (2 * used)) - 1;
    std::uint8_t& last = row[n_samples / 4];
    last = static_cast<std::uint8_t>(last & keep);
  }
}

// Code counts of one row over its first n_samples calls (padding excluded).
struct BedCodeCounts {
  std::uint64_t missing = 0;  // code 01
  std::uint64_t het = 0;      // code 10
  std::uint64_t hom_alt = 0;  // code 11
};
BedCodeCounts count_bed_codes(const std::uint8_t* row, std::size_t n_samples) noexcept;

// Decodes the n_samples calls of a row into out (n_samples floats).
void decode_bed_row(const std::uint8_t* row, std::size_t n_samples, float* out) noexcept;
// Decodes the listed samples, in list order; every index must be below the row's samples.
void decode_bed_row_subset(const std::uint8_t* row, std::span<const std::uint64_t> samples, float* out) noexcept;
// Decodes with the other allele counted when `flip` and missing calls written as `missing`:
// the n_samples calls in order when `samples` is null, else the `count` listed samples.
// `stream`: a whole row goes to memory past the caches (for outputs far larger than them: no
// read of each line before it is written), fenced before the call returns.
void decode_bed_row_filled(const std::uint8_t* row, std::size_t n_samples, const std::uint64_t* samples,
                           std::size_t count, bool flip, float missing, float* out, bool stream = false) noexcept;

// A selection of samples as runs of consecutive ones: samples [from, from + count) of a row
// go to positions [to, to + count) of the selection.
struct CodeRun {
  std::uint64_t from = 0;
  std::size_t to = 0;
  std::size_t count = 0;
};
// The runs of samples[0 .. n): one per break in the sequence (duplicates and any order allowed).
std::vector<CodeRun> code_runs(const std::uint64_t* samples, std::size_t n);
// The codes of a selection, in its order, as a row of its own: `out` takes out_words 64-bit
// words, the selection's codes first (sample k at bits 2k, 2k + 1 of the little-endian row),
// then 00 to the end. `row` holds row_bytes bytes and every run lies within its samples;
// out_words must hold the selection's codes.
void select_bed_codes(const std::uint8_t* row, std::size_t row_bytes, std::span<const CodeRun> runs, std::uint64_t* out,
                      std::size_t out_words) noexcept;

// An increasing selection (no sample twice) as one mask per 8 bytes of a row of row_bytes
// bytes: bits 2j, 2j + 1 of mask w set where sample 32w + j is selected. Empty for a selection
// that is not increasing, or where select_bed_codes_masked has no fast form on this processor
// (then code_runs serves).
std::vector<std::uint64_t> code_masks(const std::uint64_t* samples, std::size_t n, std::size_t row_bytes);
// select_bed_codes for a selection given by code_masks: the same row.
void select_bed_codes_masked(const std::uint8_t* row, std::size_t row_bytes, std::span<const std::uint64_t> masks,
                             std::uint64_t* out, std::size_t out_words) noexcept;

}  // namespace veskar
