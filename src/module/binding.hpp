// The binding layer: the only code that includes Python or NumPy headers.
//
// An entry point reads like its text signature:
//
//   VESKAR_FUNCTION(glmf32) {
//     auto y = args.array<const double, 1>("y");
//     ...
//     return out.release();
//   }
//
// The docstring doc::glmf32 comes from docs/docstrings (scripts/docstrings.py builds it) and
// begins with the text signature, "glmf32(y, x, ixx, g, step=10000, threads=0)\n--\n\n".
// Parameters (names, which have defaults, which default to None) are parsed once from that
// signature; the body supplies the C++ default when an argument is absent. None given
// for a parameter whose default is None counts as absent. Conversion failures are raised
// as TypeError / OverflowError naming the argument. Every C++ exception is caught at the
// entry and raised as the Python exception of its kind; none crosses into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef VESKAR_IMPORT_ARRAY_HERE
#define NO_IMPORT_ARRAY
#endif
#define PY_ARRAY_UNIQUE_SYMBOL veskar_ARRAY_API
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/growing_array.hpp"
#include "common/matrix_view.hpp"
#include "module/docstrings.hpp"

namespace veskar::py {

// Thrown by C++ code when a Python exception is already set and must propagate unchanged
// (a caller's callback raised, or the interpreter's signal check did).
struct PythonErrorSet {};

// An owned (strong) reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}  // steals
  static Ref borrowed(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Throws PythonErrorSet when p is null (a C-API call failed with an exception set).
inline PyObject* check(PyObject* p) {
  if (!p) throw PythonErrorSet{};
  return p;
}
inline Ref own(PyObject* p) { return Ref(check(p)); }

std::string type_name(PyObject* o);
// Sets the Python exception for a BoundaryError.
void raise(const BoundaryError& e);
// The class of a missing file: derived from FileNotFoundError and RuntimeError (built on first use).
PyObject* file_not_found_type();
// veskar.InputError, a refused argument: derived from ValueError and RuntimeError (built on
// first use; ValueError when it cannot be built).
PyObject* input_error_type();
// Raises the binding layer's abort exception (derived from BaseException).
void raise_abort(const char* message);
// The abort exception class (built on first use).
PyObject* abort_exception_type();
// Arms std::terminate so that an abort that cannot become a Python exception stops the
// process with a fixed text.
void arm_abort_trap();

// ---- signatures -----------------------------------------------------------------------

struct Param {
  std::string name;
  bool has_default = false;
  bool default_none = false;
};

struct Signature {
  std::string name;  // function or class name
  std::vector<Param> params;
  std::size_t required = 0;  // leading parameters without default
};

// Parses "name(a, b=1, c=None, d=\"x\")\n--\n\n..." up to its closing parenthesis; the
// interpreter's own parameters ($self, $type, $module) are skipped.
Signature parse_signature(const char* doc);

// ---- arrays ---------------------------------------------------------------------------

template <class T>
constexpr int npy_type_of() {
  using U = std::remove_const_t<T>;
  if constexpr (std::is_same_v<U, double>) return NPY_FLOAT64;
  else if constexpr (std::is_same_v<U, float>) return NPY_FLOAT32;
  else if constexpr (std::is_same_v<U, std::int64_t>) return NPY_INT64;
  else if constexpr (std::is_same_v<U, std::int32_t>) return NPY_INT32;
  else if constexpr (std::is_same_v<U, std::int8_t>) return NPY_INT8;
  else if constexpr (std::is_same_v<U, std::uint8_t>) return NPY_UINT8;
  else if constexpr (std::is_same_v<U, bool>) return NPY_BOOL;
  else static_assert(sizeof(U) == 0, "unsupported element type");
}

template <class T>
constexpr const char* npy_type_name() {
  using U = std::remove_const_t<T>;
  if constexpr (std::is_same_v<U, double>) return "float64";
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_same_v<U, std::int64_t>) return "int64";
  else if constexpr (std::is_same_v<U, std::int32_t>) return "int32";
  else if constexpr (std::is_same_v<U, std::int8_t>) return "int8";
  else if constexpr (std::is_same_v<U, std::uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<U, bool>) return "bool";
}

// A borrowed NumPy array of element type T (const T: read-only use) and N dimensions.
// Holds a reference for the length of the call. Strides are in elements.
template <class T, int N>
class Array {
 public:
  Array() = default;
  Array(Ref obj, const char* name) : obj_(std::move(obj)), name_(name) {
    auto* a = reinterpret_cast<PyArrayObject*>(obj_.get());
    // The caller's layout, which the contiguity rules judge.
    for (int d = 0; d < N; ++d) byte_stride_[d] = PyArray_STRIDE(a, d);
    c_contiguous_ = PyArray_IS_C_CONTIGUOUS(a);
    if constexpr (std::is_const_v<T>) {
      // Misaligned data or strides that are not whole elements (a field of a structured
      // array) cannot be read as T in place: read an aligned copy of the same values.
      bool copy = !PyArray_ISALIGNED(a);
      // A 1-D input with gaps or a reversed order (a column, a step slice) is read from a
      // packed copy, as numpy.ascontiguousarray would give.
      if constexpr (N == 1) copy = copy || (PyArray_DIM(a, 0) > 1 && byte_stride_[0] != npy_intp(sizeof(T)));
      if (copy) {
        obj_ = own(PyArray_NewCopy(a, NPY_CORDER));
        a = reinterpret_cast<PyArrayObject*>(obj_.get());
        if constexpr (N == 1) {
          byte_stride_[0] = PyArray_STRIDE(a, 0);
          c_contiguous_ = true;
        }
      }
    }
    data_ = reinterpret_cast<T*>(PyArray_DATA(a));
    for (int d = 0; d < N; ++d) {
      shape_[d] = PyArray_DIM(a, d);
      stride_[d] = PyArray_STRIDE(a, d) / static_cast<npy_intp>(sizeof(T));
    }
  }
  T* data() const { return data_; }
  std::size_t shape(int d) const { return static_cast<std::size_t>(shape_[d]); }
  std::ptrdiff_t stride(int d) const { return stride_[d]; }
  std::size_t size() const {
    std::size_t s = 1;
    for (int d = 0; d < N; ++d) s *= shape(d);
    return s;
  }
  const char* name() const { return name_; }
  PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(obj_.get()); }
  PyObject* object() const { return obj_.get(); }
  bool c_contiguous() const { return c_contiguous_; }
  // Elements adjacent in memory, in order (1-D rule: a negative or widened stride is not).
  bool contiguous_1d() const {
    static_assert(N == 1);
    return shape_[0] <= 1 || byte_stride_[0] == static_cast<npy_intp>(sizeof(T));
  }
  // Element (i, j, ...) through the strides, any layout.
  T& at(std::size_t i) const { return data_[static_cast<std::ptrdiff_t>(i) * stride_[0]]; }
  T& at(std::size_t i, std::size_t j) const {
    return data_[static_cast<std::ptrdiff_t>(i) * stride_[0] + static_cast<std::ptrdiff_t>(j) * stride_[1]];
  }

