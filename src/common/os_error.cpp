/*
 * Builds and reads back the " (os error N)" suffix of OS error messages, and prepares paths for
 * system calls. os_path refuses a path holding a NUL before its C string is used, and path_exists
 * and open_path both go through it.
 */
#include "common/os_error.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "common/error.hpp"
#include "common/utf8.hpp"

namespace veskar {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

int os_error_number(std::string_view message) {
  constexpr std::string_view kTag = " (os error ";
  // Only a trailing tag counts: "x (os error 2)" gives 2. A missing ')', a tail that is not wholly
  // digits, or a value of 0 or below gives 0.
  if (!message.ends_with(')')) return 0;
  message.remove_suffix(1);
  const std::size_t at = message.rfind(kTag);
  if (at == std::string_view::npos) return 0;
  const std::string_view digits = message.substr(at + kTag.size());
  int err = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), err);
  return ec == std::errc() && end == digits.data() + digits.size() && err > 0 ? err : 0;
}

std::string path_text(std::string_view path) { return utf8_lossy(path); }

const char* os_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) value_error("embedded null byte");
  return path.c_str();
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(os_path(path), &st) == 0;
}

int open_path(const std::string& path, int flags, unsigned mode, const std::function<void()>& interrupted) {
  const char* p = os_path(path);
  for (;;) {
    const int fd = ::open(p, flags, static_cast<mode_t>(mode));
    // Only EINTR is retried; any other failure returns -1 with errno as open left it.
    if (fd >= 0 || errno != EINTR) return fd;
    if (interrupted) interrupted();
  }
}

}  // namespace veskar
