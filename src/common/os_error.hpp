// Messages built from operating-system errors: the system's description followed by
// " (os error N)", the form every file message of the module uses.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace veskar {

// "No such file or directory (os error 2)" for ENOENT.
std::string os_error_text(int err);

// The error number N of a message that ends as os_error_text's do, " (os error N)"; 0 for any
// other message.
int os_error_number(std::string_view message);

// The path as message text: bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(std::string_view path);

// The path for an OS call. The OS would cut it at an embedded NUL and open another file than
// the one named, so such a path is refused (ValueError "embedded null byte", as Python's open).
const char* os_path(const std::string& path);

// open(2) of os_path(path), retried when a signal interrupts it (after `interrupted` ran, when
// given: it may throw to give up): the descriptor, or -1 with errno set.
int open_path(const std::string& path, int flags, unsigned mode = 0, const std::function<void()>& interrupted = {});

// Whether the path exists (a status query of os_path(path) succeeds).
bool path_exists(const std::string& path);

}  // namespace veskar