 private:
  Ref obj_;
  const char* name_ = "";
  T* data_ = nullptr;
  npy_intp shape_[N > 0 ? N : 1] = {};
  std::ptrdiff_t stride_[N > 0 ? N : 1] = {};
  npy_intp byte_stride_[N > 0 ? N : 1] = {};
  bool c_contiguous_ = false;
};

// Checks type, element type (native byte order) and dimensions (any number when ndim < 0);
// TypeError names the argument.
PyArrayObject* check_array(PyObject* o, const char* name, int type_num, const char* type_name, int ndim,
                           bool writeable);

template <class T, int N>
Array<T, N> to_array(PyObject* o, const char* name) {
  check_array(o, name, npy_type_of<T>(), npy_type_name<T>(), N, !std::is_const_v<T>);
  return Array<T, N>(Ref::borrowed(o), name);
}

// An array of any number of dimensions, for a function that checks the dimensions itself with
// its own message; element type (and writability for non-const T) as to_array. Borrowed.
template <class T>
PyArrayObject* to_any_dim_array(PyObject* o, const char* name) {
  return check_array(o, name, npy_type_of<T>(), npy_type_name<T>(), -1, !std::is_const_v<T>);
}

// A 1-D input read as a flat run: must be contiguous, else TypeError
// "{name}: The given array is not contiguous".
template <class T>
const T* contiguous_data(const Array<T, 1>& a) {
  if (!a.contiguous_1d()) fail(ErrorKind::TypeError, std::string(a.name()) + ": The given array is not contiguous");
  return a.data();
}

