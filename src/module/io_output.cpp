// write_output: the package's files (tables, logs, pictures, matrices) written through the same
// OutputFile as the module's own outputs: whole under their name or not at all, permissions by
// the umask, stale temporaries removed, gzip by name or on request.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/os_error.hpp"
#include "io/gfreader/text_output.hpp"
#include "module/binding.hpp"

namespace veskar::py {

namespace {

// Blocks below this size are gathered with the lock held and written together: one release of
// the lock per 64 KiB, whatever the size of the caller's blocks.
constexpr std::size_t kStageBytes = std::size_t{1} << 16;

// A bytes-like object's bytes, held (and, for a bytearray, kept from resizing) while written.
class HeldBytes {
 public:
  HeldBytes(PyObject* o, const std::string& name) {
    if (PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonErrorSet{};
    PyErr_Clear();
    type_error(name + ": expected a bytes-like object, got " + type_name(o));
  }
  ~HeldBytes() { PyBuffer_Release(&view_); }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)}; }

 private:
  Py_buffer view_{};
};

// A failure of the file as Python's own open() and write() report one: OSError, or the subclass
// of its error number (PermissionError, IsADirectoryError...), with errno, strerror and the
// file's name.
[[noreturn]] void raise_file_error(const std::string& path, const BoundaryError& e) {
  const std::string& message = e.message();
  const int err = os_error_number(message);
  Ref filename = own(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  Ref exc;
  if (err != 0) {
    Ref number = own(PyLong_FromLong(err));
    Ref text = from_string(std::string_view(message).substr(0, message.rfind(" (os error ")));
    exc = own(PyObject_CallFunctionObjArgs(PyExc_OSError, number.get(), text.get(), filename.get(), nullptr));
  } else {
    Ref text = from_string(path_text(path) + ": " + message);
    exc = own(PyObject_CallOneArg(PyExc_OSError, text.get()));
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  throw PythonErrorSet{};
}

}  // namespace

VESKAR_FUNCTION(write_output) {
  const std::string path = args.path("path");
  PyObject* data = args.raw("data");
  const bool gzip = args.opt_bool("compress").value_or(path.ends_with(".gz"));

  // What data is, before anything is created: one bytes-like object, or an iterable of them.
  std::unique_ptr<HeldBytes> whole;
  Ref blocks;
  if (PyObject_CheckBuffer(data)) {
    whole = std::make_unique<HeldBytes>(data, "data");
  } else if (PyUnicode_Check(data)) {
    type_error("data: expected a bytes-like object or an iterable of them, got str");
  } else {
    blocks = Ref(PyObject_GetIter(data));
    if (!blocks) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonErrorSet{};
      PyErr_Clear();
      type_error("data: expected a bytes-like object or an iterable of them, got " + type_name(data));
    }
  }

  // Dropped unfinished (an exception of the iterable, a block that is not bytes), the output
  // removes its file: nothing appears under the name.
  std::unique_ptr<gfreader::TextOutput> out;
  std::uint64_t total = 0;
  try {
    // Opening a named pipe waits for its reader, who may be another thread of this process.
    run_without_python_lock([&] { out = std::make_unique<gfreader::TextOutput>(path, gzip); });
    const auto put = [&](std::string_view bytes) { run_without_python_lock([&] { out->write(bytes); }); };
    if (whole) {
      total = whole->bytes().size();
      put(whole->bytes());
    } else {
      std::string stage;
      for (std::size_t k = 0;; ++k) {
        Ref item(PyIter_Next(blocks.get()));
        if (!item) {
          if (PyErr_Occurred()) throw PythonErrorSet{};
          break;
        }
        const HeldBytes held(item.get(), "data[" + std::to_string(k) + "]");
        const std::string_view bytes = held.bytes();
        total += bytes.size();
        if (stage.size() + bytes.size() > kStageBytes && !stage.empty()) {
          put(stage);
          stage.clear();
        }
        if (bytes.size() >= kStageBytes) put(bytes);
        else stage.append(bytes);
      }
      if (!stage.empty()) put(stage);
    }
    run_without_python_lock([&] { out->close(); });
  } catch (const BoundaryError& e) {
    if (e.kind() != ErrorKind::OSError) throw;
    raise_file_error(path, e);
  }
  return own(PyLong_FromUnsignedLongLong(total)).release();
}

}  // namespace veskar::py
