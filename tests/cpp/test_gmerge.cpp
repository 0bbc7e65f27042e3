/*
 * Tests the genotype-merge helpers: chromosome sort keys, turning float dosages into integer
 * codes, choosing the output format, checking and strand-aligning alleles, and naming the samples
 * of the merged set. Each test calls one free function with fixed inputs and compares the result
 * to literal expectations. No state is shared between tests, and they need no order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/error.hpp"
#include "io/gmerge/chrom_key.hpp"
#include "io/gmerge/merge.hpp"
#include "io/gmerge/site_writer.hpp"

using namespace veskar::gmerge;

TEST(ChromKey, Forms) {
  EXPECT_EQ(chromosome_sort_key("chr1"), chromosome_sort_key("1"));
  // Surrounding spaces and tabs are trimmed, and a repeated prefix such as "chrchr" still leaves a
  // number. Only a lowercase leading "chr" starts this stripping, so "Chrchr3" and "CHR5" stay
  // whole names.
  EXPECT_EQ(chromosome_sort_key(" 3\t"), (ChromKey{false, 3, ""}));
  EXPECT_EQ(chromosome_sort_key("chrchr2"), (ChromKey{false, 2, ""}));
  EXPECT_EQ(chromosome_sort_key("Chrchr3"), (ChromKey{true, 2147483647, "Chrchr3"}));  // "chr3" is no number
  EXPECT_EQ(chromosome_sort_key("chrChr4"), (ChromKey{false, 4, ""}));
  EXPECT_EQ(chromosome_sort_key("CHR5"), (ChromKey{true, 2147483647, "CHR5"}));
  EXPECT_EQ(chromosome_sort_key("-7"), (ChromKey{false, -7, ""}));
  // The value 2147483648 is one past the largest 32-bit int, so it is kept as a name rather than
  // wrapping. A name key carries that largest int and the trimmed text, which puts it after every
  // numeric key.
  EXPECT_EQ(chromosome_sort_key("2147483648"), (ChromKey{true, 2147483647, "2147483648"}));
  EXPECT_EQ(chromosome_sort_key(" chrX "), (ChromKey{true, 2147483647, "chrX"}));
}

TEST(ChromKey, Order) {
  // Numbers first by value, then names bytewise with a proper prefix first.
  const std::vector<std::string> sorted = {"-1", "chr2", "10", "chr2147483647", "M", "chrX", "chrX_alt", "chrY", "x"};
  // Checking each adjacent pair proves the whole list is strictly sorted. "chr2147483647" has the
  // same number as a name's key but comes before "M" because its first field is false.
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i)
    EXPECT_LT(chromosome_sort_key(sorted[i]), chromosome_sort_key(sorted[i + 1])) << sorted[i] << " " << sorted[i + 1];
}

TEST(DosageToCode, Table) {
  struct Case {
    float v;
    int want;
  } cases[] = {{0.0f, 0},
               {1.0f, 1},
               {2.0f, 2},
               {-9.0f, -9},
               {-0.5f, -9},
               {1.0000005f, 1},
               {0.9999995f, 1},
               {1.5f, -9},
               {3.0f, -9},
               {1.00001f, -9},
               {std::numeric_limits<float>::quiet_NaN(), -9},
               {std::numeric_limits<float>::infinity(), -9},
               {-0.0f, 0}};
  // A value within a tiny tolerance of 0, 1 or 2 gives that code, and everything else gives -9.
  // For example, 1.0000005 rounds to 1, 1.00001 is too far off, and 1.5, NaN and infinity all
  // fail. -0.0 compares equal to 0.
  for (const auto& c : cases) EXPECT_EQ(dosage_to_code(c.v), c.want) << c.v;
}

TEST(OutFormat, Resolve) {
  // An explicit format is matched case-insensitively ("bFiLe" gives Plink) and overrides the
  // extension. With no format or "auto", a ".VCF.GZ" name gives VCF, while ".bgz" is not taken as
  // VCF and falls to Plink.
  EXPECT_EQ(resolve_out_format("x", std::string("VCF")), OutFormat::Vcf);
  EXPECT_EQ(resolve_out_format("x.vcf", std::string("bFiLe")), OutFormat::Plink);
  EXPECT_EQ(resolve_out_format("x.VCF.GZ", std::nullopt), OutFormat::Vcf);
  EXPECT_EQ(resolve_out_format("x.vcf.bgz", std::string("auto")), OutFormat::Plink);
  // Whitespace is not trimmed and the empty string is not "auto", so each of these must throw the
  // same ValueError.
  for (const char* bad : {" vcf", "vcf ", "", "hmp", "plink1"}) {
    try {
      resolve_out_format("x", std::string(bad));
      FAIL() << bad;
    } catch (const veskar::BoundaryError& e) {
      EXPECT_EQ(e.kind(), veskar::ErrorKind::ValueError);
      EXPECT_EQ(e.message(), "out_fmt must be one of: auto, vcf, plink");
    }
  }
}

TEST(MergeAlleles, CheckAndAlignment) {
  EXPECT_EQ(merge_allele_check("a", "G"), std::make_pair('A', 'G'));
  // Rejected pairs: identical alleles in any case, multiple alts, multi-base alleles, N, empty,
  // and the missing markers "." and "-".
  for (auto [r, a] : std::vector<std::pair<const char*, const char*>>{
           {"A", "A"}, {"A", "a"}, {"A", "G,T"}, {"AT", "A"}, {"A", "N"}, {"", "A"}, {"A", "."}, {"A", "-"}})
    EXPECT_FALSE(merge_allele_check(r, a)) << r << "/" << a;

  using enum AlleleAlignment;
  EXPECT_EQ(align_alleles({'A', 'G'}, 'A', 'G'), Same);
  EXPECT_EQ(align_alleles({'G', 'A'}, 'A', 'G'), Swapped);
  EXPECT_EQ(align_alleles({'T', 'C'}, 'A', 'G'), Complement);
  EXPECT_EQ(align_alleles({'C', 'T'}, 'A', 'G'), ComplementSwapped);
  EXPECT_EQ(align_alleles({'A', 'C'}, 'A', 'G'), Unaligned);
  // A/T markers: same and swapped come first, never complement.
  EXPECT_EQ(align_alleles({'T', 'A'}, 'A', 'T'), Swapped);
  EXPECT_EQ(align_alleles({'G', 'C'}, 'C', 'G'), Swapped);
}

// Without prefixes, a repeat gets "__dup2". If that name is already taken, "__dup2" is appended
// again, so the second set gives "S1__dup2", "S1__dup2__dup2" and "S1__dup3". With prefixes, names
// already shaped like "D<digits>_" are kept, and every other name gets "D<set number>_".
TEST(MergeSampleNames, PrefixAndDuplicates) {
  const std::vector<std::vector<std::string>> ids = {{"S1", "D7_A", "D_A", "D12_", "Dx_1", "D1"},
                                                     {"S1", "S1__dup2", "S1"}};
  EXPECT_EQ(merge_sample_names(ids, false), (std::vector<std::string>{"S1", "D7_A", "D_A", "D12_", "Dx_1", "D1",
                                                                      "S1__dup2", "S1__dup2__dup2", "S1__dup3"}));
  EXPECT_EQ(merge_sample_names(ids, true), (std::vector<std::string>{"D1_S1", "D7_A", "D1_D_A", "D12_", "D1_Dx_1",
                                                                     "D1_D1", "D2_S1", "D2_S1__dup2", "D2_S1__dup3"}));
}