// A 2-D input read in place as C-order rows: else RuntimeError "{name} must be contiguous
// (C-order)", naming the argument.
template <class T>
void require_c_order(const Array<T, 2>& a) {
  if (!a.c_contiguous()) runtime_error(std::string(a.name()) + " must be contiguous (C-order)");
}

// ---- shape and value checks of inputs --------------------------------------------------

// numpy's text of a shape: "(5,)", "(5, 3)".
std::string shape_text(const std::vector<std::size_t>& dims);
template <class T, int N>
std::vector<std::size_t> dims_of(const Array<T, N>& a) {
  std::vector<std::size_t> d(N);
  for (int i = 0; i < N; ++i) d[static_cast<std::size_t>(i)] = a.shape(i);
  return d;
}

// One axis of an argument that must match the same axis of others (the samples of y, the
// rows of x, the columns of g).
struct Axis {
  const char* name;
  std::vector<std::size_t> dims;
  int axis;
};
template <class T, int N>
Axis axis_of(const Array<T, N>& a, int axis) {
  return {a.name(), dims_of(a), axis};
}

// The length the axes share. When they differ the argument out of step with the most others
// is blamed (the later one on a tie: the earlier ones set the count), as an InputError
// "{name} has shape S, expected E (as {other} S2, ...): {old}" with the older text last.
std::size_t shared_extent(const std::vector<Axis>& axes, const std::string& old_message);

// An argument's name and shape, for the refusals that name them.
struct Shaped {
  const char* name;
  std::vector<std::size_t> dims;
};

// "{name} has shape S, expected E (as {other} S2, ...): {old}", an InputError; without others,
// no "(as ...)".
[[noreturn]] void refuse_shape(const Shaped& a, const std::vector<std::size_t>& expected,
                               const std::vector<const Shaped*>& others, const std::string& old_message);

// Refuses an argument whose shape is not `expected`, naming both shapes; the older text last.
template <class T, int N>
void require_shape(const Array<T, N>& a, const std::vector<std::size_t>& expected, const std::string& old_message) {
  auto given = dims_of(a);
  if (given != expected) refuse_shape({a.name(), std::move(given)}, expected, {}, old_message);
}

// Refuses an argument whose `axis` is not `expected` long, naming its shape and the one expected.
template <class T, int N>
void require_extent(const Array<T, N>& a, int axis, std::size_t expected, const std::string& old_message) {
  if (a.shape(axis) == expected) return;
  auto want = dims_of(a);
  want[static_cast<std::size_t>(axis)] = expected;
  require_shape(a, want, old_message);
}

// Refuses NaN or an infinity in a float input, naming the argument and the first place (a
// ValueError, and a RuntimeError for callers of the fits that once failed on it).
void require_finite_values(const char* name, const double* data, std::size_t rows, std::size_t cols,
                           std::ptrdiff_t row_stride, std::ptrdiff_t col_stride);
template <class T>
void require_finite(const Array<T, 1>& a) {
  require_finite_values(a.name(), a.data(), a.shape(0), 1, a.stride(0), 0);
}
template <class T>
void require_finite(const Array<T, 2>& a) {
  require_finite_values(a.name(), a.data(), a.shape(0), a.shape(1), a.stride(0), a.stride(1));
}

