// Internals of the numeric-matrix source with no Python entry of their own: NPY header bytes,
// the UTF-8 fault text, float32 extremes, path resolution and the row-reading contract.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "io/gfcore/matrix_text.hpp"
#include "io/gfcore/npy_header.hpp"
#include "io/gfcore/txt_paths.hpp"
#include "io/gfcore/txt_source.hpp"

namespace fs = std::filesystem;
using namespace veskar;
using namespace veskar::gfcore;

namespace {

// Views a string's bytes as unsigned bytes, the form parse_npy_header takes.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Also checks that the error's kind is RuntimeError; "no error" makes a missing throw show up as a
// mismatched message.
std::string runtime_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const BoundaryError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::RuntimeError);
    return e.message();
  }
  return "no error";
}

// Fixture giving each test a fresh directory named by process id and test name. It is emptied
// before use and removed afterwards. put writes in binary mode and creates parent directories, so
// nested names such as x/~cached.npy work.
class TxtDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("veskar_txt_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void put(const std::string& name, const std::string& text) const {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(path(name), std::ios::binary) << text;
  }
  fs::path dir_;
};

}  // namespace

TEST(NpyHeader, WrittenHeaderParsesBackAndIsAligned) {
  const std::string h = npy_header_bytes(3, 4);
  EXPECT_EQ(h.size(), 80u);
  EXPECT_EQ(h.substr(10), "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }" + std::string(10, ' ') + "\n");
  // Bytes 8 and 9 hold the little-endian header length: 70, which is 80 minus the 10-byte
  // preamble.
  EXPECT_EQ(static_cast<unsigned char>(h[8]) | static_cast<unsigned char>(h[9]) << 8, 70);
  for (std::uint64_t rows : {0ull, 1ull, 99999ull, 12345678901234ull, 18446744073709551615ull}) {
    for (std::uint64_t cols : {1ull, 10ull, 123456789ull}) {
      const std::string hh = npy_header_bytes(rows, cols);
      // Every header length is a multiple of 16, up to the largest 64-bit row count.
      EXPECT_EQ(hh.size() % 16, 0u);
      // A header padded into reserved room reads the same.
      for (std::size_t room : {hh.size(), hh.size() + 16, hh.size() + 64}) {
        const std::string padded = npy_header_bytes(rows, cols, room);
        ASSERT_EQ(padded.size(), room);
        EXPECT_EQ(padded.back(), '\n');
        // Only small matrices are parsed, since 4 bytes per cell are appended; the second test
        // catches pairs whose product wraps around and would pass the first.
        if (rows * cols > 1000 || (cols != 0 && rows > (std::uint64_t{1} << 62) / cols)) continue;
        const std::string file = padded + std::string(4 * rows * cols, '\0');
        const NpyMatrixHeader p = parse_npy_header(bytes(file), file.size());
        EXPECT_EQ(p.rows, rows);
        EXPECT_EQ(p.cols, cols);
        // data_offset equals the padded size, so the parser follows the stored header length.
        EXPECT_EQ(p.data_offset, room);
      }
    }
  }
}

TEST(NpyHeader, Versions2And3HaveA32BitLength) {
  const std::string text = "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }\n";
  for (char major : {'\x02', '\x03'}) {
    std::string file = std::string("\x93NUMPY", 6) + major + '\x00';
    const std::uint32_t hl = static_cast<std::uint32_t>(text.size());
    file.append(reinterpret_cast<const char*>(&hl), 4);
    file += text + std::string(16, '\0');
    const NpyMatrixHeader p = parse_npy_header(bytes(file), file.size());
    // Versions 2 and 3 use a 4-byte length after the version bytes, so data begins at 12 plus the
    // text length.
    EXPECT_EQ(p.data_offset, 12 + text.size());
    EXPECT_EQ(p.rows, 2u);
  }
}

TEST(NpyHeader, ReadThroughTheFileStopsAtAbsurdLengths) {
  const std::string p = (fs::temp_directory_path() / ("veskar_npy_" + std::to_string(::getpid()))).string();
  // The length bytes read as 0x40000000 little-endian. The file is grown sparsely to hold that
  // many bytes, so the rejection comes from the length limit and not from a short read.
  const std::string head = std::string("\x93NUMPY\x02\x00", 8) + std::string("\x00\x00\x00\x40", 4);  // HL = 1 GiB
  std::ofstream(p, std::ios::binary) << head;
  fs::resize_file(p, head.size() + (std::size_t{1} << 30) + 64);  // sparse: no gigabyte written
  InputFile f(p);
  EXPECT_EQ(runtime_message([&] { read_npy_header(f); }), "NPY header too large: 1073741824 bytes");
  fs::remove(p);
}

