// The one error type of the core. Core code throws BoundaryError (or returns it where a
// function's contract is "a result or a message"); the binding layer turns it into the
// Python exception of its kind in exactly one place. Messages are final, formatted texts.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace veskar {

// InputError: a bad argument (shape, value) that callers once caught as RuntimeError; raised
// as a class deriving from both ValueError and RuntimeError.
enum class ErrorKind {
  ValueError,
  RuntimeError,
  OSError,
  TypeError,
  OverflowError,
  KeyboardInterrupt,
  MemoryError,
  InputError
};

class BoundaryError : public std::exception {
 public:
  BoundaryError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // The file (or the place of an output) found missing, when that is the failure: the boundary
  // raises it as FileNotFoundError naming the path. Empty otherwise.
  const std::string& missing_path() const noexcept { return missing_path_; }
  BoundaryError& set_missing_path(std::string path) {
    missing_path_ = std::move(path);
    return *this;
  }

 private:
  ErrorKind kind_;
  std::string message_;
  std::string missing_path_;
};

[[noreturn]] inline void fail(ErrorKind kind, std::string message) { throw BoundaryError(kind, std::move(message)); }
[[noreturn]] inline void value_error(std::string m) { fail(ErrorKind::ValueError, std::move(m)); }
[[noreturn]] inline void runtime_error(std::string m) { fail(ErrorKind::RuntimeError, std::move(m)); }
[[noreturn]] inline void os_error(std::string m) { fail(ErrorKind::OSError, std::move(m)); }
[[noreturn]] inline void type_error(std::string m) { fail(ErrorKind::TypeError, std::move(m)); }
[[noreturn]] inline void input_error(std::string m) { fail(ErrorKind::InputError, std::move(m)); }

// Throws a failure to find the file at path, as kind with message (a text of its own, which the
// boundary prefixes with the path when it does not name it).
[[noreturn]] inline void missing_file(ErrorKind kind, std::string path, std::string message) {
  throw BoundaryError(kind, std::move(message)).set_missing_path(std::move(path));
}
// Rewords cause as kind with message, keeping the missing path it carries.
[[noreturn]] inline void reword(const BoundaryError& cause, ErrorKind kind, std::string message) {
  throw BoundaryError(kind, std::move(message)).set_missing_path(cause.missing_path());
}

// A condition the code treats as impossible (an index out of range, a broken invariant).
// The boundary raises it as the binding layer's abort exception, never as an ordinary error.
class InternalAbort : public std::exception {
 public:
  explicit InternalAbort(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace veskar
