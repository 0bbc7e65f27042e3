/*
 * Turns C++ work into Python module functions and back. A VESKAR_FUNCTION entry parses its
 * signature once from the docstring. `call_function` fills an `Args` from positional and keyword
 * arguments, and the body reads them through the converters and array checks. Any exception the
 * body throws is turned by `guarded` into the Python exception of its kind. Exception classes are
 * built lazily and cached in statics, and the function registry is a static vector filled at
 * static-initialisation time. The thread-local `tls_released` ties `run_without_python_lock` to
 * `check_interrupt` and `report_progress`, which briefly retake the lock on the same thread.
 */
#include "module/binding.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/os_error.hpp"

namespace veskar::py {

std::string type_name(PyObject* o) {
  // The type's __name__: tp_name after its last dot (works on every supported interpreter).
  const char* full = Py_TYPE(o)->tp_name;
  const char* dot = std::strrchr(full, '.');
  // A tp_name without a dot, such as "int", is already the plain name and is returned whole.
  return dot ? dot + 1 : full;
}

// ValueError for what it is, RuntimeError for callers who caught the older refusals.
PyObject* input_error_type() {
  // Cached for the process; stays null after a failed build, so the next call tries again.
  static PyObject* type = nullptr;
  if (!type) {
    PyObject* bases = PyTuple_Pack(2, PyExc_ValueError, PyExc_RuntimeError);
    // Without the bases tuple the refusal is still raised, as a plain ValueError.
    if (!bases) return PyExc_ValueError;
    type = PyErr_NewExceptionWithDoc("veskar.InputError", doc::InputError, bases, nullptr);
    // The tuple was only needed to build the class.
    Py_DECREF(bases);
    if (!type) {
      // The build failure is cleared so that the caller can set its own exception, of class
      // ValueError, instead.
      PyErr_Clear();
      return PyExc_ValueError;
    }
  }
  return type;
}

namespace {

// Maps each ErrorKind to its Python class. InputError goes through the lazily built class, which
// may itself fall back to ValueError.
PyObject* exception_class(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ValueError: return PyExc_ValueError;
    case ErrorKind::RuntimeError: return PyExc_RuntimeError;
    case ErrorKind::OSError: return PyExc_OSError;
    case ErrorKind::TypeError: return PyExc_TypeError;
    case ErrorKind::OverflowError: return PyExc_OverflowError;
    case ErrorKind::KeyboardInterrupt: return PyExc_KeyboardInterrupt;
    case ErrorKind::MemoryError: return PyExc_MemoryError;
    case ErrorKind::InputError: return input_error_type();
  }
  // Reached only for a value outside the listed kinds.
  return PyExc_RuntimeError;
}

// Shared by raise_abort, when the abort class cannot be built, and by the terminate handler.
constexpr const char* kAbortTrapText =
    "veskar: an internal abort could not be raised as a Python exception; stopping\n";

}  // namespace

PyObject* file_not_found_type() {
  // Both a FileNotFoundError (an OSError) and a RuntimeError: callers that caught the kind a
  // missing file was raised as before still catch it.
  static PyObject* type = nullptr;
  if (!type) {
    // own() throws PythonErrorSet on a failed build, leaving type null so that a later call
    // retries.
    Ref bases = own(PyTuple_Pack(2, PyExc_FileNotFoundError, PyExc_RuntimeError));
    // str() is the message as raised, not OSError's "[Errno 2] ..." rebuilt from the fields.
    Ref dict = own(PyDict_New());
    Ref plain_str = own(PyObject_GetAttrString(PyExc_BaseException, "__str__"));
    // Returns null with the exception set; callers that wrap this in check() turn it into
    // PythonErrorSet.
    if (PyDict_SetItemString(dict.get(), "__str__", plain_str.get()) < 0) return nullptr;
    // Built once, then held by the static for the life of the process.
    type =
        PyErr_NewExceptionWithDoc("veskar._core._FileNotFoundError", doc::FileNotFoundError, bases.get(), dict.get());
  }
  return type;
}