// Refuses an ixx that is not the inverse of x'x: each entry of x'x * ixx - I must stay within
// what rounding (even of ixx to float32) explains. O(n q^2 + q^3).
void require_inverse_of_gram(const Array<const double, 2>& x, const Array<const double, 2>& ixx);

// A 1-D input read as a flat run in element order: in place when contiguous, else a copy.
template <class T>
class Flat {
 public:
  using V = std::remove_const_t<T>;
  explicit Flat(const Array<T, 1>& a) : size_(a.shape(0)) {
    if (a.contiguous_1d()) {
      data_ = a.data();
    } else {
      copy_.resize(size_);
      for (std::size_t i = 0; i < size_; ++i) copy_[i] = a.at(i);
      data_ = copy_.data();
    }
  }
  const V* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  const V* data_ = nullptr;
  std::vector<V> copy_;
};

// A 2-D input read by logical (row, column) positions: in place when C-contiguous, else a
// row-major copy.
template <class T>
class RowMajor {
 public:
  using V = std::remove_const_t<T>;
  explicit RowMajor(const Array<T, 2>& a) : rows_(a.shape(0)), cols_(a.shape(1)) {
    if (a.c_contiguous() || rows_ == 0 || cols_ == 0) {
      data_ = a.data();
    } else {
      copy_.resize(rows_ * cols_);
      for (std::size_t i = 0; i < rows_; ++i)
        for (std::size_t j = 0; j < cols_; ++j) copy_[i * cols_ + j] = a.at(i, j);
      data_ = copy_.data();
    }
  }
  const V* data() const { return data_; }
  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  const V* row(std::size_t i) const { return data_ + i * cols_; }

 private:
  std::size_t rows_, cols_;
  const V* data_ = nullptr;
  std::vector<V> copy_;
};

// Core views of borrowed 2-D arrays: any layout in place, or the logical row-major read.
template <class T>
StridedView<std::remove_const_t<T>> strided_view(const Array<T, 2>& a) {
  return {a.data(), a.shape(0), a.shape(1), a.stride(0), a.stride(1)};
}
template <class T>
RowMajorView<typename RowMajor<T>::V> row_major_view(const RowMajor<T>& a) {
  return {a.data(), a.rows(), a.cols()};
}

// New zero-filled C-order array.
template <class T>
Ref new_zeros(std::initializer_list<std::size_t> shape) {
  npy_intp dims[8];
  int nd = 0;
  for (auto s : shape) dims[nd++] = static_cast<npy_intp>(s);
  return own(PyArray_ZEROS(nd, dims, npy_type_of<T>(), 0));
}
template <class T>
T* array_data(const Ref& r) {
  return reinterpret_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(r.get())));
}

// Zero-copy hand-over of an owned buffer: the array owns the vector through a capsule base.
// Any allocator (e.g. one that leaves elements uninitialised) is accepted.
PyObject* hand_over_raw(void* data, int type_num, int nd, const npy_intp* dims, PyObject* capsule);
template <class T, class Alloc>
Ref hand_over(std::vector<T, Alloc>&& buffer, std::initializer_list<std::size_t> shape) {
  using Vec = std::vector<T, Alloc>;
  std::size_t elements = 1;
  for (auto s : shape) elements *= s;
  // The array must never reach past the buffer it owns.
  if (elements != buffer.size())
    throw InternalAbort("hand_over: shape holds " + std::to_string(elements) + " elements, buffer " +
                        std::to_string(buffer.size()));
  auto* heap = new Vec(std::move(buffer));
  PyObject* cap = PyCapsule_New(
      heap, "veskar.buffer", [](PyObject* c) { delete static_cast<Vec*>(PyCapsule_GetPointer(c, "veskar.buffer")); });
  if (!cap) {
    delete heap;
    throw PythonErrorSet{};
  }
  npy_intp dims[8];
  int nd = 0;
  for (auto s : shape) dims[nd++] = static_cast<npy_intp>(s);
  return own(hand_over_raw(heap->data(), npy_type_of<T>(), nd, dims, cap));
}

