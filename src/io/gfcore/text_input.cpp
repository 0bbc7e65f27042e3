#include "io/gfcore/text_input.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "io/gfcore/gzip_input.hpp"
#include "io/gfcore/os_error.hpp"

namespace veskar::io {

namespace {

constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

class PlainBytes final : public ByteSource {
 public:
  explicit PlainBytes(int fd) : fd_(fd) {}
  ~PlainBytes() override { ::close(fd_); }
  std::size_t read(char* buf, std::size_t n) override {
    for (;;) {
      const ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) throw TextReadError(os_error_text(errno));
    }
  }

 private:
  int fd_;
};

// Length of a valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
std::size_t utf8_seq_len(const unsigned char* s, std::size_t i, std::size_t n) noexcept {
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const unsigned char c1 = s[i + 1];
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char c1 = s[i + 1];
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::unique_ptr<ByteSource> open_plain_bytes(const std::string& path) {
  const int fd = open_path(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw TextReadError(os_error_text(errno));
  return std::make_unique<PlainBytes>(fd);
}

LineReader::LineReader(std::unique_ptr<ByteSource> source, std::size_t buffer_size)
    : source_(std::move(source)), buf_(buffer_size) {}

bool LineReader::fill() {
  if (eof_) return false;
  // Emptied before the read: a failing read must not leave the old bytes to be served again.
  pos_ = end_ = 0;
  end_ = source_->read(buf_.data(), buf_.size());
  if (end_ == 0) eof_ = true;
  return end_ > 0;
}

bool LineReader::read_line(std::string& line) {
  line.clear();
  bool any = false;
  // Counts the line being read, so that a failure reports its number; after a failed read
  // the next call is still on that line (the rest of it, or the same error again).
  if (!retry_) ++lines_;
  retry_ = false;
  for (;;) {
    if (pos_ == end_) {
      bool more;
      try {
        more = fill();
      } catch (const TextReadError&) {
        retry_ = true;
        throw;
      }
      if (!more) break;
    }
    any = true;
    const char* start = buf_.data() + pos_;
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    if (nl) {
      line.append(start, static_cast<std::size_t>(nl - start));
      pos_ += static_cast<std::size_t>(nl - start) + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!is_valid_utf8(line)) throw TextReadError(kInvalidUtf8);
      return true;
    }
    line.append(start, end_ - pos_);
    pos_ = end_;
  }
  if (!any) {
    --lines_;
    return false;
  }
  if (!is_valid_utf8(line)) throw TextReadError(kInvalidUtf8);
  return true;
}

bool read_line_or_fail(LineReader& reader, const std::string& path, std::string& line, ErrorKind kind) {
  try {
    return reader.read_line(line);
  } catch (const TextReadError& e) {
    fail(kind, path_text(path) + ":" + std::to_string(reader.line_number()) + ": " + e.message());
  }
}

bool has_gz_extension(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name that only starts with a dot (".gz") has no extension.
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "gz";
}

std::unique_ptr<LineReader> open_text_input(const std::string& path) {
  auto bytes = open_plain_bytes(path);
  if (has_gz_extension(path)) bytes = gzip_bytes(std::move(bytes));
  return std::make_unique<LineReader>(std::move(bytes));
}

std::size_t unicode_space_at(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  const std::size_t left = s.size() - i;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (c == 0xC2 && left >= 2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if (left < 3) return 0;
  if (c == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
  if (c == 0xE2) {
    if (b(1) == 0x80) return ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) ? 3 : 0;
    if (b(1) == 0x81) return b(2) == 0x9F ? 3 : 0;
    return 0;
  }
  if (c == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
  return 0;
}

void split_whitespace_fields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t w;
    while (i < n && (w = unicode_space_at(line, i)) != 0) i += w;
    if (i >= n) break;
    const std::size_t start = i;
    while (i < n && unicode_space_at(line, i) == 0) ++i;
    out.push_back(line.substr(start, i - start));
  }
}

std::vector<std::string_view> split_whitespace_fields(std::string_view line) {
  std::vector<std::string_view> out;
  split_whitespace_fields(line, out);
  return out;
}

std::vector<std::string> to_owned_fields(const std::vector<std::string_view>& fields) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (auto f : fields) out.emplace_back(f);
  return out;
}

std::string_view trim_unicode_space_end(std::string_view s) noexcept {
  // From the end backwards. Lead bytes never occur inside a sequence, so on valid UTF-8 a
  // two- or three-byte space is recognised by its lead byte at end-2 or end-3.
  std::size_t end = s.size();
  while (end > 0) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        --end;
        continue;
      }
      break;
    }
    if (end >= 2 && unicode_space_at(s, end - 2) == 2) {
      end -= 2;
      continue;
    }
    if (end >= 3 && unicode_space_at(s, end - 3) == 3) {
      end -= 3;
      continue;
    }
    break;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view s) noexcept {
  std::size_t i = 0, w;
  while (i < s.size() && (w = unicode_space_at(s, i)) != 0) i += w;
  return trim_unicode_space_end(s.substr(i));
}

bool is_valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_seq_len(p, i, n);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8_seq_len(p, i, s.size());
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace veskar::io