namespace {

// A missing file: FileNotFoundError with the path in .filename (its bytes as os.fsdecode
// gives them) and in the message, before the message's own text.
void raise_missing(const BoundaryError& e) {
  const std::string& path = e.missing_path();
  const std::string shown = path_text(path);
  // The path is added only when the message lacks its shown form. A message "no such file" becomes
  // "<path>: no such file", while a message already naming the path is kept as it is.
  const std::string text = e.message().find(shown) != std::string::npos ? e.message() : shown + ": " + e.message();
  try {
    PyObject* type = check(file_not_found_type());
    Ref msg = from_string(text);
    // Called with the one message, so args is (msg,) and the plain __str__ shows exactly that
    // text.
    Ref exc = own(PyObject_CallOneArg(type, msg.get()));
    // The filesystem decoding gives .filename the form os.fsdecode would give these bytes.
    Ref filename = own(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    Ref number = own(PyLong_FromLong(ENOENT));
    Ref strerror = from_string(std::strerror(ENOENT));
    // If an attribute cannot be set, that failure's exception stays set and is the one raised
    // instead.
    if (PyObject_SetAttrString(exc.get(), "filename", filename.get()) < 0 ||
        PyObject_SetAttrString(exc.get(), "errno", number.get()) < 0 ||
        PyObject_SetAttrString(exc.get(), "strerror", strerror.get()) < 0)
      return;
    // The instance itself is raised, keeping the attributes set above.
    PyErr_SetObject(type, exc.get());
  } catch (const PythonErrorSet&) {
  }
}

}  // namespace

// A BoundaryError that carries a path becomes the FileNotFoundError subclass; every other one
// becomes the class of its kind.
void raise(const BoundaryError& e) {
  if (!e.missing_path().empty()) {
    raise_missing(e);
    return;
  }
  // The exception's single argument is the message as a str (replacement characters for
  // any invalid UTF-8, which paths may carry).
  PyObject* msg = PyUnicode_DecodeUTF8(e.message().data(), static_cast<Py_ssize_t>(e.message().size()), "replace");
  // A failed decode leaves its own exception set, and that one is raised.
  if (!msg) return;
  PyErr_SetObject(exception_class(e.kind()), msg);
  // PyErr_SetObject takes its own reference, so the local one is dropped.
  Py_DECREF(msg);
}

// Derived from BaseException, so an "except Exception" clause does not swallow it. A failed build
// is not cached and is retried on the next call.
PyObject* abort_exception_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc("veskar.InternalAbort", doc::InternalAbort, PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_abort(const char* message) {
  PyObject* type = abort_exception_type();
  // With no class to raise, nothing can report the abort to Python, so the process stops with the
  // fixed text.
  if (!type) {
    std::fputs(kAbortTrapText, stderr);
    std::abort();
  }
  PyErr_SetString(type, message);
}

void arm_abort_trap() {
  static bool armed = false;
  if (armed) return;
  // Repeat calls are no-ops; the handler is installed once per process.
  armed = true;
  // An exception leaving a noexcept function, such as guarded or call_function, ends in
  // std::terminate; this handler prints the fixed text first.
  std::set_terminate([] {
    std::fputs(kAbortTrapText, stderr);
    std::abort();
  });
}

// ---- signatures ------------------------------------------------------------------------

Signature parse_signature(const char* doc) {
  // Example: "f(a, b=1, c=None, d=\"x,y\")" gives name "f", then a with no default, b with a
  // default, c with a None default, and d with a default whose comma stays inside the quotes;
  // required is 1.
  Signature sig;
  std::string_view s(doc);
  const auto open = s.find('(');
  sig.name = std::string(s.substr(0, open));
  std::size_t i = open + 1;
  std::string current;
  bool in_quote = false;
  int depth = 0;
  // Each parameter's text is trimmed of spaces and split at its first '='. An empty text, as in
  // "f()", adds nothing.
  auto flush = [&] {
    std::string_view t(current);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    // "$self" and the like are the interpreter's, not the caller's.
    if (t.empty() || t.front() == '$') {
      current.clear();
      return;
    }
    Param p;
    const auto eq = t.find('=');
    p.name = std::string(t.substr(0, eq));
    while (!p.name.empty() && p.name.back() == ' ') p.name.pop_back();
    if (eq != std::string_view::npos) {
      p.has_default = true;
      auto d = t.substr(eq + 1);
      while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
      // Only a default written exactly "None" marks default_none; the trailing spaces were already
      // trimmed from t.
      p.default_none = d == "None";
    }
    sig.params.push_back(std::move(p));
    current.clear();
  };
  // Stops at the first ')' or ']' at depth 0, the signature's closing parenthesis, so the "--" and
  // the prose after it are never read.
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (in_quote) {
      // A backslash keeps the character after it, so an escaped quote does not end the quoted
      // text.
      if (c == '\\' && i + 1 < s.size()) {
        current += c;
        current += s[++i];
        continue;
      }
      if (c == '"') in_quote = false;
      current += c;
      continue;
    }
    // The quote character itself is still appended below, so a quoted default keeps its quotes.
    if (c == '"') in_quote = true;
    // Brackets inside a default, such as "(1, 2)", hide their commas from the split.
    if (c == '(' || c == '[') ++depth;
    if (c == ')' || c == ']') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) {
      flush();
      continue;
    }
    current += c;
  }
  // The last parameter has no comma after it, so it is flushed here.
  flush();
  while (sig.required < sig.params.size() && !sig.params[sig.required].has_default) ++sig.required;
  return sig;
}

