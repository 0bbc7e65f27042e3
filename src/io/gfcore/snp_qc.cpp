/*
 * Decides per-marker quality control from counts and applies it to one row. apply_snp_qc gathers
 * QcCounts in one pass, treating negative values as missing, and asks decide_snp_qc for a
 * decision. It then turns and fills the row in place.
 */
#include "io/gfcore/snp_qc.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace veskar::gfcore {

QcDecision decide_snp_qc(const QcCounts& c, const SnpQcParams& qc) noexcept {
  QcDecision d;
  // With no values, keep stays false and the marker is dropped.
  if (c.n == 0) return d;
  const double n = static_cast<double>(c.n);
  const double n_obs = static_cast<double>(c.n_obs);
  // For example, 10 values with 8 observed give 0.2. The test is strict, so a rate equal to the
  // maximum passes.
  const double missing_rate = 1.0 - n_obs / n;
  if (missing_rate > static_cast<double>(qc.max_missing_rate)) return d;
  // Any positive frequency floor drops an all-missing marker.
  if (c.n_obs == 0) {
    if (static_cast<double>(qc.maf_threshold) > 0.0) return d;
    d.keep = true;
    d.all_missing = true;
    d.fill_value = 0.0f;
    return d;
  }
  if (qc.het_filter) {
    const double het_rate = static_cast<double>(c.het) / n_obs;
    const double t = static_cast<double>(qc.het_threshold);
    if (het_rate < t || het_rate > 1.0 - t) return d;
  }
  double sum = c.sum;
  double p = sum / (2.0 * n_obs);
  // Turns the row so p is at most 0.5. For example, a sum of 15 over 10 observed values gives p
  // 0.75, then a turned sum of 5 and p 0.25.
  if (p > 0.5) {
    d.flip = true;
    sum = 2.0 * n_obs - sum;
    p = sum / (2.0 * n_obs);
  }
  if (std::min(p, 1.0 - p) < static_cast<double>(qc.maf_threshold)) return d;
  // The fill is the mean dosage of the turned observed values, on the 0..2 scale.
  d.fill_value = static_cast<float>(sum / n_obs);
  d.keep = true;
  return d;
}

bool apply_snp_qc(std::span<float> values, std::string& ref_allele, std::string& alt_allele, const SnpQcParams& qc) {
  QcCounts c;
  c.n = values.size();
  for (const float v : values) {
    if (v >= 0.0f) {
      ++c.n_obs;
      c.sum += static_cast<double>(v);
      if (qc.het_filter && std::fabs(v - 1.0f) < 1e-6f) ++c.het;
    }
  }
  const QcDecision d = decide_snp_qc(c, qc);
  if (!d.keep) return false;
  if (d.all_missing) {
    if (qc.fill_missing) std::fill(values.begin(), values.end(), 0.0f);
    return true;
  }
  if (d.flip) {
    for (float& v : values)
      if (v >= 0.0f) v = 2.0f - v;
    std::swap(ref_allele, alt_allele);
  }
  if (qc.fill_missing)
    for (float& v : values)
      if (v < 0.0f) v = d.fill_value;
  return true;
}

}  // namespace veskar::gfcore
