/*
 * Exercises the HapMap and VCF text genotype readers end to end. Each test writes a small file
 * with write_temp and opens it with open_hmp or open_vcf under kNeutralQc. It then pulls rows with
 * next_hmp_row or next_vcf_row until they return empty, comparing the chosen ref and alt letters
 * and the per-sample values, where -9 marks a missing call. The SNP counters run on the same
 * files, and header faults are checked through the BoundaryError message raised on open.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "common/error.hpp"
#include "io/gfcore/hapmap.hpp"
#include "io/gfcore/vcf.hpp"
#include "temp_file.hpp"

using namespace veskar::gfcore;

namespace {

// Eleven fixed columns, then four sample names s1 to s4; every data row built below has the same
// eleven leading fields.
const char* kHmpHeader =
    "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode\ts1\ts2\ts3\ts4\n";

// One HapMap row to build and its expected result: the alleles column, one call per sample, the
// expected ref (first) and alt (second) letters, and the expected value per sample.
struct HmpCase {
  std::string alleles;
  std::vector<std::string> calls;
  char first, second;
  std::vector<float> values;
};

// Requires the opener to throw a BoundaryError with exactly this message; an open that returns
// normally is recorded as a failure, and the file is removed either way.
template <class Open>
void expect_open_error(Open open, const std::string& text, const std::string& message) {
  const std::string path = write_temp("header_case", text);
  try {
    open(path, kNeutralQc);
    ADD_FAILURE() << "no error for " << text;
  } catch (const veskar::BoundaryError& e) {
    EXPECT_EQ(e.message(), message);
  }
  std::filesystem::remove(path);
}

}  // namespace

TEST(HapMap, AllelePairsAndCalls) {
  // Values count alt letters: with A/G, AA is 0, AG 1, GG 2, NN missing. When the alleles column
  // gives no usable pair ("N", "", "XYZ"), the pair comes from the calls in order of appearance:
  // for "" the call YY is missing and CT fixes C then T. IUPAC codes count as heterozygotes only
  // when they match the pair: with A/G, R is 1 but K is missing. A single letter such as "C"
  // counts as homozygous, giving 2 against A/C.
  const HmpCase cases[] = {
      {"A/G", {"AA", "AG", "GG", "NN"}, 'A', 'G', {0, 1, 2, -9}},
      {"g/a", {"AG", "AA", "GG", "--"}, 'G', 'A', {1, 2, 0, -9}},
      {"A/C/T", {"T/T", "A/C", "CC", "AC"}, 'A', 'C', {-9, 1, 2, 1}},
      {"-/A", {"AA", "AC", "CC", "A/-"}, 'A', 'C', {0, 1, 2, -9}},
      {"N", {"NN", "CT", "TT", "CC"}, 'C', 'T', {-9, 1, 2, 0}},
      {"IN/DEL", {"NN", "N", "./.", ".|."}, 'A', 'C', {-9, -9, -9, -9}},
      {"A/G", {"R", "A/G", "K", "a g"}, 'A', 'G', {1, 1, -9, 1}},
      {"AG", {"G|A", "GA", "AGT", "X"}, 'A', 'G', {1, 1, 1, -9}},
      {"TT", {"TT", "AT", "", "NA"}, 'T', 'A', {0, 1, -9, -9}},
      {"C", {"CC", "CA", "M", "."}, 'C', 'A', {0, 1, 1, -9}},
      {"A", {"AA", "C", "AC", "AA"}, 'A', 'C', {0, 2, 1, 0}},
      {"", {"YY", "CT", "TC", "CC"}, 'C', 'T', {-9, 1, 1, 0}},
      {"XYZ", {"GG", "GT", "N", "TT"}, 'G', 'T', {0, 1, -9, 2}},
      {"A,C;G|T", {"AC", "GT", "AA", "W"}, 'A', 'C', {1, -9, 0, -9}},
  };
  std::string text = kHmpHeader;
  for (const auto& c : cases) {
    // Fields are name, alleles, chrom 1, pos 7, strand, then six NA columns, matching the eleven
    // header columns.
    text += "rs\t" + c.alleles + "\t1\t7\t+\tNA\tNA\tNA\tNA\tNA\tNA";
    for (const auto& call : c.calls) text += "\t" + call;
    text += "\n";
  }
  const std::string path = write_temp("cases.hmp.txt", text);
  auto src = open_hmp(path, kNeutralQc);
  EXPECT_EQ(src->sample_ids(), (std::vector<std::string>{"s1", "s2", "s3", "s4"}));
  for (const auto& c : cases) {
    auto row = next_hmp_row(*src);
    ASSERT_TRUE(row) << c.alleles;
    EXPECT_EQ(row->site.ref_allele, std::string(1, c.first)) << c.alleles;
    EXPECT_EQ(row->site.alt_allele, std::string(1, c.second)) << c.alleles;
    EXPECT_EQ(row->values, c.values) << c.alleles;
  }
  // Every case produced exactly one row, in file order, and nothing follows the last.
  EXPECT_FALSE(next_hmp_row(*src));
  std::filesystem::remove(path);
}

TEST(HapMap, LineShapes) {
  // Space-separated file; short lines; comments; a line with no calls gives all missing.
  const std::string path =
      write_temp("shapes.hmp",
                 "# comment\n\n"
                 "rs# alleles chrom pos strand assembly# center protLSID assayLSID panelLSID QCcode a b c\n"
                 "r1 A/T chr2 +15 + . . . . . . AA TT\n"
                 "r2 A/T chr2 16 + . . . . .\n"
                 "   # indented comment\n"
                 "r3 C/G chr2 17x + . . . . . . CC CG GG extra\n"
                 "r4 - chr3 1 + . . . . . .\n");
  auto src = open_hmp(path, kNeutralQc);
  EXPECT_EQ(src->sample_ids(), (std::vector<std::string>{"a", "b", "c"}));
  auto r1 = next_hmp_row(*src);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->site.chrom, "chr2");
  EXPECT_EQ(r1->site.pos, 15);
  // r1 has two calls for three samples: AA is 0, TT is 2 with ref A and alt T, and the absent
  // third call is -9; the "+15" position parses as 15.
  EXPECT_EQ(r1->values, (std::vector<float>{0, 2, -9}));
  auto r3 = next_hmp_row(*src);  // r2 has 10 fields: skipped
  ASSERT_TRUE(r3);
  // "17x" does not fail the row: its position becomes 0, and the surplus call "extra" beyond three
  // samples is ignored.
  EXPECT_EQ(r3->site.pos, 0);
  EXPECT_EQ(r3->values, (std::vector<float>{0, 1, 2}));
  auto r4 = next_hmp_row(*src);
  ASSERT_TRUE(r4);
  // r4's alleles column is "-" and it has no calls, so the pair falls back to A then C.
  EXPECT_EQ(r4->site.ref_allele + r4->site.alt_allele, "AC");
  EXPECT_EQ(r4->values, (std::vector<float>{-9, -9, -9}));
  EXPECT_FALSE(next_hmp_row(*src));
  // The counter skips only lines whose first byte is '#': the indented comment counts.
  EXPECT_EQ(count_hmp_snps(path), 5u);
  std::filesystem::remove(path);
}

TEST(HapMap, HeaderErrors) {
  expect_open_error(open_hmp, "# only comments\n\n", "No HapMap header found");
  // Eleven columns means no sample name, which is refused.
  expect_open_error(open_hmp,
                    "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode\n",
                    "Malformed HapMap header: expected >=12 columns");
  const std::string only_header = write_temp("oh.hmp", std::string("#x\n") + kHmpHeader);
  // A header followed by no rows counts zero; the "#x" line before it is skipped.
  EXPECT_EQ(count_hmp_snps(only_header), 0u);
  const std::string none = write_temp("none.hmp", "#x\n  \n");
  try {
    count_hmp_snps(none);
    ADD_FAILURE();
  } catch (const veskar::BoundaryError& e) {
    // The counter's message differs from the opener's, ending in "in file", and its kind is
    // RuntimeError.
    EXPECT_EQ(e.message(), "No HapMap header found in file");
    EXPECT_EQ(e.kind(), veskar::ErrorKind::RuntimeError);
  }
  std::filesystem::remove(only_header);
  std::filesystem::remove(none);
}

TEST(Vcf, RecordsAndGenotypeTable) {
  // The header ends in a tab after s4 yet still names four samples. Records at 11 (FORMAT without
  // GT) and 12 (no sample fields) give no row, so the three rows read are 10, 13 and 14.
  const std::string path = write_temp("t.vcf",
                                      "1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\n"  // data before the header is skipped
                                      "##fileformat=VCFv4.2\n"
                                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts2\ts3\ts4\t\n"
                                      "1\t10\trs1\tA\tG,T\t.\t.\t.\tGT:DP\t0|1:12\t1/0\t./.\t0/2\n"
                                      "1\t11\t.\tA\tG\t.\t.\t.\tDP\t0/1\t0/1\t0/1\t0/1\n"
                                      "1\t12\t.\tA\tG\t.\t.\t.\tGT\n"
                                      "\n"
                                      "2\t+13\t.\tC\tT\t.\t.\t.\tDP:GT\t1\t1|1:3\t0/0/0\t0/1\n"
                                      "2\t14x\t.\tC\tT\t.\t.\t.\tGT\t1/1\t.\t.\t. \n");
  auto src = open_vcf(path, kNeutralQc);
  EXPECT_EQ(src->sample_ids(), (std::vector<std::string>{"s1", "s2", "s3", "s4"}));
  auto a = next_vcf_row(*src);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->site.alt_allele, "G,T");
  EXPECT_EQ(a->site.pos, 10);
  // Under GT:DP, 0|1 and 1/0 are 1 and ./. is missing; 0/2, which names allele 2, is missing too.
  EXPECT_EQ(a->values, (std::vector<float>{1, 1, -9, -9}));
  auto b = next_vcf_row(*src);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->site.pos, 13);
  // With FORMAT DP:GT, "1" alone is missing, "1|1:3" gives 2, the three-allele "0/0/0" is missing
  // and "0/1" is 1.
  EXPECT_EQ(b->values, (std::vector<float>{-9, 2, -9, 1}));  // GT is read from the first subfield
  auto c = next_vcf_row(*src);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->site.pos, 0);
  // "14x" gives position 0; "1/1" is 2, while ".", "." and ". " with its trailing space are
  // missing.
  EXPECT_EQ(c->values, (std::vector<float>{2, -9, -9, -9}));
  EXPECT_FALSE(next_vcf_row(*src));
  // The end of the file is reported again on a further call.
  EXPECT_FALSE(next_vcf_row(*src));
  // Six exceeds the three rows read, because the counter takes lines that the reader skips.
  EXPECT_EQ(count_vcf_snps(path), 6u);
  std::filesystem::remove(path);
}

TEST(Vcf, RecordWithAnotherSampleCountIsRefusedWithItsLine) {
  // Fewer or more sample fields than the header names: the columns no longer line up.
  const std::string head =
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts2\ts3\n"
      "1\t10\t.\tA\tG\t.\t.\t.\tGT\t0/1\t0/0\t1/1\n";
  // Each case puts a second record with 2 or 4 sample fields after a header naming 3 samples.
  for (const auto& [record, fields] : {std::pair<std::string, int>{"0/1\t0/0", 2}, {"0/1\t0/0\t0/0\t1/1", 4}}) {
    const std::string path = write_temp("n.vcf", head + "1\t11\t.\tA\tG\t.\t.\t.\tGT\t" + record + "\n");
    auto src = open_vcf(path, kNeutralQc);
    // The first record, with three fields, reads normally; only the mismatched one throws.
    ASSERT_TRUE(next_vcf_row(*src));
    try {
      next_vcf_row(*src);
      ADD_FAILURE() << "a record of " << fields << " sample fields was read";
    } catch (const veskar::BoundaryError& e) {
      EXPECT_NE(e.message().find("n.vcf:3: the record has " + std::to_string(fields) +
                                 " sample fields, the header names 3 samples"),
                std::string::npos)
          << e.message();
    }
    std::filesystem::remove(path);
  }
}

TEST(Vcf, HeaderErrors) {
  expect_open_error(open_vcf, "##x\n", "No #CHROM header found in VCF");
  expect_open_error(open_vcf, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\n", "#CHROM header too short");
  // A single space as the tenth column is not taken as a sample name.
  expect_open_error(open_vcf, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t \n", "#CHROM header too short");
}