// ---- arrays ----------------------------------------------------------------------------

PyArrayObject* check_array(PyObject* o, const char* name, int type_num, const char* tname, int ndim, bool writeable) {
  auto expected = [&] {
    // For example: "argument 'y': expected a numpy.ndarray of float64 with 1 dimension".
    std::string text = std::string("argument '") + name + "': expected a numpy.ndarray of " + tname;
    if (ndim >= 0) text += " with " + std::to_string(ndim) + (ndim == 1 ? " dimension" : " dimensions");
    return text;
  };
  if (!PyArray_Check(o)) type_error(expected() + ", got " + type_name(o));
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  PyArray_Descr* d = PyArray_DESCR(a);
  // Equivalent type numbers of the same kind and size, such as two 64-bit integer types that are
  // spelled differently, are accepted too.
  const bool same_type = d->type_num == type_num || (PyArray_EquivTypenums(d->type_num, type_num) != 0);
  // A byte-swapped array is refused even when its element type matches.
  if (!same_type || !PyArray_ISNOTSWAPPED(a)) {
    PyObject* dn = PyObject_Str(reinterpret_cast<PyObject*>(d));
    std::string got = "?";
    if (dn) {
      const char* c = PyUnicode_AsUTF8(dn);
      if (c) got = c;
      Py_DECREF(dn);
    }
    // Any failure while rendering the dtype is discarded, so that only the TypeError below is set;
    // the text falls back to "?".
    PyErr_Clear();
    type_error(expected() + ", got element type " + got);
  }
  if (ndim >= 0 && PyArray_NDIM(a) != ndim)
    type_error(expected() + ", got " + std::to_string(PyArray_NDIM(a)) +
               (PyArray_NDIM(a) == 1 ? " dimension" : " dimensions"));
  // Writability and alignment are checked only for arrays the caller asked to write (non-const T).
  if (writeable && !PyArray_ISWRITEABLE(a)) type_error(std::string("argument '") + name + "': array is read-only");
  // Written in place, so no aligned copy can stand in for it.
  if (writeable && !PyArray_ISALIGNED(a)) type_error(std::string("argument '") + name + "': array is not aligned");
  return a;
}

PyObject* hand_over_raw(void* data, int type_num, int nd, const npy_intp* dims, PyObject* capsule) {
  // The array wraps data without copying it; the capsule becomes its base, and its destructor
  // frees the buffer when the array dies.
  PyObject* arr = PyArray_SimpleNewFromData(nd, const_cast<npy_intp*>(dims), type_num, data);
  if (!arr) {
    // The capsule is consumed on every path. Dropping it here runs its destructor, which frees the
    // buffer.
    Py_DECREF(capsule);
    return nullptr;
  }
  // Steals the capsule reference, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), capsule) < 0) {
    Py_DECREF(arr);
    return nullptr;
  }
  return arr;
}

