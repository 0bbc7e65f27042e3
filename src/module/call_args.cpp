/*
 * Builds the interpreter-facing hooks of a call context as std::function values. Each lambda
 * captures only what it needs, a message or a callback, and reaches the interpreter through the
 * binding helpers each time it is invoked.
 */
#include "module/call_args.hpp"

#include <chrono>
#include <utility>

namespace veskar::py {

std::function<void()> interrupt_hook() {
  return [] {
    if (check_interrupt()) throw PythonErrorSet{};
  };
}

// Wrapping the plain hook in rate_limited keeps the signal check rare when a scan polls after
// every round of work.
std::function<void()> scan_interrupt_hook() { return rate_limited(interrupt_hook(), std::chrono::milliseconds(50)); }

std::function<void()> keyboard_interrupt_hook(std::string text) {
  return [text = std::move(text)] {
    if (check_interrupt()) fail(ErrorKind::KeyboardInterrupt, text);
  };
}

std::function<void(std::uint64_t, std::uint64_t)> progress_hook(PyObject* callback) {
  if (!callback) return {};
  return [callback](std::uint64_t done, std::uint64_t total) {
    // The argument tuple is built by a lambda handed to report_progress instead of before the
    // call, so report_progress decides when it is created.
    report_progress(callback, [&] {
      return own(Py_BuildValue("(KK)", static_cast<unsigned long long>(done), static_cast<unsigned long long>(total)));
    });
  };
}

std::function<void(const std::function<void()>&)> without_lock_hook() {
  return [](const std::function<void()>& work) { run_without_python_lock(work); };
}

}  // namespace veskar::py
