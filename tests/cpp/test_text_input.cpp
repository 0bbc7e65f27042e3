#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <utility>

#include "common/field_split.hpp"
#include "common/utf8.hpp"
#include "io/gfcore/byte_source.hpp"
#include "io/gfcore/line_reader.hpp"
#include "io/gfcore/text_input.hpp"

using namespace veskar;
using namespace veskar::gfcore;

namespace {

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    path_ = (std::filesystem::temp_directory_path() /
             ("veskar_text_" + std::to_string(counter_++) + "_" + std::to_string(::getpid()) + ".txt"))
                .string();
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

std::vector<std::string> read_all(const std::string& path, std::size_t buffer = 1 << 16) {
  LineReader r(open_plain_bytes(path), buffer);
  std::vector<std::string> out;
  std::string line;
  while (r.read_line(line)) out.push_back(line);
  return out;
}

std::vector<std::string> read_all_views(const std::string& path, std::size_t buffer) {
  LineReader r(open_plain_bytes(path), buffer);
  std::vector<std::string> out;
  std::string_view line;
  while (r.read_line(line)) out.emplace_back(line);
  return out;
}

}  // namespace

TEST(LineReader, ViewsAndCopiesGiveTheWrittenLines) {
  // The copying form is built on the view form: both are held to the lines as written, across
  // every buffer size (lines spanning refills included).
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    want.emplace_back(static_cast<std::size_t>(i % 37), 'x');
    text += want.back() + (i % 5 ? "\n" : "\r\n");
  }
  text += "tail without end\r";  // an unterminated last line keeps its carriage return
  want.emplace_back("tail without end\r");
  TempFile f(text);
  for (std::size_t buffer : {1u, 3u, 16u, 64u, 8192u}) {
    EXPECT_EQ(read_all_views(f.path(), buffer), want) << "buffer " << buffer;
    EXPECT_EQ(read_all(f.path(), buffer), want) << "buffer " << buffer;
  }
  TempFile bad("ok\nbad \xff\n");
  LineReader r(open_plain_bytes(bad.path()), 8192);
  std::string_view line;
  ASSERT_TRUE(r.read_line(line));
  EXPECT_THROW(r.read_line(line), TextReadError);
  EXPECT_EQ(r.line_number(), 2u);
}

TEST(LineReader, LineEnds) {
  TempFile f("a b\r\nc\n\r\n\nlast\r");
  const std::vector<std::string> want{"a b", "c", "", "", "last\r"};
  EXPECT_EQ(read_all(f.path()), want);
  // Lines longer than the buffer are assembled across refills.
  EXPECT_EQ(read_all(f.path(), 3), want);
  TempFile empty("");
  EXPECT_TRUE(read_all(empty.path()).empty());
}

TEST(LineReader, InvalidUtf8IsAnErrorWithItsLineNumber) {
  TempFile f("ok\nbad \xff here\nafter\n");
  LineReader r(open_plain_bytes(f.path()));
  std::string line;
  ASSERT_TRUE(r.read_line(line));
  try {
    r.read_line(line);
    FAIL() << "no error";
  } catch (const TextReadError& e) {
    EXPECT_EQ(e.message(), "stream did not contain valid UTF-8");
    EXPECT_EQ(r.line_number(), 2u);
  }
  ASSERT_TRUE(r.read_line(line));  // the bad line was consumed
  EXPECT_EQ(line, "after");
}

namespace {

// Serves the pieces in order; an empty piece is a failing read.
class ScriptedBytes final : public ByteSource {
 public:
  explicit ScriptedBytes(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  std::size_t read(char* buf, std::size_t n) override {
    if (next_ == pieces_.size()) return 0;
    const std::string& p = pieces_[next_++];
    if (p.empty()) throw TextReadError("scripted failure");
    const std::size_t k = std::min(n, p.size());
    std::copy(p.data(), p.data() + k, buf);
    return k;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

}  // namespace

TEST(LineReader, AFailedReadNeverServesEarlierBytesAgain) {
  LineReader r(std::make_unique<ScriptedBytes>(std::vector<std::string>{"a\nb\nc", "", "", "d\ne\n"}));
  std::string line;
  ASSERT_TRUE(r.read_line(line));
  EXPECT_EQ(line, "a");
  ASSERT_TRUE(r.read_line(line));
  EXPECT_EQ(line, "b");
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(r.read_line(line), TextReadError);
    EXPECT_EQ(r.line_number(), 3u);  // still the line that broke
  }
  // The broken line's first part is lost; reading goes on after it, never back to "a".
  ASSERT_TRUE(r.read_line(line));
  EXPECT_EQ(line, "d");
  EXPECT_EQ(r.line_number(), 3u);
  ASSERT_TRUE(r.read_line(line));
  EXPECT_EQ(line, "e");
  EXPECT_EQ(r.line_number(), 4u);
  EXPECT_FALSE(r.read_line(line));
}

namespace {

// Lends its bytes whole, once, as a decompressor lends its output.
class LentBytes final : public ByteSource {
 public:
  explicit LentBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t read(char*, std::size_t) override { return 0; }
  std::string_view take_buffered() override { return std::exchange(lent_, true) ? std::string_view{} : bytes_; }

