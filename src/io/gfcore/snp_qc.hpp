// Per-marker quality control.
//
// Order of the tests (it matters): missing rate, the all-missing case, the heterozygosity
// band (before the turn), the turn to the minor allele, the frequency floor (after it),
// then the mean fill, so that a filled mean is the mean of the turned values. All sums,
// rates and comparisons are in double precision. A value is observed when it is >= 0.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace veskar::gfcore {

struct SnpQcParams {
  bool fill_missing = false;
  bool het_filter = false;
  float maf_threshold = 0.0f;
  float max_missing_rate = 1.0f;
  float het_threshold = 0.02f;
};

// Changes nothing: fill off, band off, maf 0, missing rate 1, het margin 0.02.
inline constexpr SnpQcParams kNeutralQc{};
// Neutral, with the given heterozygosity margin.
inline constexpr SnpQcParams neutral_qc(float het_threshold) {
  SnpQcParams qc;
  qc.het_threshold = het_threshold;
  return qc;
}

// Counts of one marker over its values.
struct QcCounts {
  std::uint64_t n = 0;      // values
  std::uint64_t n_obs = 0;  // observed values
  double sum = 0.0;         // sum of the observed values
  std::uint64_t het = 0;    // observed values within 1e-6 of 1 (counted only when asked)
};

// The decision taken from the counts alone.
struct QcDecision {
  bool keep = false;
  bool flip = false;         // values become 2 - v and the alleles trade places
  bool all_missing = false;  // kept with no observed value: fill gives 0.0
  float fill_value = 0.0f;   // the mean of the (turned) observed values, in single precision
};

QcDecision decide_snp_qc(const QcCounts& c, const SnpQcParams& qc) noexcept;

// Runs the quality control on one row in place; swaps the alleles when it turns the row.
// Returns true to keep the marker. A dropped row may have been changed.
bool apply_snp_qc(std::span<float> values, std::string& ref_allele, std::string& alt_allele, const SnpQcParams& qc);

}  // namespace veskar::gfcore
