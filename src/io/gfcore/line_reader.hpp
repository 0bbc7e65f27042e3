// Line-by-line reading of text for every text reader of the format core.
//
// A LineReader yields one line at a time from a ByteSource: the line ends at "\n" and a "\r"
// just before it is dropped; every line must be valid UTF-8. Read failures throw TextReadError
// (io/gfcore/byte_source.hpp); callers that name the file and line wrap it. A failure never
// looks like the end of the input.
//
// A line longer than kMaxLineBytes (its end not counted) fails with "line too long" once that
// many bytes are read without its end, and so does every later call: a line that never ends
// (/dev/zero, a decompression bomb) costs a bounded amount of memory and time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/os_error.hpp"
#include "io/gfcore/byte_source.hpp"

namespace veskar::gfcore {

inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

class LineReader {
 public:
  explicit LineReader(std::unique_ptr<ByteSource> source, std::size_t buffer_size = 1 << 16);
  // Replaces line with the next line (its end removed). Returns false at the end of input.
  // Throws TextReadError; the failing line is consumed (but a line too long stops the reader).
  bool read_line(std::string& line);
  // The same as a view, valid until the next call on the reader: into the buffer (or the bytes
  // the source lent) when the line lies within it, else into a string kept here.
  bool read_line(std::string_view& line);
  // Lines consumed so far, a failing one included: after a failure, that line's number.
  std::uint64_t line_number() const noexcept { return lines_; }

 private:
  bool fill();
  std::unique_ptr<ByteSource> source_;
  std::vector<char> buf_;
  const char* window_ = nullptr;  // [pos_, end_) unread: in buf_, or bytes the source lent
  std::size_t pos_ = 0, end_ = 0;
  std::string partial_;  // a line that spans windows, assembled
  bool eof_ = false;
  bool retry_ = false;     // the last read failed inside its line
  bool too_long_ = false;  // a line passed the bound: reading stops there
  std::uint64_t lines_ = 0;
};

// Runs open(), an opener of the file at path; a failure to open it (TextReadError) becomes
// RuntimeError "{path}: {error}", for readers whose messages must say which file they read.
template <class Open>
auto open_naming_the_file(const std::string& path, Open&& open) -> decltype(open()) {
  try {
    return open();
  } catch (const TextReadError& e) {
    reword(e, ErrorKind::RuntimeError, path_text(path) + ": " + e.message());
  }
}

// read_line with a failure naming the file and line: "{path}:{line}: {error}", raised with
// the given kind. Never a silent end.
bool read_line_or_fail(LineReader& reader, const std::string& path, std::string& line,
                       ErrorKind kind = ErrorKind::RuntimeError);
// The same as a view (LineReader::read_line's view form).
bool read_line_or_fail(LineReader& reader, const std::string& path, std::string_view& line,
                       ErrorKind kind = ErrorKind::RuntimeError);

}  // namespace veskar::gfcore
