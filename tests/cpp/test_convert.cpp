/*
 * Checks converter output against independent readers: BGZF blocks from BgzfWriter are decoded
 * with zlib and parsed field by field, VCF text built from packed bed rows is compared with text
 * built from code rows, and bed rows read from a VCF are compared with the float rows of a second
 * reader of the same file. The local helpers gunzip and le read the output without any code from
 * the writer, so a fault in the writer cannot hide itself in the check.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "common/bed_codes.hpp"
#include "common/bgzf_writer.hpp"
#include "common/call_context.hpp"
#include "io/gfcore/site_lines.hpp"
#include "io/gfcore/vcf.hpp"
#include "io/gmerge/convert.hpp"
#include "temp_file.hpp"

using namespace veskar;
using namespace veskar::gfcore;
using namespace veskar::gmerge;

namespace {

// zlib's reading of a gzip stream of one or more members.
std::string gunzip(const std::string& gz) {
  std::string out;
  std::size_t at = 0;
  while (at < gz.size()) {
    z_stream zs{};
    // Window bits of 15 plus 16 make zlib expect and check a gzip header and trailer rather than a
    // raw zlib stream.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + at));
    zs.avail_in = static_cast<uInt>(gz.size() - at);
    char buf[4096];
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    // avail_in is what inflate left unread after this member's end, so the next member starts
    // right there.
    at = gz.size() - zs.avail_in;
    inflateEnd(&zs);
    // A member that does not end cleanly stops the walk, and the text decoded so far is returned.
    if (rc != Z_STREAM_END) break;
  }
  return out;
}

}  // namespace

// BGZF output of text appended in pieces of `step` bytes, compressed on `pool` (null: inline).
std::string bgzf_of(const std::string& text, std::size_t step, const Pool* pool) {
  std::string gz;
  BgzfWriter w(6, [&](std::string_view b) { gz.append(b); });
  w.compress_on(pool);
  // substr clamps the last piece to what remains: 10 bytes with a step of 4 are appended as 4, 4
  // and 2.
  for (std::size_t at = 0; at < text.size(); at += step) w.append(std::string_view(text).substr(at, step));
  w.compress_on(nullptr);
  w.finish();
  return gz;
}

// Reads `bytes` bytes as a little-endian unsigned number, taking the highest byte first: bytes 1b
// 00 03 00 give 0x0003001b.
std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(Bgzf, BlocksAreTheSameForAnyPiecesAndThreads) {
  std::mt19937 rng(11);
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "1\t" + std::to_string(i) + "\t0/1\t1/1\n";
  // A line longer than a block, and bytes that do not shrink (stored as they are).
  text += std::string(70000, 'x') + "\n";
  // Random bytes seldom compress, so some blocks come out larger after deflate than before.
  for (int i = 0; i < 150000; ++i) text += static_cast<char>(std::uniform_int_distribution<int>(1, 255)(rng));
  text += "tail\n";
  // The reference is one append of the whole text, compressed inline.
  const std::string serial = bgzf_of(text, text.size(), nullptr);
  EXPECT_EQ(gunzip(serial), text);
  const Pool pool(PoolPolicy::per_call(3, false));
  // Steps of one byte, an odd size, exactly one block's text, and more than one block, each on the
  // pool.
  for (std::size_t step : {1u, 777u, 65280u, 100000u}) {
    EXPECT_EQ(bgzf_of(text, step, &pool), serial) << step;
    if (step > 1) {
      EXPECT_EQ(bgzf_of(text, step, nullptr), serial) << step;
    }
  }
  // Every member: the BC extra field with its own size, at most 65280 bytes of text, ending at
  // a line end when the block holds one; the last is the 28-byte empty member.
  std::size_t at = 0, members = 0, text_at = 0;
  while (at < serial.size()) {
    // The gzip magic, deflate, and the flag byte with only FEXTRA set, which BGZF requires.
    ASSERT_EQ(serial.substr(at, 4), std::string("\x1f\x8b\x08\x04", 4));
    EXPECT_EQ(le(serial, at + 4, 4), 0u);  // modification time 0
    ASSERT_EQ(le(serial, at + 10, 2), 6u);
    ASSERT_EQ(serial.substr(at + 12, 4), std::string("BC\x02\x00", 4));
    // BSIZE holds the member's total size minus one, so it walks the members without inflating
    // them.
    const std::size_t size = le(serial, at + 16, 2) + 1;
    // The member's last four bytes are ISIZE, its uncompressed length.
    const std::size_t isize = le(serial, at + size - 4, 4);
    EXPECT_LE(isize, kBgzfBlockText);
    const std::string_view block = std::string_view(text).substr(text_at, isize);
    // The last member is the empty end marker, so the line-end rule is checked only on the members
    // before it.
    if (at + size < serial.size() && block.find('\n') != std::string_view::npos) {
      EXPECT_EQ(block.back(), '\n');
    }
    EXPECT_EQ(gunzip(serial.substr(at, size)), block);
    text_at += isize;
    at += size;
    ++members;
  }
  EXPECT_EQ(at, serial.size());
  EXPECT_EQ(text_at, text.size());
  EXPECT_GT(members, 10u);
  EXPECT_EQ(serial.substr(serial.size() - 28, 16), std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16));
  // BSIZE 27 (a member of 28 bytes) followed by the two bytes 03 00 of an empty deflate stream.
  EXPECT_EQ(le(serial, serial.size() - 12, 4), 0x0003001bu);
}

TEST(Bgzf, EmptyTextIsTheEndMarkerAlone) {
  const std::string gz = bgzf_of("", 1, nullptr);
  EXPECT_EQ(gz.size(), 28u);
  EXPECT_EQ(gunzip(gz), "");
}

TEST(VcfPackedCalls, SameTextAsTheCodeRows) {
  std::mt19937 rng(3);
  // Sizes on both sides of the multiples of 4 (one byte) and of 32, plus zero.
  for (std::size_t n : {0, 1, 3, 4, 5, 31, 32, 33, 100}) {
    std::vector<std::int8_t> codes(n);
    for (auto& c : codes) {
      const int v = std::uniform_int_distribution<int>(0, 3)(rng);
      // The fourth drawn value stands for a missing call as the code -9.
      c = static_cast<std::int8_t>(v == 3 ? -9 : v);
    }
    std::vector<std::uint8_t> packed(bed_bytes_per_snp(n) + 1, 0xFF);  // stray bits in the padding
    // With no samples nothing is packed, and the buffer is all padding.
    if (n) pack_bed_row(Int8Chunk::dense(codes.data(), 1, n), 0, packed.data());
    SiteInfo site{"chr2", 77, "A", "T"};
    std::string from_codes, from_packed;
    append_vcf_line(from_codes, site, Int8Chunk::dense(codes.data(), 1, n), 0);
    append_vcf_site(from_packed, site);
    append_vcf_packed_calls(from_packed, packed.data(), n);
    EXPECT_EQ(from_packed, from_codes) << n;
  }
}

TEST(BedPadding, ClearsOnlyTheFreeSlots) {
  std::uint8_t row[2] = {0xE4, 0xFF};
  set_bed_padding(row, 5);  // sample 4 in the low pair of byte 1
  EXPECT_EQ(row[0], 0xE4);
  // Five samples fill byte 1 with sample 4 only: its low pair of bits stays 11 and the three
  // higher pairs are cleared, giving 0x03.
  EXPECT_EQ(row[1], 0x03);
  row[1] = 0xFF;
  set_bed_padding(row, 7);
  // Seven samples keep the low three pairs, six bits set, so 0x3F.
  EXPECT_EQ(row[1], 0x3F);
  row[1] = 0xFF;
  set_bed_padding(row, 8);  // no free slot
  EXPECT_EQ(row[1], 0xFF);
}

// next_row_bed gives the codes of next_row_all_columns' values, for every field form.
TEST(VcfBedRows, SameValuesAsTheFloatRows) {
  const std::vector<std::string> bare = {"0/0", "0/1", "1/0", "1/1", "0|0", "0|1", "1|0", "1|1"};
  const std::vector<std::string> forms = {"0/0", "0|1",   "1/0", "1|1",    "./.",     "0/2", "x/y",
                                          ".|.", "1\\1",  "0-1", "0/1:35", "1/1:2:3", "1",   "",
                                          "0/",  "0/1/1", "0:1", "1/1:",   "0|0|"};
  std::mt19937 rng(7);
  std::string text = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (int j = 0; j < 9; ++j) text += "\ts" + std::to_string(j);
  text += "\n";
  // Most lines hold long runs of bare calls (read eight at a time) broken at any place by other
  // forms, three-byte ones among them.
  for (int i = 0; i < 400; ++i) {
    text += "1\t" + std::to_string(i) + "\t.\tA\tG\t.\t.\t.\tGT";
    const bool runs = i % 4 != 0;
    // Run lines hold 40 to 99 fields, the others 1 to 12 fields, all from the mixed forms.
    const int cols = runs ? 40 + static_cast<int>(rng() % 60) : 1 + static_cast<int>(rng() % 12);
    for (int j = 0; j < cols; ++j) {
      const std::size_t r = rng() % 100;
      const std::string& f = !runs    ? forms[rng() % forms.size()]
                             : r < 92 ? bare[r % bare.size()]
                                      : forms[rng() % forms.size()];
      text += "\t" + f;
    }
    text += "\n";
  }
  const std::string path = write_temp("bedrows.vcf", text);
  auto floats = open_vcf(path, kNeutralQc);
  // The same file is opened twice so each reader keeps its own position through the same records.
  auto codes = open_vcf(path, kNeutralQc);
  SiteInfo a, b;
  std::vector<float> values;
  std::vector<std::uint8_t> packed;
  std::size_t n = 0, rows = 0;
  while (floats->next_row_all_columns(a, values)) {
    ASSERT_TRUE(codes->next_row_bed(b, packed, n));
    ASSERT_EQ(n, values.size());
    ASSERT_EQ(packed.size(), bed_bytes_per_snp(n));
    for (std::size_t j = 0; j < n; ++j) {
      const float v = values[j];
      // Negative (missing) maps to 1, 0 to 0, 1 to 2, and any other value to 3.
      const unsigned want = v < 0 ? 1u : v == 0 ? 0u : v == 1 ? 2u : 3u;
      EXPECT_EQ(bed_code(packed.data(), j), want) << rows << " " << j;
    }
    // Each byte holds four slots, and the slots past the last sample must read as 00.
    for (std::size_t j = n; j < 4 * packed.size(); ++j) EXPECT_EQ(bed_code(packed.data(), j), 0u);  // padding 00
    ++rows;
  }
  // Both readers must run out of records on the same line.
  EXPECT_FALSE(codes->next_row_bed(b, packed, n));
  EXPECT_GT(rows, 350u);  // a record whose only field is empty loses it with its trailing white space
  std::filesystem::remove(path);
}

TEST(NormalizeAlleles, Table) {
  using P = std::pair<std::string, std::string>;
  struct Case {
    const char *ref, *alt;
    bool snps_only;
    // An empty want means the pair is refused: several alternates, an indel when only SNPs are
    // kept, a missing or blank alternate, or N when only SNPs are kept.
    std::optional<P> want;
  } cases[] = {
      {"a", "g", true, P{"A", "G"}},
      {"G", "G", true, P{"G", "G"}},
      {" c\t", "\tT ", true, P{"C", "T"}},
      {"A", "G,T", false, {}},
      {"AT", "A", true, {}},
      {"at", "a", false, P{"AT", "A"}},
      {"A", ".", false, {}},
      {"A", "", false, {}},
      {"A", " ", false, {}},
      {"A", "N", true, {}},
      {"A", "N", false, P{"A", "N"}},
      {"\xc3\xa9", "A", false, P{"\xc3\xa9", "A"}},
      {"A", "\xc2\xa0G", true, P{"A", "G"}},  // U+00A0 is white space
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_alleles(c.ref, c.alt, c.snps_only), c.want) << c.ref << "/" << c.alt;
}
