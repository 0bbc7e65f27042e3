// Text input shared by every text reader of the format core.
//
// A LineReader yields one line at a time from a ByteSource: the line ends at "\n" and a "\r"
// just before it is dropped; every line must be valid UTF-8. Read failures (operating-system
// errors, invalid UTF-8, later also damaged compressed data) throw TextReadError, a
// RuntimeError whose message is the bare system text; callers that name the file and line
// wrap it. A failure never looks like the end of the input.
#pragma once

#include "common/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/os_error.hpp"

namespace veskar::io {

class TextReadError : public BoundaryError {
 public:
  explicit TextReadError(std::string message) : BoundaryError(ErrorKind::RuntimeError, std::move(message)) {}
};

// Raw bytes of a text file, in order. Implementations: a plain file; decoders stack on it.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n (> 0) bytes into buf; returns 0 only at the end of the data.
  // Throws TextReadError on failure.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
  // The next bytes when the source holds them decoded already, handed out without a copy:
  // valid until the next call on the source. Empty when it holds none (read() then goes on).
  virtual std::string_view take_buffered() { return {}; }
};

// Opens path as a plain byte source; throws TextReadError with the system's text.
std::unique_ptr<ByteSource> open_plain_bytes(const std::string& path);

class LineReader {
 public:
  explicit LineReader(std::unique_ptr<ByteSource> source, std::size_t buffer_size = 1 << 16);
  // Replaces line with the next line (its end removed). Returns false at the end of input.
  // Throws TextReadError; the failing line is consumed.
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
  bool retry_ = false;  // the last read failed inside its line
  std::uint64_t lines_ = 0;
};

// The file name's extension: the text after its last '.', empty when there is none (a name that
// only starts with the dot, as ".gz", has none).
std::string_view file_extension(std::string_view path) noexcept;
// True when the file name's extension is exactly "gz".
inline bool has_gz_extension(std::string_view path) noexcept { return file_extension(path) == "gz"; }

// Opens a text file for line reading, as gzip when has_gz_extension. Nothing is read yet. Throws TextReadError with the
// system's text when the file cannot be opened.
std::unique_ptr<LineReader> open_text_input(const std::string& path);

// Runs open(), an opener of the file at path; a failure to open it (TextReadError) becomes
// RuntimeError "{path}: {error}", for readers whose messages must say which file they read.
template <class Open>
auto open_naming_the_file(const std::string& path, Open&& open) -> decltype(open()) {
  try {
    return open();
  } catch (const TextReadError& e) {
    runtime_error(path_text(path) + ": " + e.message());
  }
}

// read_line with a failure naming the file and line: "{path}:{line}: {error}", raised with
// the given kind. Never a silent end.
bool read_line_or_fail(LineReader& reader, const std::string& path, std::string& line,
                       ErrorKind kind = ErrorKind::RuntimeError);
// The same as a view (LineReader::read_line's view form).
bool read_line_or_fail(LineReader& reader, const std::string& path, std::string_view& line,
                       ErrorKind kind = ErrorKind::RuntimeError);

// The fields of a line separated by runs of Unicode white space, as views into the line.
std::vector<std::string_view> split_whitespace_fields(std::string_view line);
// The same into a reused vector (cleared first).
void split_whitespace_fields(std::string_view line, std::vector<std::string_view>& out);
std::vector<std::string> to_owned_fields(const std::vector<std::string_view>& fields);
// The fields of a line separated by `sep` (empty fields kept) into a reused vector (cleared
// first), stopping once `limit` fields are found.
void split_char_fields(std::string_view line, char sep, std::vector<std::string_view>& out,
                       std::size_t limit = static_cast<std::size_t>(-1));
inline void split_tab_fields(std::string_view line, std::vector<std::string_view>& out,
                             std::size_t limit = static_cast<std::size_t>(-1)) {
  split_char_fields(line, '\t', out, limit);
}

// The UTF-8 helpers live in src/common; the format code uses them under these names.
using veskar::is_valid_utf8;
using veskar::trim_unicode_space;
using veskar::trim_unicode_space_end;
using veskar::unicode_space_at;
using veskar::utf8_lossy;

// ASCII case mapping; every other byte, UTF-8 included, stays as it is.
inline char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string to_ascii_upper(std::string_view s);
std::string to_ascii_lower(std::string_view s);

}  // namespace veskar::io