// Zero-copy hand-over of a GrowingArray's block, which the array frees (std::free) through a
// capsule base.
PyObject* hand_over_malloced(void* data, int type_num, int nd, const npy_intp* dims);
template <class T>
Ref hand_over(GrowingArray<T>&& buffer, std::initializer_list<std::size_t> shape) {
  std::size_t elements = 1;
  for (auto s : shape) elements *= s;
  if (elements != buffer.size())
    throw InternalAbort("hand_over: shape holds " + std::to_string(elements) + " elements, buffer " +
                        std::to_string(buffer.size()));
  npy_intp dims[8];
  int nd = 0;
  for (auto s : shape) dims[nd++] = static_cast<npy_intp>(s);
  buffer.shrink_to_fit();
  return own(hand_over_malloced(buffer.release(), npy_type_of<T>(), nd, dims));
}

// ---- value converters -----------------------------------------------------------------

std::string to_string(PyObject* o, const char* name);
std::uint64_t to_u64(PyObject* o, const char* name);
std::uint32_t to_u32(PyObject* o, const char* name);
std::uint8_t to_u8(PyObject* o, const char* name);
std::int32_t to_i32(PyObject* o, const char* name);
std::int64_t to_i64(PyObject* o, const char* name);
double to_f64(PyObject* o, const char* name);
float to_f32(PyObject* o, const char* name);
bool to_bool(PyObject* o, const char* name);
// list, tuple or any other sequence except str; items borrowed through the returned refs.
std::vector<Ref> to_sequence(PyObject* o, const char* name);
std::vector<std::string> to_string_list(PyObject* o, const char* name);

Ref from_string(std::string_view s);

// A file path: a str, or an os.PathLike (pathlib.Path) through its __fspath__ (a bytes path
// is taken as the bytes it holds). TypeError names the argument otherwise.
std::string to_path(PyObject* o, const char* name);
// A sequence of paths (list or tuple, not a str).
std::vector<std::string> to_path_list(PyObject* o, const char* name);

// ---- argument parsing -----------------------------------------------------------------

class Args {
 public:
  Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  Args(const Signature& sig, PyObject* args_tuple, PyObject* kwargs);

  // The raw object of a parameter, or nullptr when absent.
  PyObject* raw(const char* name) const;
  bool has(const char* name) const { return raw(name) != nullptr; }

  std::string str(const char* n) const { return to_string(need(n), n); }
  std::string path(const char* n) const { return to_path(need(n), n); }
  std::vector<std::string> paths(const char* n) const { return to_path_list(need(n), n); }
  std::uint64_t u64(const char* n) const { return to_u64(need(n), n); }
  std::uint32_t u32(const char* n) const { return to_u32(need(n), n); }
  std::int32_t i32(const char* n) const { return to_i32(need(n), n); }
  std::int64_t i64(const char* n) const { return to_i64(need(n), n); }
  double f64(const char* n) const { return to_f64(need(n), n); }
  float f32(const char* n) const { return to_f32(need(n), n); }
  bool boolean(const char* n) const { return to_bool(need(n), n); }
  std::vector<std::string> strings(const char* n) const { return to_string_list(need(n), n); }
  std::vector<Ref> sequence(const char* n) const { return to_sequence(need(n), n); }
  template <class T, int N>
  Array<T, N> array(const char* n) const {
    return to_array<T, N>(need(n), n);
  }
  template <class T>
  PyArrayObject* any_dim_array(const char* n) const {
    return to_any_dim_array<T>(need(n), n);
  }

  // Optional forms: std::nullopt when absent.
  template <class F>
  auto opt(const char* n, F convert) const -> std::optional<decltype(convert(std::declval<PyObject*>(), n))> {
    PyObject* o = raw(n);
    if (!o) return std::nullopt;
    return convert(o, n);
  }
  std::optional<std::string> opt_str(const char* n) const { return opt(n, to_string); }
  std::optional<std::uint64_t> opt_u64(const char* n) const { return opt(n, to_u64); }
  std::optional<double> opt_f64(const char* n) const { return opt(n, to_f64); }
  std::optional<float> opt_f32(const char* n) const { return opt(n, to_f32); }
  std::optional<bool> opt_bool(const char* n) const { return opt(n, to_bool); }
  std::optional<std::vector<std::string>> opt_strings(const char* n) const { return opt(n, to_string_list); }
  template <class T, int N>
  std::optional<Array<T, N>> opt_array(const char* n) const {
    PyObject* o = raw(n);
    if (!o) return std::nullopt;
    return to_array<T, N>(o, n);
  }

