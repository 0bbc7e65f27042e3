#include "io/gfcore/line_reader.hpp"

#include <cstring>

#include "common/utf8.hpp"

namespace veskar::gfcore {

namespace {

constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kTooLong = "line too long";

}  // namespace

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
  // A line past the bound ends the input's reading: its rest may never end (/dev/zero).
  auto too_long = [&] {
    partial_.clear();
    partial_.shrink_to_fit();
    too_long_ = retry_ = true;
    throw TextReadError(kTooLong);
  };
  if (too_long_) too_long();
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
      if (len > kMaxLineBytes - partial_.size()) too_long();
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
    if (end_ - pos_ > kMaxLineBytes - partial_.size()) too_long();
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
    reword(e, kind, path_text(path) + ":" + std::to_string(reader.line_number()) + ": " + e.message());
  }
}

}  // namespace

bool read_line_or_fail(LineReader& reader, const std::string& path, std::string& line, ErrorKind kind) {
  return read_line_naming_the_place(reader, path, line, kind);
}

bool read_line_or_fail(LineReader& reader, const std::string& path, std::string_view& line, ErrorKind kind) {
  return read_line_naming_the_place(reader, path, line, kind);
}

}  // namespace veskar::gfcore
