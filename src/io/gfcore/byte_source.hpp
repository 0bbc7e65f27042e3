// Raw bytes of a text file for the text readers of the format core. Read failures
// (operating-system errors, invalid UTF-8, damaged compressed data) throw TextReadError, a
// RuntimeError whose message is the bare system text; callers that name the file and line
// wrap it. A failure never looks like the end of the input.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace veskar::gfcore {

class TextReadError : public BoundaryError {
 public:
  explicit TextReadError(std::string message, std::string missing = {})
      : BoundaryError(ErrorKind::RuntimeError, std::move(message)) {
    if (!missing.empty()) set_missing_path(std::move(missing));
  }
  // A failure the operating system reported (open, read), as opposed to bytes found wrong
  // (damaged compressed data, invalid UTF-8, a line too long).
  static TextReadError from_system(std::string message, std::string missing = {}) {
    TextReadError e(std::move(message), std::move(missing));
    e.system_ = true;
    return e;
  }
  bool system_failure() const noexcept { return system_; }

 private:
  bool system_ = false;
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

// Opens path as a plain byte source; throws TextReadError (from_system) with the system's text.
// When a signal interrupts the open or a read (a FIFO that waits for its writer), `interrupted`
// runs on the calling thread before the call is retried: it may throw to end the reading (the
// exception passes unchanged). Without it the call is simply retried.
std::unique_ptr<ByteSource> open_plain_bytes(const std::string& path, std::function<void()> interrupted = {});

}  // namespace veskar::gfcore