PyObject* hand_over_malloced(void* data, int type_num, int nd, const npy_intp* dims) {
  // The name given here must match the one in PyCapsule_GetPointer, or the destructor gets no
  // pointer to free.
  PyObject* cap =
      PyCapsule_New(data, "veskar.buffer", [](PyObject* c) { std::free(PyCapsule_GetPointer(c, "veskar.buffer")); });
  if (!cap) {
    // No capsule took ownership, so the block is freed directly.
    std::free(data);
    return nullptr;
  }
  return hand_over_raw(data, type_num, nd, dims, cap);
}

// ---- value converters ------------------------------------------------------------------

namespace {

std::string arg_prefix(const char* name) { return std::string("argument '") + name + "': "; }

[[noreturn]] void wrong_type(PyObject* o, const char* name, const char* want) {
  type_error(arg_prefix(name) + "expected " + want + ", got " + type_name(o));
}

// A NumPy boolean is no integer (it has no __index__): refused here so that the TypeError
// names the argument.
bool is_int_like(PyObject* o) { return PyLong_Check(o) || PyArray_IsScalar(o, Integer); }

// An exact Python int for o (int or NumPy integer scalar).
Ref as_pylong(PyObject* o, const char* name) {
  if (!is_int_like(o)) wrong_type(o, name, "int");
  // A Python int is returned as a new strong reference; a NumPy integer is converted through
  // __index__.
  if (PyLong_Check(o)) return Ref::borrowed(o);
  return own(PyNumber_Index(o));
}

}  // namespace

std::string to_string(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) wrong_type(o, name, "str");
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) {
    PyErr_Clear();
    // AsUTF8 fails on a str holding lone surrogates; that failure is reported as this ValueError
    // naming the argument.
    value_error(arg_prefix(name) + "str is not valid UTF-8");
  }
  // The size is taken from len, so embedded NUL characters are kept.
  return std::string(s, static_cast<std::size_t>(len));
}

std::uint64_t to_u64(PyObject* o, const char* name) {
  Ref v = as_pylong(o, name);
  // Comparing with False (that is, 0) catches a negative value first, so -1 gets the specific
  // "negative" message.
  if (PyObject_RichCompareBool(v.get(), Py_False, Py_LT) == 1)  // negative
    fail(ErrorKind::OverflowError, arg_prefix(name) + "can't convert negative int to unsigned");
  const unsigned long long r = PyLong_AsUnsignedLongLong(v.get());
  // A result of all ones with an error set means the value is 2**64 or more; a true 2**64-1 has no
  // error set.
  if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    fail(ErrorKind::OverflowError, arg_prefix(name) + "int too large to convert to an unsigned 64-bit integer");
  }
  return r;
}

std::uint32_t to_u32(PyObject* o, const char* name) {
  const std::uint64_t v = to_u64(o, name);
  if (v > 0xFFFFFFFFull)
    fail(ErrorKind::OverflowError, arg_prefix(name) + "int too large to convert to an unsigned 32-bit integer");
  return static_cast<std::uint32_t>(v);
}

std::uint8_t to_u8(PyObject* o, const char* name) {
  const std::uint64_t v = to_u64(o, name);
  if (v > 0xFFu)
    fail(ErrorKind::OverflowError, arg_prefix(name) + "int too large to convert to an unsigned 8-bit integer");
  return static_cast<std::uint8_t>(v);
}

std::int64_t to_i64(PyObject* o, const char* name) {
  Ref v = as_pylong(o, name);
  int overflow = 0;
  // The overflow flag is set beyond the long long range, for example 2**63.
  const long long r = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
  if (overflow != 0) fail(ErrorKind::OverflowError, arg_prefix(name) + "int out of range for a signed 64-bit integer");
  // Any other conversion failure propagates unchanged.
  if (r == -1 && PyErr_Occurred()) throw PythonErrorSet{};
  return r;
}

std::int32_t to_i32(PyObject* o, const char* name) {
  Ref v = as_pylong(o, name);
  int overflow = 0;
  const long long r = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
  if (r == -1 && PyErr_Occurred()) throw PythonErrorSet{};
  // The range is checked after the error check; 2**31 and -2**31-1 are refused here.
  if (overflow != 0 || r < -2147483648LL || r > 2147483647LL)
    fail(ErrorKind::OverflowError, arg_prefix(name) + "int out of range for a signed 32-bit integer");
  return static_cast<std::int32_t>(r);
}

