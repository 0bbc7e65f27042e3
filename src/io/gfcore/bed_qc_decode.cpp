/*
 * Tallies the row's codes over the chosen samples and passes the counts to decide_snp_qc. When the
 * marker is kept, it writes the decoded values into out, using the flip and fill value of that
 * decision.
 */
#include "io/gfcore/bed_qc_decode.hpp"

#include <algorithm>

namespace veskar::gfcore {

QcDecision decode_bed_row_qc(const std::uint8_t* row, std::size_t n_samples, std::span<const std::uint64_t> samples,
                             bool all_samples, const SnpQcParams& qc, float* out, bool stream) noexcept {
  QcCounts c;
  BedCodeCounts bc;
  if (all_samples) {
    bc = count_bed_codes(row, n_samples);
    c.n = n_samples;
  } else {
    std::uint64_t counts[4] = {0, 0, 0, 0};
    // Code 1 counts as missing, 2 as heterozygous and 3 as homozygous alternative; counts[0] is
    // not used.
    for (const std::uint64_t s : samples) ++counts[bed_code(row, s)];
    bc.missing = counts[1];
    bc.het = counts[2];
    bc.hom_alt = counts[3];
    c.n = samples.size();
  }
  c.n_obs = c.n - bc.missing;
  // Alternative allele copies: 3 heterozygous and 2 homozygous alternative calls give 3 + 2 × 2 =
  // 7.
  c.sum = static_cast<double>(bc.het + 2 * bc.hom_alt);
  // The heterozygous tally reaches the decision only when het_filter is set.
  c.het = qc.het_filter ? bc.het : 0;
  const QcDecision d = decide_snp_qc(c, qc);
  if (!d.keep) return d;
  const std::size_t n = c.n;
  if (d.all_missing) {
    // With no observed call, the row is filled without decoding.
    std::fill(out, out + n, qc.fill_missing ? 0.0f : -9.0f);
    return d;
  }
  const float missing = qc.fill_missing ? d.fill_value : -9.0f;
  if (all_samples) decode_bed_row_filled(row, n_samples, nullptr, n_samples, d.flip, missing, out, stream);
  else if (n > 0) decode_bed_row_filled(row, n_samples, samples.data(), n, d.flip, missing, out);
  return d;
}

}  // namespace veskar::gfcore
