#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <zlib.h>

#include "io/gfcore/byte_source.hpp"
#include "io/gfcore/text_input.hpp"

using namespace veskar::gfcore;

namespace {

std::string gzip_member(const std::string& text, int level = 6) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class GzFile {
 public:
  GzFile(const std::string& name, const std::string& bytes) {
    path_ = (std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "_" + name)).string();
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~GzFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> lines_of(const std::string& path) {
  auto r = open_text_input(path);
  std::vector<std::string> out;
  std::string line;
  while (r->read_line(line)) out.push_back(line);
  return out;
}

std::string error_of(const std::string& path) {
  auto r = open_text_input(path);
  std::string line;
  try {
    while (r->read_line(line)) {
    }
  } catch (const TextReadError& e) {
    return std::to_string(r->line_number()) + ": " + e.message();
  }
  return "no error";
}

}  // namespace

TEST(GzipInput, ConcatenatedMembersAndLargeText) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  GzFile f("multi.txt.gz", gzip_member("a\nb") + gzip_member("c\n") + gzip_member("") + gzip_member(big));
  const auto lines = lines_of(f.path());
  ASSERT_EQ(lines.size(), 20002u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "bc");  // members are one byte stream
  EXPECT_EQ(lines.back(), "line 19999");
}

TEST(GzipInput, DamageIsAnErrorNotTheEnd) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "row " + std::to_string(i) + "\n";
  const std::string gz = gzip_member(text);
  GzFile truncated("trunc.gz", gz.substr(0, gz.size() / 2));
  EXPECT_NE(error_of(truncated.path()).find("unexpected end of gzip stream"), std::string::npos);
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 8] ^= 0x55;
  GzFile crc("crc.gz", bad_crc);
  EXPECT_EQ(error_of(crc.path()), "5001: gzip decompression failed: incorrect data check");
  std::string bad_length = gz;  // the CRC intact
  bad_length[bad_length.size() - 4] ^= 0x01;
  GzFile length("length.gz", bad_length);
  EXPECT_EQ(error_of(length.path()), "5001: gzip decompression failed: incorrect length check");
  GzFile trailing("trail.gz", gz + "junk");
  EXPECT_NE(error_of(trailing.path()).find("gzip decompression failed"), std::string::npos);
  GzFile empty("empty.gz", "");
  EXPECT_EQ(error_of(empty.path()), "1: unexpected end of gzip stream");
  // Gzip's magic followed by no valid header.
  GzFile bad_header("bad_header.gz", std::string("\x1f\x8b\x01\x00", 4) + "not gzip\n");
  EXPECT_EQ(error_of(bad_header.path()), "1: gzip decompression failed: unknown compression method");
}

TEST(GzipInput, ExtensionRule) {
  EXPECT_TRUE(has_gz_extension("a/b.vcf.gz"));
  EXPECT_TRUE(has_gz_extension("x.gz"));
  EXPECT_FALSE(has_gz_extension("a/b.vcf.GZ"));
  EXPECT_FALSE(has_gz_extension(".gz"));
  EXPECT_FALSE(has_gz_extension("dir/.gz"));
  EXPECT_FALSE(has_gz_extension("dir.gz/file"));
  EXPECT_FALSE(has_gz_extension("file.tgz"));
}

// The content decides, not the name: gzip data under any name is decoded, plain text named
// ".gz" is read as it stands, and a file shorter than the magic is plain text.
TEST(GzipInput, DetectedByFirstBytes) {
  const std::string text = "line one\nline two\n";
  const std::vector<std::string> want{"line one", "line two"};
  for (const char* name : {"plain.gz", "x.vcf.GZ", "plain.vcf"}) {
    GzFile f(name, text);
    EXPECT_EQ(lines_of(f.path()), want) << name;
  }
  for (const char* name : {"z.gz", "z.vcf", "z.txt", "z"}) {
    GzFile f(name, gzip_member(text));
    EXPECT_EQ(lines_of(f.path()), want) << name;
  }
  GzFile one("one.vcf", "\x1f");
  EXPECT_EQ(lines_of(one.path()), std::vector<std::string>{"\x1f"});
  GzFile cut("cut.vcf.gz", "\x1f");
  EXPECT_EQ(error_of(cut.path()), "1: unexpected end of gzip stream");
  GzFile single("single.vcf", "x");
  EXPECT_EQ(lines_of(single.path()), std::vector<std::string>{"x"});
  GzFile empty("empty.vcf", "");
  EXPECT_EQ(lines_of(empty.path()), std::vector<std::string>{});
}

// Members small enough are decoded whole, others streamed: a mix gives one text either way.
TEST(GzipInput, WholeAndStreamedMembersMix) {
  std::string big, noisy;
  for (int i = 0; i < 1000000; ++i) big += "0/1\t1/1\t" + std::to_string(i % 97) + "\n";  // over 8 MiB of text
  std::uint32_t x = 1;
  for (int i = 0; i < 300000; ++i) {  // about 1.5 MiB that hardly compresses: more than the input buffer
    x = x * 1664525u + 1013904223u;
    noisy += std::to_string(x) + (i % 20 == 19 ? "\n" : " ");
  }
  noisy += "\n";
  const std::string small = "s1\ns2\n";
  GzFile f("mix.txt.gz",
           gzip_member(small) + gzip_member(big) + gzip_member(small) + gzip_member(noisy) + gzip_member(small));
  std::string want;
  for (const auto& part : {small, big, small, noisy, small}) want += part;
  std::string got;
  for (const auto& line : lines_of(f.path())) got += line + "\n";
  EXPECT_EQ(got, want);
}