double to_f64(PyObject* o, const char* name) {
  // A Python bool passes PyLong_Check, so True converts to 1.0, while a NumPy bool scalar is
  // refused.
  if (!(PyFloat_Check(o) || PyLong_Check(o) || PyArray_IsScalar(o, Floating) || PyArray_IsScalar(o, Integer)))
    wrong_type(o, name, "float");
  const double v = PyFloat_AsDouble(o);
  // -1.0 is a valid value; it means failure only when an exception is also set.
  if (v == -1.0 && PyErr_Occurred()) {
    // An int beyond the float range, such as 10**400, raises OverflowError in the conversion.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      fail(ErrorKind::OverflowError, arg_prefix(name) + "int too large to convert to float");
    }
    throw PythonErrorSet{};
  }
  return v;
}

float to_f32(PyObject* o, const char* name) { return static_cast<float>(to_f64(o, name)); }

bool to_bool(PyObject* o, const char* name) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // Only True, False and NumPy bool scalars are accepted; the int 1 is refused.
  if (PyArray_IsScalar(o, Bool)) return PyArrayScalar_VAL(o, Bool) != 0;
  wrong_type(o, name, "bool");
}

std::vector<Ref> to_sequence(PyObject* o, const char* name) {
  // A str is itself a sequence, so it is refused up front with its own message.
  if (PyUnicode_Check(o)) type_error(arg_prefix(name) + "expected a sequence (list or tuple), got str");
  if (!PySequence_Check(o)) wrong_type(o, name, "a sequence (list or tuple)");
  // PySequence_Fast gives a list or tuple; each item's reference is taken below, so the items
  // outlive `fast`.
  Ref fast = own(PySequence_Fast(o, "expected a sequence"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  std::vector<Ref> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(Ref::borrowed(items[i]));
  return out;
}

std::vector<std::string> to_string_list(PyObject* o, const char* name) {
  auto items = to_sequence(o, name);
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& it : items) {
    // The message names the item's type; to_string below would give only the generic form.
    if (!PyUnicode_Check(it.get()))
      type_error(arg_prefix(name) + "expected a sequence of str, got an item of type " + type_name(it.get()));
    out.push_back(to_string(it.get(), name));
  }
  return out;
}

std::string to_path(PyObject* o, const char* name) {
  if (PyUnicode_Check(o)) return to_string(o, name);
  // Objects other than str must provide __fspath__, so a bytes object passed directly is refused.
  if (!PyObject_HasAttrString(o, "__fspath__")) wrong_type(o, name, "str or os.PathLike");
  Ref p = own(PyOS_FSPath(o));
  // A bytes path is kept as raw bytes, with no decoding.
  if (PyBytes_Check(p.get())) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(p.get(), &data, &len) < 0) throw PythonErrorSet{};
    return std::string(data, static_cast<std::size_t>(len));
  }
  return to_string(p.get(), name);
}

std::vector<std::string> to_path_list(PyObject* o, const char* name) {
  auto items = to_sequence(o, name);
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& it : items) out.push_back(to_path(it.get(), name));
  return out;
}