TEST(Utf8, FaultTextNamesTheSequence) {
  // Overlong forms, surrogates and code points past U+10FFFF fault at their lead byte as 1-byte
  // sequences. A sequence broken mid-text counts the bytes it consumed: "\xe2\x82(" is 2. One cut
  // off by the end of the text is reported as incomplete.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ascii", ""},
      {"caf\xc3\xa9", ""},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc3(", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},  // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
      {"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x90\x80(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // beyond U+10FFFF
      {"ok\xf0\x90\x80", "incomplete utf-8 byte sequence from index 2"},
      {"\xe2", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(utf8_error_text(text), want) << text;
    EXPECT_EQ(is_valid_utf8(text), want.empty()) << text;
  }
}

TEST(MatrixText, SplitModes) {
  std::vector<std::string_view> f;
  auto split = [&](std::string_view line, const std::optional<std::string>& d) {
    split_matrix_fields(line, MatrixDelimiter::parse(d), f);
    return std::vector<std::string>(f.begin(), f.end());
  };
  using V = std::vector<std::string>;
  // With no delimiter, runs of space, tab, comma and semicolon all separate, and leading or
  // trailing runs add no empty field.
  EXPECT_EQ(split(" a,b;;c\td ", std::nullopt), (V{"a", "b", "c", "d"}));
  // An explicit delimiter replaces comma and semicolon, but white space, including the ideographic
  // space below, still separates; "\\t" names a tab.
  EXPECT_EQ(split("a,b c", "\\t"), (V{"a,b", "c"}));
  EXPECT_EQ(split("a|b|c d,e", "|"), (V{"a", "b", "c", "d,e"}));
  EXPECT_EQ(split("a\xc2\xa7"
                  "b\xe3\x80\x80"
                  "c",
                  "\xc2\xa7"),
            (V{"a", "b", "c"}));  // a two-byte delimiter, ideographic space
  EXPECT_EQ(split("a\xc2\xa7"
                  "b",
                  std::nullopt),
            (V{"a\xc2\xa7"
               "b"}));
  // A line of separators alone yields no fields.
  EXPECT_EQ(split(",;,", std::nullopt), V{});
  EXPECT_EQ(runtime_message([] { MatrixDelimiter::parse("\\n"); }),
            "delimiter must be a single character or \"\\\\t\", got: \\n");
}

TEST_F(TxtDir, PathsOfEachKindOfName) {
  put("geno.txt", "1 2\n");
  put("geno.id", "a\nb\n");
  put("geno.bim", "");
  put("~geno.site", "");
  put("x/~cached.npy", "");
  put("x/cached.id", "");
  put("other.dat", "");
  put("~other.dat.id", "");
  put("dir.txt/keep", "");

  TxtPaths t = resolve_txt_paths(path("geno.txt"));
  // The prefix drops the extension, cache names put "~" before the stem, and id and bim are found
  // under the prefix.
  EXPECT_EQ(t.prefix, path("geno"));
  EXPECT_EQ(t.npy, path("~geno.npy"));
  EXPECT_EQ(t.id, path("geno.id"));
  EXPECT_EQ(t.cached_bim, path("~geno.bim"));
  EXPECT_EQ(t.text, path("geno.txt"));
  EXPECT_EQ(t.bim, path("geno.bim"));
  EXPECT_FALSE(t.site);  // a text matrix looks for its site table under the prefix only

  // A bare prefix finds the text by adding .txt.
  t = resolve_txt_paths(path("geno"));
  EXPECT_EQ(t.text, path("geno.txt"));
  EXPECT_EQ(t.site, path("~geno.site"));  // a prefix also looks beside the cache stem

  put("~geno.npy", "");
  // Naming the cache file strips both the "~" and .npy to recover the prefix and the text.
  t = resolve_txt_paths(path("~geno.npy"));
  EXPECT_EQ(t.prefix, path("geno"));
  EXPECT_EQ(t.npy, path("~geno.npy"));
  EXPECT_EQ(t.text, path("geno.txt"));
  EXPECT_EQ(t.site, path("~geno.site"));

  // Only x/~cached.npy exists for this prefix, so no text is found and the npy and the id under
  // the prefix are used.
  t = resolve_txt_paths(path("x/cached"));
  EXPECT_EQ(t.npy, path("x/~cached.npy"));
  EXPECT_FALSE(t.text);
  EXPECT_EQ(t.id, path("x/cached.id"));

  // An extension other than .txt stays in the cache names, as in ~other.dat.npy.
  t = resolve_txt_paths(path("other.dat"));
  EXPECT_EQ(t.text, path("other.dat"));
  EXPECT_EQ(t.npy, path("~other.dat.npy"));
  EXPECT_EQ(t.id, path("~other.dat.id"));  // found beside the cache stem

  EXPECT_EQ(runtime_message([&] { resolve_txt_paths(path("nothing.here")); }),
            "text matrix not found: " + path("nothing.here"));
  // A directory named like a text matrix exists: it is taken as one (and fails when read).
  EXPECT_EQ(resolve_txt_paths(path("dir.txt")).text, path("dir.txt"));
}

TEST(TxtNames, CacheStem) {
  // cache_stem adds "~" to the last component unless it already starts with one.
  EXPECT_EQ(cache_stem("data/geno"), "data/~geno");
  EXPECT_EQ(cache_stem("data/~geno"), "data/~geno");
  EXPECT_EQ(cache_stem("geno"), "~geno");
  EXPECT_EQ(strip_cache_mark("data/~geno"), "data/geno");
  // strip_cache_mark removes one "~" from the last component only, leaving the one in "d~x".
  EXPECT_EQ(strip_cache_mark("d~x/~~geno"), "d~x/~geno");
  EXPECT_EQ(strip_cache_mark("geno"), "geno");
}

TEST_F(TxtDir, RowsAreReadByIndexAsStored) {
  put("g.tsv", "1\t-9\t2.5\n\n0\tnan\t-inf\n");
  put("g.id", "a\nb\nc\n");
  const TxtSource s = open_txt(path("g.tsv"), std::nullopt);
  EXPECT_EQ(s.prefix, path("g"));
  EXPECT_EQ(s.npy_path, path("~g.npy"));
  // The blank line is not a row; row_bytes is 3 samples times 4 bytes, and data_offset 80 is the
  // small-shape NPY header size.
  EXPECT_EQ(s.n_rows, 2u);
  EXPECT_EQ(s.n_samples, 3u);
  EXPECT_EQ(s.row_bytes, 12u);
  EXPECT_EQ(s.cursor, 0u);
  EXPECT_EQ(s.data_offset, 80u);
  auto r1 = read_txt_row(s, 1);
  ASSERT_TRUE(r1);
  // nan is stored as -9, -9 stays -9, and -inf is kept; row index 1 reports position 2.
  EXPECT_EQ(r1->values, (std::vector<float>{0.0f, -9.0f, -std::numeric_limits<float>::infinity()}));
  EXPECT_EQ(r1->site.pos, 2);
  auto r0 = read_txt_row(s, 0);
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->values, (std::vector<float>{1.0f, -9.0f, 2.5f}));
  EXPECT_FALSE(read_txt_row(s, 2));
  // Indices at or past n_rows, up to the largest 64-bit value, give empty without an error.
  EXPECT_FALSE(read_txt_row(s, ~std::uint64_t{0}));
  EXPECT_EQ(s.cursor, 0u);  // reading never moves it
}

TEST(MatrixText, OnePassCellsAgreeWithSplitThenParse) {
  // Random lines over an alphabet that mixes the fast forms (single digits between single
  // separators) with everything that must leave them: signs, points, letters, exponents,
  // multi-byte white space, non-ASCII bytes, runs of separators.
  const std::vector<std::string> alphabet = {"0",        "1",        "2",    "9", " ",        " ",       " ", "\t",
                                             ",",        ";",        ".",    "-", "+",        "e",       "N", "a",
                                             "\xc2\xa0", "\xc3\xa9", "\xca", "|", "\xc2\xa7", "12345678"};
  std::mt19937 gen(7);
  std::vector<std::string_view> fields;
  // The "." and "1" delimiters collide with number characters, so they stress the one-pass parser
  // hardest.
  for (const std::optional<std::string>& d :
       {std::optional<std::string>(), std::optional<std::string>(","), std::optional<std::string>("\\t"),
        std::optional<std::string>("|"), std::optional<std::string>("\xc2\xa7"), std::optional<std::string>("."),
        std::optional<std::string>("1")}) {
    const MatrixDelimiter delim = MatrixDelimiter::parse(d);
    for (int trial = 0; trial < 4000; ++trial) {
      std::string line;
      const int len = static_cast<int>(gen() % 40);
      // Two times in three a character comes from the first eight entries (digits and white
      // space), the rest from the whole alphabet.
      for (int k = 0; k < len; ++k) line += (gen() % 3 ? alphabet[gen() % 8] : alphabet[gen() % alphabet.size()]);
      const std::size_t capacity = gen() % 20;
      // Both buffers start at 123: capacity may exceed the field count, and cells past the last
      // field must stay unwritten in both.
      std::vector<float> got(capacity, 123.0f), want(capacity, 123.0f);
      const MatrixCells cells = parse_matrix_cells(line, delim, got.data(), capacity);
      split_matrix_fields(line, delim, fields);
      // The field count covers every field, even those beyond capacity.
      ASSERT_EQ(cells.fields, fields.size()) << line;
      std::optional<std::string_view> bad;
      // The reference stops at the first field within capacity that fails to parse; the one-pass
      // parser must name the same text.
      for (std::size_t j = 0; j < fields.size() && j < capacity && !bad; ++j)
        if (!parse_matrix_cell(fields[j], want[j])) bad = fields[j];
      ASSERT_EQ(cells.has_bad, bad.has_value()) << line;
      if (bad) {
        ASSERT_EQ(cells.bad, *bad) << line;
        continue;  // values after a bad cell are unspecified
      }
      // Float == would equate 0.0 with -0.0 and never match NaN, so the four bytes are compared.
      for (std::size_t j = 0; j < capacity; ++j)  // bit for bit: -0.0 and NaN included
        ASSERT_EQ(std::memcmp(&got[j], &want[j], 4), 0) << line << " cell " << j;
    }
  }
}