 private:
  std::string bytes_;
  bool lent_ = false;
};

}  // namespace

// A line of exactly the bound passes; one byte more stops the reader at that line, whether the
// line spans reads or lies in one lent window, and every later call fails the same way.
TEST(LineReader, ALineLongerThanTheBoundIsRefused) {
  const std::string longest(kMaxLineBytes, 'a');
  for (const bool lent : {false, true}) {
    for (const std::size_t extra : {0u, 1u}) {
      const std::string text = "x\n" + longest + std::string(extra, 'a') + "\nafter\n";
      std::unique_ptr<ByteSource> src;
      if (lent) {
        src = std::make_unique<LentBytes>(text);
      } else {
        std::vector<std::string> pieces;  // each read fills the buffer
        for (std::size_t at = 0; at < text.size(); at += 1 << 20) pieces.push_back(text.substr(at, 1 << 20));
        src = std::make_unique<ScriptedBytes>(std::move(pieces));
      }
      LineReader r(std::move(src), 1 << 20);
      std::string_view line;
      ASSERT_TRUE(r.read_line(line));
      EXPECT_EQ(line, "x");
      if (extra == 0) {
        ASSERT_TRUE(r.read_line(line));
        EXPECT_EQ(line.size(), kMaxLineBytes);
        ASSERT_TRUE(r.read_line(line));
        EXPECT_EQ(line, "after");
        continue;
      }
      for (int attempt = 0; attempt < 2; ++attempt) {
        try {
          r.read_line(line);
          ADD_FAILURE() << "a line of " << longest.size() + extra << " bytes was read";
        } catch (const TextReadError& e) {
          EXPECT_EQ(e.message(), "line too long");
          EXPECT_EQ(r.line_number(), 2u);
        }
      }
    }
  }
}

TEST(LineReader, OpenFailureCarriesTheSystemText) {
  try {
    open_text_input("/nonexistent/veskar/file.txt");
    FAIL() << "no error";
  } catch (const TextReadError& e) {
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  }
}

TEST(TextFields, UnicodeWhiteSpace) {
  EXPECT_EQ(split_whitespace_fields("  a\tb \u00a0c\u3000d\u2009e\u0085f\x0b"
                                    "g  "),
            (std::vector<std::string_view>{"a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_TRUE(split_whitespace_fields(" \t ").empty());
  std::string line = "x  yy\tz";
  const auto owned = to_owned_fields(split_whitespace_fields(line));
  line.assign("overwritten");
  EXPECT_EQ(owned, (std::vector<std::string>{"x", "yy", "z"}));
  // Non-space multi-byte characters stay inside their field.
  EXPECT_EQ(split_whitespace_fields("é\u00c5 x"), (std::vector<std::string_view>{"é\u00c5", "x"}));
  EXPECT_EQ(trim_unicode_space(" \u00a0ab c\u2028 \r"), "ab c");
  EXPECT_EQ(trim_unicode_space_end("x\u00c5"), "x\u00c5");
}

TEST(TextFields, SplitsAsUnicodeSpaceAtEveryByte) {
  // The splitter against its definition, a byte-by-byte walk with unicode_space_at, on lines
  // with fields longer than a 16-byte block and every kind of space and non-space byte in them.
  const auto reference = [](std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0, w;
    while (i < line.size()) {
      while (i < line.size() && (w = unicode_space_at(line, i)) != 0) i += w;
      if (i >= line.size()) break;
      const std::size_t start = i;
      while (i < line.size() && unicode_space_at(line, i) == 0) ++i;
      out.push_back(line.substr(start, i - start));
    }
    return out;
  };
  const std::vector<std::string> pieces = {"a",      "0.125",  "-9",         "\x01",   "\x1f",   "\x7f",   " ",
                                           "\t",     "\r",     "\x0b",       "\x0c",   "\u00a0", "\u0085", "\u3000",
                                           "\u2009", "\u2028", "\u202f",     "\u205f", "\u1680", "\u00e9", "\u4e2d",
                                           "\u2010", "\u3001", "\U0001F600", "\xc2"};
  std::mt19937_64 rng(11);
  for (int t = 0; t < 4000; ++t) {
    std::string line;
    const std::size_t parts = rng() % 40;
    for (std::size_t k = 0; k < parts; ++k) line += pieces[rng() % pieces.size()];
    std::vector<std::string_view> got;
    split_whitespace_fields(line, got);
    ASSERT_EQ(got, reference(line)) << line;
  }
}

TEST(TextFields, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain ascii text that is long enough"));
  EXPECT_TRUE(is_valid_utf8("\u00e9\u4e2d\U0001F600"));
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "abcdefgh\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
}

// Separator scans and the ASCII skip take sixteen bytes at a time: every separator and every
// non-ASCII byte must be found at any offset, across block ends, with and without a limit.
TEST(TextFields, SplitCharFieldsAgreesWithPlainSplitAtEveryOffset) {
  auto reference = [](std::string_view s, char sep, std::size_t limit) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (out.size() < limit) {
      const std::size_t at = s.find(sep, start);
      out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
    return out;
  };
  std::uint32_t state = 12345;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  std::vector<std::string_view> got;
  for (int trial = 0; trial < 3000; ++trial) {
    const std::size_t len = next() % 80;
    std::string s(len, 'x');
    for (auto& c : s) {
      const std::uint32_t r = next() % 10;
      c = r == 0 ? '\t' : r == 1 ? ',' : static_cast<char>('a' + r);
    }
    const char sep = trial % 2 ? '\t' : ',';
    const std::size_t limit = trial % 3 == 0 ? static_cast<std::size_t>(-1) : next() % 8;
    split_char_fields(s, sep, got, limit);
    const auto want = reference(s, sep, limit);
    ASSERT_EQ(got.size(), want.size()) << s;
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << s << " field " << i;
  }
}

TEST(TextFields, Utf8ValidationFindsABadByteAtEveryOffset) {
  for (std::size_t at = 0; at < 70; ++at) {
    std::string s(72, 'a');
    s[at] = '\x80';  // a continuation byte with no lead
    EXPECT_FALSE(is_valid_utf8(s)) << at;
    s.replace(at, 2, "\xc3\xa9");  // a valid two-byte sequence in its place
    EXPECT_TRUE(is_valid_utf8(s)) << at;
  }
}