Ref from_string(std::string_view s) {
  // Invalid UTF-8 becomes U+FFFD instead of failing.
  return own(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// ---- argument parsing ------------------------------------------------------------------

Args::Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : sig_(&sig) {
  // PyVectorcall_NARGS strips the offset flag; keyword values follow the positional ones in the
  // same array.
  fill(args, PyVectorcall_NARGS(nargs), args ? args + PyVectorcall_NARGS(nargs) : nullptr, kwnames, nullptr);
}

Args::Args(const Signature& sig, PyObject* args_tuple, PyObject* kwargs) : sig_(&sig) {
  const Py_ssize_t n = args_tuple ? PyTuple_GET_SIZE(args_tuple) : 0;
  // The tuple form passes keywords as a dict, not as names plus values.
  fill(n ? &PyTuple_GET_ITEM(args_tuple, 0) : nullptr, n, nullptr, nullptr, kwargs);
}

void Args::fill(PyObject* const* positional, Py_ssize_t nargs, PyObject* const* kwvalues, PyObject* kwnames,
                PyObject* kwdict) {
  const auto& params = sig_->params;
  const std::string& fn = sig_->name;
  // A null slot means absent; slots hold borrowed pointers that are valid for the call.
  slots_.assign(params.size(), nullptr);
  if (static_cast<std::size_t>(nargs) > params.size()) {
    // For example, 3 parameters that are all required with 4 given reads: "f() takes exactly 3
    // positional arguments (4 given)".
    type_error(fn + "() takes " + (params.size() == sig_->required ? "exactly " : "at most ") +
               std::to_string(params.size()) + " positional argument" + (params.size() == 1 ? "" : "s") + " (" +
               std::to_string(nargs) + " given)");
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[static_cast<std::size_t>(i)] = positional[i];
  auto put_keyword = [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) type_error(fn + "() keywords must be strings");
    const char* k = PyUnicode_AsUTF8(key);
    if (!k) throw PythonErrorSet{};
    for (std::size_t p = 0; p < params.size(); ++p) {
      if (params[p].name == k) {
        // A keyword that repeats a positional argument, or another keyword, is refused.
        if (slots_[p]) type_error(fn + "() got multiple values for argument '" + params[p].name + "'");
        slots_[p] = value;
        return;
      }
    }
    type_error(fn + "() got an unexpected keyword argument '" + k + "'");
  };
  if (kwnames) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nk; ++i) put_keyword(PyTuple_GET_ITEM(kwnames, i), kwvalues[i]);
  }
  if (kwdict) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwdict, &pos, &key, &value)) put_keyword(key, value);
  }
  std::string missing;
  std::size_t n_missing = 0;
  for (std::size_t p = 0; p < params.size(); ++p) {
    if (!slots_[p] && !params[p].has_default) {
      // Names are listed in parameter order, for example "f() missing 2 required arguments: 'y',
      // 'm'".
      missing += (n_missing ? ", '" : "'") + params[p].name + "'";
      ++n_missing;
    }
    // None for a parameter defaulting to None becomes absent, so the body's C++ default applies.
    // None for any other parameter stays and fails in its converter.
    if (slots_[p] == Py_None && params[p].default_none) slots_[p] = nullptr;
  }
  if (n_missing)
    type_error(fn + "() missing " + std::to_string(n_missing) + " required argument" + (n_missing == 1 ? "" : "s") +
               ": " + missing);
}

PyObject* Args::raw(const char* name) const {
  const auto& params = sig_->params;
  for (std::size_t p = 0; p < params.size(); ++p)
    if (params[p].name == name) return slots_[p];
  // Asking for a name not in the signature is a mismatch between body and docstring, not a caller
  // error.
  throw InternalAbort(std::string("no parameter named '") + name + "' in " + sig_->name + "()");
}

PyObject* Args::need(const char* name) const {
  PyObject* o = raw(name);
  // Reached when a body reads an optional parameter through a form that has no default and the
  // caller left it out.
  if (!o) throw InternalAbort(std::string("required argument '") + name + "' of " + sig_->name + "() is absent");
  return o;
}

PyObject* call_function(const Signature& sig, Body body, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    Args a(sig, args, nargs, kwnames);
    PyObject* r = body(a);
    // A null return with no exception set would reach the interpreter as an error with no
    // exception, so it is turned into an abort.
    if (!r && !PyErr_Occurred()) throw InternalAbort(sig.name + "() returned no object");
    return r;
  });
}

namespace {
std::vector<FunctionDef>& function_registry() {
  // A function-local static is built on first use, so registrars in other files' static
  // initialisers can push to it safely.
  static std::vector<FunctionDef> r;
  return r;
}
}  // namespace

const std::vector<FunctionDef>& registered_functions() { return function_registry(); }

FunctionRegistrar::FunctionRegistrar(const char* name, FastKeywordsFn entry, const char* doc) {
  // Each VESKAR_FUNCTION's static registrar appends one entry during static initialisation.
  function_registry().push_back(FunctionDef{name, entry, doc});
}

// ---- lock release ----------------------------------------------------------------------