TEST(GzipInput, DamageAfterGoodMembers) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "row " + std::to_string(i) + "\n";
  std::string bad = gzip_member(text);
  bad[bad.size() - 8] ^= 0x55;
  GzFile f("later.gz", gzip_member("a\n") + gzip_member("b\n") + bad);
  EXPECT_EQ(error_of(f.path()), "5003: gzip decompression failed: incorrect data check");
  GzFile cut("cut.gz", gzip_member("a\n") + gzip_member(text).substr(0, 100));
  EXPECT_NE(error_of(cut.path()).find("unexpected end of gzip stream"), std::string::npos);
}

namespace {

// More than the whole-member buffer holds (8 MiB): decoded as a stream.
std::string streamed_text() {
  std::string big;
  for (long i = 0; i < 900000; ++i) big += "1\t" + std::to_string(i * 7919 % 1000003) + "\t0.5\n";
  return big;
}

// The member with the optional header fields set: extra field, file name, comment, header CRC.
std::string with_header_fields(const std::string& member) {
  std::string head = member.substr(0, 10);
  head[3] = static_cast<char>(0x04 | 0x08 | 0x10 | 0x02);
  head += std::string("\x04\x00XY\x00\x00", 6) + "name.txt" + '\0' + "a comment" + '\0';
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
  head += static_cast<char>(crc & 0xff);
  head += static_cast<char>((crc >> 8) & 0xff);
  return head + member.substr(10);
}

// The lines read before the error (an empty error: none), as one text.
std::pair<std::string, std::string> read_all(const std::string& path) {
  auto r = open_text_input(path);
  std::string text, line;
  try {
    while (r->read_line(line)) text += line + "\n";
  } catch (const TextReadError& e) {
    return {text, e.message()};
  }
  return {text, ""};
}

// A member of exactly `size` bytes holding text: stored blocks, the header's extra field
// making up the rest.
std::string member_of_size(const std::string& text, std::size_t size) {
  const std::string out = gzip_member(text, 0);
  const std::size_t extra = size - out.size() - 2;
  EXPECT_LE(extra, 65535u);
  std::string head = out.substr(0, 10);
  head[3] = static_cast<char>(head[3] | 0x04);
  head += static_cast<char>(extra & 0xff);
  head += static_cast<char>(extra >> 8);
  head += std::string(extra, 'x');
  return head + out.substr(10);
}

}  // namespace

// The trailer is checked as the stream's last bytes: its CRC-32 and its length are told apart
// wherever the input buffer (1 MiB) cuts it.
TEST(GzipInput, TrailerFaultsNamedWhereverTheBufferCutsThem) {
  std::string text;
  std::uint32_t x = 7;
  while (text.size() < 1020000) {
    x = x * 1664525u + 1013904223u;
    text += std::to_string(x) + (x % 9 == 0 ? "\n" : " ");
  }
  text += "\n";
  for (std::size_t in_first = 0; in_first <= 8; ++in_first) {
    const std::string member = member_of_size(text, (std::size_t{1} << 20) + 8 - in_first);
    for (const auto& [at, want] : {std::pair<std::size_t, std::string>{8, "incorrect data check"},
                                   {5, "incorrect data check"},
                                   {4, "incorrect length check"},
                                   {1, "incorrect length check"}}) {
      std::string bad = member;
      bad[bad.size() - at] ^= 0x10;
      GzFile f("trailer.gz", bad);
      const auto [got, error] = read_all(f.path());
      EXPECT_EQ(error, "gzip decompression failed: " + want) << in_first << " " << at;
      EXPECT_EQ(got, text) << in_first << " " << at;  // every line before the check
    }
  }
}

TEST(GzipInput, StreamedMembersWithHeaderFieldsBetweenSmallOnes) {
  const std::string big = streamed_text();
  GzFile f("fields.txt.gz", gzip_member("a\n") + with_header_fields(gzip_member(big)) +
                                with_header_fields(gzip_member("b\n")) + gzip_member("c\n"));
  const auto [text, error] = read_all(f.path());
  EXPECT_EQ(error, "");
  EXPECT_EQ(text, "a\n" + big + "b\nc\n");
}

// A file cut anywhere (in a header, the deflate data or the trailer), or followed by bytes that
// are no member, is an error after a prefix of the true text: never a clean end.
TEST(GzipInput, CutOrFollowedByJunkAnywhereIsAnError) {
  const std::string big = streamed_text();
  const std::string member = gzip_member(big), small = gzip_member("x\n");
  const std::string whole = small + member + small;
  const std::string want = "x\n" + big + "x\n";
  const std::size_t cuts[] = {1,
                              5,
                              small.size() - 3,
                              small.size() + 2,
                              small.size() + 9,
                              small.size() + 100,
                              small.size() + member.size() / 2,
                              small.size() + member.size() - 8,
                              small.size() + member.size() - 1,
                              whole.size() - 1};
  for (std::size_t cut : cuts) {
    GzFile f("cut.gz", whole.substr(0, cut));
    const auto [text, error] = read_all(f.path());
    EXPECT_EQ(error, "unexpected end of gzip stream") << cut;
    EXPECT_EQ(want.compare(0, text.size(), text), 0) << cut;
  }
  for (const std::string& junk : {std::string(1, '\0'), std::string("j"), std::string("junk"),
                                  std::string("\x1f\x8b\x08\x00", 4) + std::string(40, 'z')}) {
    GzFile f("junk.gz", small + member + junk);
    const auto [text, error] = read_all(f.path());
    EXPECT_NE(error, "") << junk.size();
    EXPECT_EQ(want.compare(0, text.size(), text), 0) << junk.size();
  }
}
