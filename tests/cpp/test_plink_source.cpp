#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "common/error.hpp"
#include "io/gfcore/plink.hpp"

using namespace veskar::gfcore;

namespace {

// Five samples, five markers; row r has byte pattern r*0x1B in its first byte.
class PlinkSet : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("veskar_plink_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    prefix_ = (dir_ / "set").string();
    std::ofstream(prefix_ + ".fam") << "f a 0 0 1 -9\nf b 0 0 1 -9\nf c 0 0 1 -9\nf d 0 0 1 -9\nf e 0 0 1 -9\n";
    std::ofstream bim(prefix_ + ".bim");
    for (int i = 0; i < 5; ++i) bim << "1 rs" << i << " 0 " << 100 * (i + 1) << " A G\n";
    bim.close();
    std::ofstream bed(prefix_ + ".bed", std::ios::binary);
    bed << '\x6c' << '\x1b' << '\x01';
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
    auto row = next_bed_row(s);
    ASSERT_TRUE(row);
    const float last = std::vector<float>{0, -9, 1, 2}[i % 4];
    EXPECT_EQ(row->values, (std::vector<float>{0, -9, 1, 2, last}));
    EXPECT_EQ(row->site.pos, static_cast<int>(100 * (i + 1)));
  }
  EXPECT_FALSE(next_bed_row(s));
  EXPECT_FALSE(read_bed_row_at(s, 5));
  const std::uint64_t pick[] = {4, 2, 4};
  auto sub = read_bed_row_at_subset(s, 3, pick);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->values, (std::vector<float>{2, 1, 2}));
  const std::uint64_t bad[] = {5};
  EXPECT_FALSE(read_bed_row_at_subset(s, 3, bad));
}

TEST_F(PlinkSet, WindowMovesInSteps) {
  BedSource s = open_bed_windowed(prefix_, 1, kNeutralQc);
  EXPECT_EQ(s.window_snps, 1048576u / 2);
  EXPECT_THROW(read_bed_row_at(s, 0), veskar::BoundaryError);
  s.window_snps = 2;
  remap_bed_window(s, 0);
  std::vector<std::uint64_t> firsts;
  for (int i = 0; i < 5; ++i) {
    auto row = next_bed_row(s);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->values[4], (std::vector<float>{0, -9, 1, 2}[i % 4]));
    firsts.push_back(s.window_first);
  }
  EXPECT_EQ(firsts, (std::vector<std::uint64_t>{0, 0, 2, 2, 4}));
  EXPECT_EQ(s.window_count, 1u);
  EXPECT_FALSE(next_bed_row(s));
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
  EXPECT_EQ(win.window_snps, 1398u);
  for (int i = 0; i < 4000; ++i) {
    auto a = read_bed_row_at(whole, static_cast<std::uint64_t>(i));
    auto b = next_bed_row(win);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->values, b->values) << i;
    EXPECT_EQ(win.map_offset % page_size(), 0u);
  }
}