namespace {
// Holds the saved thread state only on the thread that released the lock, and only while its
// section runs.
thread_local PyThreadState* tls_released = nullptr;

// Whether this thread holds the interpreter lock (it has a current thread state).
bool holds_lock() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

// A pool worker inside a released section has no thread state to take the lock with: the
// check and the callback belong on the thread that released it.
void require_lock_owner(const char* what) {
  // Allowed on the releasing thread or a thread holding the lock; a pool worker has neither.
  if (!tls_released && !holds_lock())
    throw InternalAbort(std::string(what) + " called on a thread that did not release the interpreter lock");
}
}  // namespace

void run_without_python_lock(const std::function<void()>& work) {
  // Already without the lock (a nested section, or a pool worker): nothing to release.
  if (tls_released || !holds_lock()) {
    work();
    return;
  }
  // The thread state saved here is needed to take the lock back.
  tls_released = PyEval_SaveThread();
  try {
    work();
  } catch (...) {
    // The lock is retaken before rethrowing, so guarded can set the Python exception with the lock
    // held.
    PyEval_RestoreThread(tls_released);
    tls_released = nullptr;
    throw;
  }
  PyEval_RestoreThread(tls_released);
  // Cleared, so later calls on this thread see no released section.
  tls_released = nullptr;
}

bool check_interrupt() {
  require_lock_owner("check_interrupt");
  // Called with the lock held outside a released section, the signal check runs directly.
  if (!tls_released) return PyErr_CheckSignals() != 0;
  PyEval_RestoreThread(tls_released);
  const bool raised = PyErr_CheckSignals() != 0;
  // The newly saved state replaces the old one, for run_without_python_lock to restore.
  tls_released = PyEval_SaveThread();
  return raised;
}

void report_progress(PyObject* callback, const std::function<Ref()>& make_args) {
  require_lock_owner("report_progress");
  PyThreadState* saved = tls_released;
  if (saved) PyEval_RestoreThread(saved);
  // make_args runs with the lock held, since it builds Python objects.
  std::exception_ptr error;  // from make_args, passed on once the lock is released again
  bool failed = false;
  {
    // `a` and `r` are released inside this block, while the lock is still held.
    Ref a;
    try {
      a = make_args();
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) {
      Ref r(PyObject_CallObject(callback, a.get()));
      failed = !r;
    }
  }
  // The lock is released again before any rethrow, so the sampler resumes in the same state.
  if (saved) tls_released = PyEval_SaveThread();
  if (error) std::rethrow_exception(error);
  if (failed) throw PythonErrorSet{};
}

}  // namespace veskar::py

// ---- shape and value checks of inputs --------------------------------------------------

namespace veskar::py {

std::string shape_text(const std::vector<std::size_t>& dims) {
  std::string t = "(";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) t += ", ";
    t += std::to_string(dims[i]);
  }
  // A single dimension gets numpy's trailing comma: {5} gives "(5,)", and an empty shape gives
  // "()".
  if (dims.size() == 1) t += ",";
  return t + ")";
}

std::size_t shared_extent(const std::vector<Axis>& axes, const std::string& old_message) {
  auto extent = [](const Axis& a) { return a.dims[static_cast<std::size_t>(a.axis)]; };
  std::size_t agreed = 0, best = 0;
  for (const auto& a : axes) {
    std::size_t votes = 0;
    for (const auto& b : axes) votes += extent(b) == extent(a);
    // The strict '>' keeps the first extent to reach the highest count. With extents 10 and 12, 10
    // is agreed and the later 12 is blamed.
    if (votes > best) best = votes, agreed = extent(a);
  }
  // Example: y (100,), m (5, 100) and x (90, 2) agree on 100, so x is refused as "x has shape (90,
  // 2), expected (100, 2) (as y (100,), m (5, 100)): ...".
  for (const auto& a : axes) {
    if (extent(a) == agreed) continue;
    auto expected = a.dims;
    expected[static_cast<std::size_t>(a.axis)] = agreed;
    std::vector<Shaped> same;
    for (const auto& b : axes)
      if (extent(b) == agreed) same.push_back({b.name, b.dims});
    std::vector<const Shaped*> others;
    // The pointers point into `same`, which lives until refuse_shape throws.
    for (const auto& b : same) others.push_back(&b);
    refuse_shape({a.name, a.dims}, expected, others, old_message);
  }
  // Returned only when every axis agrees; an empty list gives 0.
  return agreed;
}

