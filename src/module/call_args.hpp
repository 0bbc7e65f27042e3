// The hooks of a call context (common/call_context.hpp) that need the interpreter, built by
// an entry point for the call it is about to run. Each runs on the thread that started the
// call; with the lock released around the call it takes the lock back for the moment it
// needs it (binding.hpp: check_interrupt, report_progress).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/call_context.hpp"
#include "module/binding.hpp"

namespace veskar::py {

// Runs the interpreter's signal check; when it raised (Ctrl+C), throws PythonErrorSet so that
// the exception the interpreter set propagates unchanged.
std::function<void()> interrupt_hook();

// interrupt_hook run at most every 50 ms: for the scans, which poll between rounds of work.
std::function<void()> scan_interrupt_hook();

// As interrupt_hook, but ends the call with BoundaryError(KeyboardInterrupt, text): for an
// entry that raises every failure by its kind and names the stop in its own words. The
// pending exception of the signal check is replaced by this one.
std::function<void()> keyboard_interrupt_hook(std::string text);

// Calls callback(done, total) with the lock held; a callback that raises ends the call
// (PythonErrorSet). A null callback gives no hook. The callback must outlive the call (an
// argument of the entry does).
std::function<void(std::uint64_t, std::uint64_t)> progress_hook(PyObject* callback);

// Runs work with the interpreter lock released (run_without_python_lock).
std::function<void(const std::function<void()>&)> without_lock_hook();

}  // namespace veskar::py