  // With the C++ default when absent.
  std::string str(const char* n, std::string d) const { return has(n) ? str(n) : d; }
  std::uint64_t u64(const char* n, std::uint64_t d) const { return has(n) ? u64(n) : d; }
  std::uint32_t u32(const char* n, std::uint32_t d) const { return has(n) ? u32(n) : d; }
  std::int32_t i32(const char* n, std::int32_t d) const { return has(n) ? i32(n) : d; }
  std::int64_t i64(const char* n, std::int64_t d) const { return has(n) ? i64(n) : d; }
  double f64(const char* n, double d) const { return has(n) ? f64(n) : d; }
  float f32(const char* n, float d) const { return has(n) ? f32(n) : d; }
  bool boolean(const char* n, bool d) const { return has(n) ? boolean(n) : d; }

 private:
  PyObject* need(const char* name) const;
  void fill(PyObject* const* positional, Py_ssize_t nargs, PyObject* const* kwvalues, PyObject* kwnames_tuple,
            PyObject* kwdict);
  const Signature* sig_;
  std::vector<PyObject*> slots_;  // borrowed; nullptr = absent
};

// ---- entry wrapper --------------------------------------------------------------------

// Runs body, converting every C++ exception into the matching Python exception.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const BoundaryError& e) {
    raise(e);
  } catch (const PythonErrorSet&) {
    if (!PyErr_Occurred()) raise_abort("internal error: a Python error was reported but none is set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_abort(e.what());
  } catch (...) {
    raise_abort("unknown internal error");
  }
  return nullptr;
}

using Body = PyObject* (*)(Args&);
PyObject* call_function(const Signature& sig, Body body, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept;

// Registry of built module functions; registration order is fixed elsewhere.
// A fast-call entry with keywords (spelled out: the C API's own name for it differs by version).
using FastKeywordsFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct FunctionDef {
  const char* name;
  FastKeywordsFn entry;
  const char* doc;
};
const std::vector<FunctionDef>& registered_functions();
struct FunctionRegistrar {
  FunctionRegistrar(const char* name, FastKeywordsFn entry, const char* doc);
};

// Defines a module function documented by doc::NAME, whose text signature lists its parameters.
#define VESKAR_FUNCTION(NAME)                                                                                  \
  static PyObject* NAME##_body(::veskar::py::Args& args);                                                      \
  static PyObject* NAME##_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {                   \
    static const ::veskar::py::Signature sig = ::veskar::py::parse_signature(::veskar::py::doc::NAME);         \
    return ::veskar::py::call_function(sig, NAME##_body, a, n, kw);                                            \
  }                                                                                                            \
  static const ::veskar::py::FunctionRegistrar NAME##_registrar{#NAME, NAME##_entry, ::veskar::py::doc::NAME}; \
  static PyObject* NAME##_body([[maybe_unused]] ::veskar::py::Args& args)

// ---- lock release, interruption, progress --------------------------------------------

// Releases the interpreter lock around work; takes it back on return or exception. Nested
// inside a released section it only runs work.
void run_without_python_lock(const std::function<void()>& work);
// Inside a released section: takes the lock, runs the interpreter's signal check, releases
// it again. Returns true when the check raised (the Python exception stays set). Call it on
// the thread that released the lock, never inside a pool task (that is an InternalAbort).
bool check_interrupt();
// Inside a released section: calls callback(args) with the lock held. Throws PythonErrorSet
// if the callback raised. Same thread rule as check_interrupt.
void report_progress(PyObject* callback, const std::function<Ref()>& make_args);

}  // namespace veskar::py
