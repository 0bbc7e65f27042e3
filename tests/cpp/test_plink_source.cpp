/*
 * Tests reading PLINK BED genotype files in three ways: the whole file mapped at once, a window of
 * rows that moves as reading goes on, and rows read by path in any order. The fixture writes a
 * five-sample, five-marker .fam/.bim/.bed set into a per-process temporary directory before each
 * test and removes it afterwards. Rows come back as raw bytes from next_bed_row_bytes, row_bytes
 * or read_bed_row_list, and the local dosages helpers decode them so the tests can compare values.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <unistd.h>
#include <vector>

#include "common/bed_codes.hpp"
#include "common/error.hpp"
#include "io/gfcore/plink.hpp"

using namespace veskar::gfcore;

namespace {

// The dosages of a marker's bytes, over every sample or over `samples` in their order.
std::vector<float> dosages(const BedSource& s, const std::uint8_t* bytes) {
  std::vector<float> out(s.n_samples);
  veskar::decode_bed_row(bytes, out.size(), out.data());
  return out;
}
std::vector<float> dosages(const std::uint8_t* bytes, std::span<const std::uint64_t> samples) {
  std::vector<float> out(samples.size());
  veskar::decode_bed_row_subset(bytes, samples, out.data());
  return out;
}

// Five samples, five markers; row r has byte pattern r*0x1B in its first byte.
class PlinkSet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the directory name keeps test processes that run at the same time from
    // sharing or deleting each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("veskar_plink_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    prefix_ = (dir_ / "set").string();
    std::ofstream(prefix_ + ".fam") << "f a 0 0 1 -9\nf b 0 0 1 -9\nf c 0 0 1 -9\nf d 0 0 1 -9\nf e 0 0 1 -9\n";
    std::ofstream bim(prefix_ + ".bim");
    for (int i = 0; i < 5; ++i) bim << "1 rs" << i << " 0 " << 100 * (i + 1) << " A G\n";
    bim.close();
    std::ofstream bed(prefix_ + ".bed", std::ios::binary);
    // These are the two PLINK magic bytes and the SNP-major mode flag, so the data starts at byte
    // 3.
    bed << '\x6c' << '\x1b' << '\x01';
    // Five samples at two bits each need two bytes a marker. The first byte decodes to 0, -9, 1
    // and 2 for samples a to d, and the second byte's low bits, i % 4, give sample e the value {0,
    // -9, 1, 2}[i % 4].
    for (int i = 0; i < 5; ++i) bed << static_cast<char>(0b11100100) << static_cast<char>(i % 4);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string prefix_;
};

}  // namespace

TEST_F(PlinkSet, SequentialAndRandomReads) {
  BedSource s = open_bed(prefix_, kNeutralQc);
  EXPECT_EQ(s.bytes_per_snp, 2u);
  for (std::uint64_t i = 0; i < 5; ++i) {
    // The value 99 is never a valid index, so the check below shows that the call writes the row
    // index.
    std::uint64_t index = 99;
    const std::uint8_t* bytes = next_bed_row_bytes(s, index);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(index, i);
    const float last = std::vector<float>{0, -9, 1, 2}[i % 4];
    EXPECT_EQ(dosages(s, bytes), (std::vector<float>{0, -9, 1, 2, last}));
    EXPECT_EQ(s.sites[index].pos, static_cast<int>(100 * (i + 1)));
  }
  std::uint64_t index = 0;
  // This still returns null with index reset to 0, so the read position is kept in s and not taken
  // from index.
  EXPECT_FALSE(next_bed_row_bytes(s, index));
  // Row 5 is one past the last of the five markers.
  EXPECT_FALSE(s.row_bytes(5));
  check_bed_rows(s, 5);
  const std::uint64_t pick[] = {4, 2, 4};
  const std::uint8_t* bytes = s.row_bytes(3);
  ASSERT_TRUE(bytes);
  // Row 3's second byte is 3, which decodes to 2 for sample 4, and its first byte gives 1 for
  // sample 2. The repeated 4 shows that a subset may name a sample twice.
  EXPECT_EQ(dosages(bytes, pick), (std::vector<float>{2, 1, 2}));
}

TEST_F(PlinkSet, WindowMovesInSteps) {
  BedSource s = open_bed_windowed(prefix_, 1, kNeutralQc);
  // The one-MiB window divided by two bytes a marker gives 524288 markers.
  EXPECT_EQ(s.window_snps, 1048576u / 2);
  // Shrinking the window to two markers makes the five reads cross two window boundaries.
  s.window_snps = 2;
  remap_bed_window(s, 0);
  std::vector<std::uint64_t> firsts;
  std::uint64_t index = 0;
  for (int i = 0; i < 5; ++i) {
    const std::uint8_t* bytes = next_bed_row_bytes(s, index);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(dosages(s, bytes)[4], (std::vector<float>{0, -9, 1, 2}[i % 4]));
    firsts.push_back(s.window_first);
  }
  // The windows start at 0, 2 and 4, each holding two markers until the last one.
  EXPECT_EQ(firsts, (std::vector<std::uint64_t>{0, 0, 2, 2, 4}));
  // The last window starts at marker 4 and holds only that one marker.
  EXPECT_EQ(s.window_count, 1u);
  EXPECT_FALSE(next_bed_row_bytes(s, index));
  try {
    remap_bed_window(s, 5);
    FAIL();
  } catch (const veskar::BoundaryError& e) {
    EXPECT_EQ(e.message(), "window start SNP out of range");
  }
  EXPECT_EQ(s.window_first, 4u);  // the old window stays
}

TEST_F(PlinkSet, WindowOfLargeFileSpansPages) {
  // 3000 samples x 4000 markers: 750 bytes a marker, so 1 MiB windows cut rows at page offsets.
  const std::string p = (dir_ / "big").string();
  {
    std::ofstream fam(p + ".fam");
    for (int j = 0; j < 3000; ++j) fam << "f s" << j << " 0 0 0 -9\n";
    std::ofstream bim(p + ".bim");
    for (int i = 0; i < 4000; ++i) bim << "2 m" << i << " 0 " << i << " C T\n";
    std::ofstream bed(p + ".bed", std::ios::binary);
    bed << '\x6c' << '\x1b' << '\x01';
    for (int i = 0; i < 4000; ++i)
      for (int b = 0; b < 750; ++b) bed << static_cast<char>((i * 7 + b * 13) & 0xff);
  }
  BedSource whole = open_bed(p, kNeutralQc);
  BedSource win = open_bed_windowed(p, 1, kNeutralQc);
  // 1048576 bytes / 750 bytes a marker is 1398.1, so a window holds 1398 whole rows.
  EXPECT_EQ(win.window_snps, 1398u);
  check_bed_rows(whole, 4000);
  std::uint64_t index = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::uint8_t* a = whole.row_bytes(static_cast<std::uint64_t>(i));
    const std::uint8_t* b = next_bed_row_bytes(win, index);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(index, static_cast<std::uint64_t>(i));
    ASSERT_EQ(dosages(whole, a), dosages(win, b)) << i;
    // Rows start at 3 + 750 * k, which is rarely page-aligned, yet the mapping offset must stay a
    // multiple of the page size.
    EXPECT_EQ(win.map_offset % page_size(), 0u);
  }
}

TEST_F(PlinkSet, RowsByPathAreReadAsStoredInAnyOrder) {
  const std::string bed = prefix_ + ".bed";
  const BedSource s = open_bed_rows(bed, 5, 5);
  EXPECT_EQ(s.bytes_per_snp, 2u);
  // The list is unsorted and repeats row 4, and each row must still come back as stored.
  const std::vector<std::uint64_t> rows = {4, 0, 1, 2, 4, 3};
  std::vector<std::uint8_t> got(rows.size() * 2);
  read_bed_row_list(s, rows.data(), rows.size(), got.data());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(got[2 * k], 0b11100100) << k;
    EXPECT_EQ(got[2 * k + 1], rows[k] % 4) << k;
  }
}

TEST_F(PlinkSet, RowsByPathRefuseAFileThatShrankSinceItWasOpened) {
  const std::string bed = prefix_ + ".bed";
  const BedSource s = open_bed_rows(bed, 5, 5);
  // 3 header bytes plus three rows of 2 bytes leave 9 bytes.
  std::filesystem::resize_file(bed, 3 + 3 * 2);  // rows 0, 1 and 2 are left
  std::vector<std::uint8_t> out(4);
  const std::uint64_t whole[] = {0, 2};
  read_bed_row_list(s, whole, 2, out.data());
  // out[3] is the second byte of row 2, which was written as 2 % 4.
  EXPECT_EQ(out[3], 2);
  const std::uint64_t beyond[] = {0, 4};
  const std::string text = "BED data truncated: " + bed + " no longer holds row 3 (the file shrank while open)";
  try {
    read_bed_row_list(s, beyond, 2, out.data());
    FAIL() << "read a row that is gone";
  } catch (const veskar::BoundaryError& e) {
    EXPECT_EQ(e.kind(), veskar::ErrorKind::RuntimeError);
    EXPECT_EQ(e.message(), text);
  }
  // A read of consecutive rows runs into the same shortened file and throws as well.
  EXPECT_THROW(read_bed_rows(s, 2, 2, out.data()), veskar::BoundaryError);
}

TEST_F(PlinkSet, RowsByPathCheckTheShapeGivenNamingTheFile) {
  const std::string bed = prefix_ + ".bed";
  const std::string magic_only = (dir_ / "magic.bed").string();
  std::ofstream(magic_only, std::ios::binary) << '\x6c' << '\x1b' << '\x01';
  struct Case {
    std::string path;
    std::uint64_t n_samples, n_markers;
    std::string message;
  };
  // Each expected size is 3 + markers * ceil(samples / 4). For example, 3 + 4 * 2 = 11, and nine
  // samples need 3 bytes, giving 3 + 5 * 3 = 18.
  const Case cases[] = {
      {bed, 5, 4, bed + ": BED size mismatch: expected 11 bytes (3 + 4 SNPs x 2 bytes for 5 samples), found 13 bytes"},
      {bed, 9, 5, bed + ": BED size mismatch: expected 18 bytes (3 + 5 SNPs x 3 bytes for 9 samples), found 13 bytes"},
      // A count near the top of its range must not wrap into rows of no bytes.
      {magic_only, UINT64_MAX, 1,
       magic_only + ": BED size mismatch: expected 4611686018427387907 bytes (3 + 1 SNPs x 4611686018427387904 bytes "
                    "for 18446744073709551615 samples), found 3 bytes"},
  };
  for (const Case& c : cases) {
    try {
      open_bed_rows(c.path, c.n_samples, c.n_markers);
      ADD_FAILURE() << "accepted " << c.n_samples << " x " << c.n_markers;
    } catch (const veskar::BoundaryError& e) {
      EXPECT_EQ(e.kind(), veskar::ErrorKind::RuntimeError);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // With zero markers, a file that holds only the header matches the expected 3 bytes for any
  // sample count.
  EXPECT_EQ(open_bed_rows(magic_only, 7, 0).n_snps, 0u);
}
