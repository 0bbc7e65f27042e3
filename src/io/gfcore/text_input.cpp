#include "io/gfcore/text_input.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/os_error.hpp"
#include "io/gfcore/gzip_input.hpp"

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
  if (const std::string_view lent = source_->take_buffered(); !lent.empty()) {
    window_ = lent.data();
    end_ = lent.size();
    return true;
  }
  window_ = buf_.data();
  end_ = source_->read(buf_.data(), buf_.size());
  if (end_ == 0) eof_ = true;
  return end_ > 0;
}

bool LineReader::read_line(std::string_view& line) {
  partial_.clear();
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
    const char* start = window_ + pos_;
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    if (nl) {
      const auto len = static_cast<std::size_t>(nl - start);
      pos_ += len + 1;
      if (partial_.empty()) {
        line = std::string_view(start, len);
      } else {
        partial_.append(start, len);
        line = partial_;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!is_valid_utf8(line)) throw TextReadError(kInvalidUtf8);
      return true;
    }
    partial_.append(start, end_ - pos_);  // the window is about to be replaced
    pos_ = end_;
  }
  if (!any) {
    --lines_;
    return false;
  }
  line = partial_;
  if (!is_valid_utf8(line)) throw TextReadError(kInvalidUtf8);
  return true;
}

bool LineReader::read_line(std::string& line) {
  std::string_view view;
  line.clear();
  if (!read_line(view)) return false;
  line.assign(view);
  return true;
}

namespace {

template <class Line>
bool read_line_naming_the_place(LineReader& reader, const std::string& path, Line& line, ErrorKind kind) {
  try {
    return reader.read_line(line);
  } catch (const TextReadError& e) {
    fail(kind, path_text(path) + ":" + std::to_string(reader.line_number()) + ": " + e.message());
  }
}

}  // namespace

bool read_line_or_fail(LineReader& reader, const std::string& path, std::string& line, ErrorKind kind) {
  return read_line_naming_the_place(reader, path, line, kind);
}

bool read_line_or_fail(LineReader& reader, const std::string& path, std::string_view& line, ErrorKind kind) {
  return read_line_naming_the_place(reader, path, line, kind);
}

std::string_view file_extension(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view{} : name.substr(dot + 1);
}

std::unique_ptr<LineReader> open_text_input(const std::string& path) {
  auto bytes = open_plain_bytes(path);
  if (has_gz_extension(path)) bytes = gzip_bytes(std::move(bytes));
  return std::make_unique<LineReader>(std::move(bytes));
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

void split_char_fields(std::string_view line, char sep, std::vector<std::string_view>& out, std::size_t limit) {
  out.clear();
  if (limit == 0) return;
  const char* p = line.data();  // start of the current field
  const char* const end = p + line.size();
  const char* q = p;  // scan position
#if defined(__SSE2__)
  // Sixteen bytes per compare; every separator of a block is taken from its bit mask, so a
  // short line costs a few compares whatever its number of fields.
  const __m128i want = _mm_set1_epi8(sep);
  while (end - q >= 16) {
    auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), want)));
    while (hits != 0) {
      const char* at = q + __builtin_ctz(hits);
      out.emplace_back(p, static_cast<std::size_t>(at - p));
      if (out.size() == limit) return;
      p = at + 1;
      hits &= hits - 1;
    }
    q += 16;
  }
#endif
  for (; q != end; ++q) {
    if (*q != sep) continue;
    out.emplace_back(p, static_cast<std::size_t>(q - p));
    if (out.size() == limit) return;
    p = q + 1;
  }
  out.emplace_back(p, static_cast<std::size_t>(end - p));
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

}  // namespace veskar::io
