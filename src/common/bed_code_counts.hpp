// Code counts of many .bed rows in one pass, with the widest population count the processor
// has (AVX-512, AVX2 or 64-bit words, chosen once at run time; every path gives the same
// counts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bed_codes.hpp"

namespace veskar {

// out[r] = the code counts of row r (at rows + r * stride) over its first n_samples calls; the
// padding pairs of each row's last byte are not counted.
void count_bed_code_rows(const std::uint8_t* rows, std::size_t n_rows, std::size_t stride, std::size_t n_samples,
                         BedCodeCounts* out) noexcept;

// Code counts of rows at a fixed selection of their samples (a sample listed twice counts
// twice; every index below n_samples). A selection of most samples, each once and in order (the
// usual analysed set), is counted as the whole row with the wide counts less the few samples
// left out.
class BedSubsetCounter {
 public:
  BedSubsetCounter(std::size_t n_samples, const std::uint64_t* samples, std::size_t count);
  BedCodeCounts operator()(const std::uint8_t* row) const noexcept;

 private:
  std::size_t n_samples_;
  std::vector<std::uint64_t> list_;  // the samples counted, or those left out when complement_
  bool complement_ = false;
};

// The same on one chosen path (for tests); false, with nothing written, when the processor
// lacks it.
enum class BedCountPath { Best, Words, Avx2, Avx512 };
bool count_bed_code_rows_on(BedCountPath path, const std::uint8_t* rows, std::size_t n_rows, std::size_t stride,
                            std::size_t n_samples, BedCodeCounts* out) noexcept;

}  // namespace veskar
