/*
 * Tests per-SNP quality control: apply_snp_qc on decoded float rows, where −9 marks a missing
 * call, then the packed decoders and code counters, and finally the fused decode_bed_row_qc, held
 * equal to decoding followed by apply_snp_qc over thousands of random rows and option sets. Every
 * counting path is compared with a call-by-call loop over bed_code, and paths the processor lacks
 * are skipped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/bed_code_counts.hpp"
#include "common/bed_codes.hpp"
#include "io/gfcore/bed_qc_decode.hpp"
#include "io/gfcore/snp_qc.hpp"

using namespace veskar;
using namespace veskar::gfcore;

namespace {

struct QcResult {
  bool keep;
  std::vector<float> values;
  std::string ref, alt;
};

// Runs QC on a copy of v with ref "A" and alt "G", so a turned SNP shows as ref "G" and alt "A".
QcResult run(std::vector<float> v, SnpQcParams qc) {
  QcResult r{false, std::move(v), "A", "G"};
  r.keep = apply_snp_qc(r.values, r.ref, r.alt, qc);
  return r;
}

}  // namespace

TEST(ApplySnpQc, RulesInOrder) {
  const SnpQcParams neutral = kNeutralQc;
  // Neutral options keep the row unchanged, the −9 included.
  auto r = run({0, 1, 2, -9}, neutral);
  EXPECT_TRUE(r.keep);
  EXPECT_EQ(r.values, (std::vector<float>{0, 1, 2, -9}));
  EXPECT_EQ(r.alt, "G");

  SnpQcParams fill = neutral;
  fill.fill_missing = true;
  // The observed 2, 2, 1 carry 5 of 6 alleles; turning maps v to 2 − v, giving 0, 0, 1, and the −9
  // is replaced by their mean.
  r = run({2, 2, 1, -9}, fill);  // p = 5/6: turned, mean of turned values 1/3
  EXPECT_TRUE(r.keep);
  EXPECT_EQ(r.values, (std::vector<float>{0, 0, 1, static_cast<float>(1.0 / 3.0)}));
  EXPECT_EQ(r.ref, "G");
  EXPECT_EQ(r.alt, "A");

  r = run({0, 1, 1, 2}, neutral);  // p = 0.5 exactly: not turned
  EXPECT_EQ(r.values, (std::vector<float>{0, 1, 1, 2}));
  EXPECT_EQ(r.alt, "G");

  // With nothing observed, filling writes 0 and the row is kept; a 0.01 frequency floor then drops
  // it, and without filling the −9s stay.
  r = run({-9, -9}, fill);
  EXPECT_TRUE(r.keep);
  EXPECT_EQ(r.values, (std::vector<float>{0, 0}));
  SnpQcParams fill_maf = fill;
  fill_maf.maf_threshold = 0.01f;
  EXPECT_FALSE(run({-9, -9}, fill_maf).keep);
  EXPECT_EQ(run({-9, -9}, neutral).values, (std::vector<float>{-9, -9}));

  // Three of four calls missing is a rate of 0.75: the limit is inclusive, so 0.75 keeps the row
  // and 0.74 drops it.
  SnpQcParams miss = neutral;
  miss.max_missing_rate = 0.75f;
  EXPECT_TRUE(run({0, -9, -9, -9}, miss).keep);
  miss.max_missing_rate = 0.74f;
  EXPECT_FALSE(run({0, -9, -9, -9}, miss).keep);

  // With the neutral threshold, het rates of 1 and 0 are both dropped while 1/4 is kept.
  SnpQcParams het = neutral;
  het.het_filter = true;
  EXPECT_FALSE(run({1, 1, 1, 1}, het).keep);
  EXPECT_FALSE(run({0, 0, 0, 2}, het).keep);
  EXPECT_TRUE(run({0, 1, 0, 2}, het).keep);
  // The band is tested before the turn and uses single-precision |v - 1| < 1e-6.
  het.het_threshold = 0.5f;
  EXPECT_TRUE(run({0.9999995f, 0}, het).keep);  // het rate 1/2
  EXPECT_FALSE(run({0.99999f, 0}, het).keep);   // het rate 0

  // A row with no samples is never kept, even under neutral options.
  EXPECT_FALSE(run({}, neutral).keep);
  SnpQcParams maf = neutral;
  maf.maf_threshold = 0.25f;
  EXPECT_TRUE(run({0, 0, 1, 1}, maf).keep);   // maf exactly 0.25 passes
  EXPECT_FALSE(run({0, 0, 0, 1}, maf).keep);  // 0.125
  // The floor applies after the turn: 2,2,2,1 has minor-allele frequency 1/8.
  EXPECT_FALSE(run({2, 2, 2, 1}, maf).keep);
}

TEST(ApplySnpQc, NanIsNeitherObservedNorFilled) {
  SnpQcParams fill = kNeutralQc;
  fill.fill_missing = true;
  // The −9 becomes 1, the mean of 0 and 2 alone, so the NaN adds nothing to the mean and is itself
  // left in place.
  auto r = run({0, NAN, 2, -9}, fill);
  EXPECT_TRUE(r.keep);
  EXPECT_EQ(r.values[0], 0.0f);
  EXPECT_TRUE(std::isnan(r.values[1]));
  EXPECT_EQ(r.values[3], 1.0f);
  // NaN and −9 make 2 of 4 missing, a rate of 0.5, above 0.4.
  fill.max_missing_rate = 0.4f;  // NaN counts as missing
  EXPECT_FALSE(run({0, NAN, 2, -9}, fill).keep);
}

TEST(BedCodes, DecodeTableAndPadding) {
  // Byte 1 holds codes 0, 1, 2, 3 in its pairs from the low bits up, decoding to 0, −9, 1, 2; byte
  // 2's low pair is code 2 for sample 4 and its other three pairs are padding set to 3.
  const std::uint8_t row[2] = {0b11100100, 0b11111110};
  float out[5];
  decode_bed_row(row, 5, out);
  EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{0, -9, 1, 2, 1}));
  // Missing is sample 1, het samples 2 and 4, hom_alt sample 3; the three padding pairs of code 3
  // would otherwise raise hom_alt to 4.
  const auto c = count_bed_codes(row, 5);  // padding pairs of byte 2 are not counted
  EXPECT_EQ(c.missing, 1u);
  EXPECT_EQ(c.het, 2u);
  EXPECT_EQ(c.hom_alt, 1u);
  // Subset indices may repeat and come in any order.
  const std::uint64_t pick[] = {4, 0, 4, 3};
  decode_bed_row_subset(row, pick, out);
  EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{1, 0, 1, 2}));
}

// Every counting path (64-bit words, AVX2, AVX-512) gives the counts of the calls one by one,
// for rows shorter and longer than a vector, strides beyond the row, and padding pairs set.
TEST(BedCodes, CountPathsAgreeWithCallByCall) {
  std::mt19937_64 gen(11);
  for (const std::size_t n : {1u, 3u, 4u, 31u, 128u, 129u, 255u, 256u, 257u, 1000u, 2053u, 4099u}) {
    // Rows sit stride bytes apart, with up to four unused bytes between them.
    const std::size_t bytes = bed_bytes_per_snp(n), stride = bytes + gen() % 5, rows = 9;
    std::vector<std::uint8_t> data((rows - 1) * stride + bytes);  // exact: a read past the last row shows
    for (auto& b : data) b = static_cast<std::uint8_t>(gen());
    std::vector<BedCodeCounts> want(rows);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t j = 0; j < n; ++j) {
        const unsigned code = bed_code(data.data() + r * stride, j);
        want[r].missing += code == 1;
        want[r].het += code == 2;
        want[r].hom_alt += code == 3;
      }
    for (const auto path : {BedCountPath::Best, BedCountPath::Words, BedCountPath::Avx2, BedCountPath::Avx512}) {
      std::vector<BedCodeCounts> got(rows);
      if (!count_bed_code_rows_on(path, data.data(), rows, stride, n, got.data())) continue;  // not this CPU
      for (std::size_t r = 0; r < rows; ++r) {
        EXPECT_EQ(got[r].missing, want[r].missing) << "n=" << n << " path=" << static_cast<int>(path);
        EXPECT_EQ(got[r].het, want[r].het) << "n=" << n << " path=" << static_cast<int>(path);
        EXPECT_EQ(got[r].hom_alt, want[r].hom_alt) << "n=" << n << " path=" << static_cast<int>(path);
      }
    }
    // The single-row counter is checked on row 0 only.
    const BedCodeCounts one = count_bed_codes(data.data(), n);
    EXPECT_EQ(one.missing, want[0].missing);
    EXPECT_EQ(one.het, want[0].het);
  }
}

// The fused decoder must equal decoding followed by apply_snp_qc, for every option set.
TEST(BedCodes, FusedQcEqualsDecodeThenQc) {
  std::mt19937_64 gen(7);
  for (int trial = 0; trial < 3000; ++trial) {
    const std::size_t n = 1 + gen() % 90;
    const std::size_t bps = (n + 3) / 4;
    std::vector<std::uint8_t> row(bps);
    // Skewed code mixes so that flips, all-missing and band edges all occur.
    const unsigned mode = gen() % 5;
    for (auto& b : row) {
      b = 0;
      for (int k = 0; k < 4; ++k) {
        unsigned code = gen() % 4;
        // Mode 1 is mostly code 3, mode 2 mostly missing, mode 3 half heterozygous; modes 0 and 4
        // stay uniform.
        if (mode == 1) code = (gen() % 4 == 0) ? code : 3;
        if (mode == 2) code = (gen() % 8 == 0) ? code : 1;
        if (mode == 3) code = (gen() % 2) ? 2 : code;
        b = static_cast<std::uint8_t>(b | (code << (2 * k)));
      }
    }
    SnpQcParams qc;
    qc.fill_missing = gen() % 2;
    qc.het_filter = gen() % 2;
    qc.maf_threshold = static_cast<float>(gen() % 4) * 0.1f;
    qc.max_missing_rate = (gen() % 3 == 0) ? 0.3f : 1.0f;
    qc.het_threshold = static_cast<float>(gen() % 3) * 0.2f;
    std::vector<std::uint64_t> subset;
    const bool all = gen() % 2;
    if (!all)
      for (std::size_t k = 0, m = gen() % (n + 1); k < m; ++k) subset.push_back(gen() % n);
    const std::size_t len = all ? n : subset.size();
    std::vector<float> want(len);
    if (all) decode_bed_row(row.data(), n, want.data());
    else decode_bed_row_subset(row.data(), subset, want.data());
    std::string ref = "A", alt = "G";
    const bool keep = apply_snp_qc(want, ref, alt, qc);
    // Prefilled with 123 so any value the fused decoder fails to write shows as a mismatch.
    std::vector<float> got(len, 123.0f);
    const QcDecision d = decode_bed_row_qc(row.data(), n, subset, all, qc, got.data());
    ASSERT_EQ(d.keep, keep) << "trial " << trial;
    if (!keep) continue;
    // flip must be set exactly when apply_snp_qc swapped the alleles; values are compared only for
    // kept rows.
    ASSERT_EQ(d.flip, alt == "A") << "trial " << trial;
    for (std::size_t k = 0; k < len; ++k) ASSERT_EQ(got[k], want[k]) << "trial " << trial << " k " << k;
  }
}