void refuse_shape(const Shaped& a, const std::vector<std::size_t>& expected, const std::vector<const Shaped*>& others,
                  const std::string& old_message) {
  std::string as;
  // Builds " (as y (100,), m (5, 100))" from the agreeing arguments.
  for (const Shaped* o : others)
    as.append(as.empty() ? " (as " : ", ").append(o->name).append(" ").append(shape_text(o->dims));
  if (!as.empty()) as += ")";
  input_error(std::string(a.name) + " has shape " + shape_text(a.dims) + ", expected " + shape_text(expected) + as +
              ": " + old_message);
}

void require_finite_values(const char* name, const double* data, std::size_t rows, std::size_t cols,
                           std::ptrdiff_t row_stride, std::ptrdiff_t col_stride) {
  for (std::size_t i = 0; i < rows; ++i) {
    const double* row = data + static_cast<std::ptrdiff_t>(i) * row_stride;
    for (std::size_t j = 0; j < cols; ++j) {
      const double v = row[static_cast<std::ptrdiff_t>(j) * col_stride];
      if (std::isfinite(v)) continue;
      std::string text(name);
      text += " must be finite: ";
      text += name;
      text += '[';
      text += std::to_string(i);
      // A 1-D input, passed as one column with stride 0, shows one index, as in "y[3]"; a
      // one-column matrix shows "[3, 0]".
      if (!(cols == 1 && col_stride == 0)) {
        text += ", ";
        text += std::to_string(j);
      }
      text += "] is ";
      // The first non-finite value in row order is reported as nan, inf or -inf.
      text += std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
      text += " (drop or impute missing values before the call)";
      input_error(std::move(text));
    }
  }
}

void require_inverse_of_gram(const Array<const double, 2>& x, const Array<const double, 2>& ixx) {
  const std::size_t n = x.shape(0), q = x.shape(1);
  // With no columns, x'x is empty and there is nothing to check.
  if (q == 0) return;
  // x'x in O(n q^2), then x'x * ixx in O(q^3).
  std::vector<double> a(q * q, 0.0);
  // x'x is accumulated one row at a time through x's strides, so any layout works.
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t i = 0; i < q; ++i) {
      const double xi = x.at(r, i);
      for (std::size_t j = 0; j < q; ++j) a[i * q + j] += xi * x.at(r, j);
    }
  // Each entry of x'x * ixx - I against the sum of its terms' sizes, (|x'x| |ixx|)_ij: rounding
  // ixx to float32 leaves at most 6e-8 of it, while a wrong matrix (the identity, x'x itself, an
  // inverse 0.1% off or of other samples) leaves 1e-4 and more of it.
  constexpr double kTolerance = 1e-4;
  for (std::size_t i = 0; i < q; ++i)
    for (std::size_t j = 0; j < q; ++j) {
      double sum = 0.0, size = 0.0;
      for (std::size_t k = 0; k < q; ++k) {
        sum += a[i * q + k] * ixx.at(k, j);
        size += std::fabs(a[i * q + k]) * std::fabs(ixx.at(k, j));
      }
      const double r = std::fabs(sum - (i == j ? 1.0 : 0.0));
      // An exact match is accepted before the division, so a zero `size` never gives 0/0.
      if (r == 0.0) continue;
      const double relative = r / size;  // NaN or inf: refused below
      // Example with q = 1 and x'x = 4: an ixx of 0.25 leaves r = 0, while 0.2501 leaves a
      // relative residual of about 4e-4, which is refused.
      if (!(relative <= kTolerance))
        value_error("ixx is not the inverse of x.T @ x: (x.T @ x @ ixx - I)[" + std::to_string(i) + ", " +
                    std::to_string(j) + "] = " + std::to_string(sum - (i == j ? 1.0 : 0.0)) +
                    ", beyond rounding (pass numpy.linalg.inv(x.T @ x))");
    }
}

}  // namespace veskar::py
