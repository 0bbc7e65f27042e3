// Python classes of the module: instances hold a C++ value and an atomic borrow flag
// (0 free, n > 0 shared borrows, -1 one exclusive borrow). Getters and reading methods take
// a shared borrow, changing methods an exclusive one; the borrow ends with the call.
// Classes cannot be subclassed and have no __dict__.
#pragma once

#include "module/binding.hpp"

namespace veskar::py {

struct ClassDef {
  const char* name;      // Python name, e.g. "SiteInfo"
  const char* doc;       // text signature doc, or nullptr
  PyMethodDef* methods;  // may be nullptr
  PyGetSetDef* getset;   // may be nullptr
  newfunc tp_new;        // nullptr: instances only made by the module
  destructor dealloc;
  Py_ssize_t basicsize;
  PyTypeObject* type = nullptr;  // built on first use, kept for the life of the process
  reprfunc repr = nullptr;       // optional slots
  richcmpfunc richcompare = nullptr;
  hashfunc hash = nullptr;
};

// Builds the type object on first use; throws PythonErrorSet on failure.
PyTypeObject* class_type(ClassDef& def);
// Every class definition with a binding, by name (registration order is fixed elsewhere).
const std::vector<ClassDef*>& registered_classes();
struct ClassRegistrar {
  explicit ClassRegistrar(ClassDef& def);
};

template <class T>
struct Instance {
  PyObject_HEAD std::atomic<std::int64_t> borrow;
  T* value;
};

// Specialised by each class's bindings file.
template <class T>
ClassDef& class_def();

template <class T>
void instance_dealloc(PyObject* self) {
  auto* inst = reinterpret_cast<Instance<T>*>(self);
  delete inst->value;
  inst->value = nullptr;
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Wraps a value into a new instance of its class.
template <class T>
Ref wrap(T&& value) {
  PyTypeObject* tp = class_type(class_def<std::remove_cvref_t<T>>());
  auto* value_ptr = new std::remove_cvref_t<T>(std::forward<T>(value));
  PyObject* obj = tp->tp_alloc(tp, 0);
  if (!obj) {
    delete value_ptr;
    throw PythonErrorSet{};
  }
  auto* inst = reinterpret_cast<Instance<std::remove_cvref_t<T>>*>(obj);
  new (&inst->borrow) std::atomic<std::int64_t>(0);
  inst->value = value_ptr;
  return Ref(obj);
}

class SharedBorrow {
 public:
  explicit SharedBorrow(std::atomic<std::int64_t>& flag) : flag_(flag) {
    std::int64_t v = flag_.load(std::memory_order_acquire);
    do {
      if (v < 0) runtime_error("Already mutably borrowed");
    } while (!flag_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel));
  }
  ~SharedBorrow() { flag_.fetch_sub(1, std::memory_order_acq_rel); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  std::atomic<std::int64_t>& flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(std::atomic<std::int64_t>& flag) : flag_(flag) {
    std::int64_t expected = 0;
    if (!flag_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) runtime_error("Already borrowed");
  }
  ~ExclusiveBorrow() { flag_.store(0, std::memory_order_release); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  std::atomic<std::int64_t>& flag_;
};

// The instance behind o, which must be exactly of T's class; otherwise TypeError
// "'{}' object cannot be cast as '{}'".
template <class T>
Instance<T>* instance_of(PyObject* o) {
  ClassDef& def = class_def<T>();
  if (!def.type || !Py_IS_TYPE(o, def.type))
    type_error("'" + type_name(o) + "' object cannot be cast as '" + def.name + "'");
  return reinterpret_cast<Instance<T>*>(o);
}

// Only a reader can lose its value, by its close(); every later use is refused.
template <class T>
T& open_value(Instance<T>* inst) {
  if (!inst->value) value_error("reader is closed");
  return *inst->value;
}

// A copy of the value behind o, taken under a shared borrow.
template <class T>
T extract(PyObject* o) {
  auto* inst = instance_of<T>(o);
  SharedBorrow b(inst->borrow);
  return *inst->value;
}

enum class Borrow { Shared, Exclusive };

// A method call: arguments converted first, then the instance reached and borrowed.
template <class T, class F>
PyObject* call_method(PyObject* self, const Signature& sig, Borrow kind, PyObject* const* a, Py_ssize_t n, PyObject* kw,
                      F&& f) noexcept {
  return guarded([&]() -> PyObject* {
    Args args(sig, a, n, kw);
    auto* inst = instance_of<T>(self);
    if (kind == Borrow::Exclusive) {
      ExclusiveBorrow b(inst->borrow);
      return f(open_value(inst), args);
    }
    SharedBorrow b(inst->borrow);
    return f(open_value(inst), args);
  });
}

// A getter under a shared borrow.
template <class T, class F>
PyObject* call_getter(PyObject* self, F&& f) noexcept {
  return guarded([&]() -> PyObject* {
    auto* inst = instance_of<T>(self);
    SharedBorrow b(inst->borrow);
    return f(static_cast<const T&>(open_value(inst))).release();
  });
}

// A constructor (tp_new): arguments converted in signature order, then the value built.
// A failure creates no instance.
template <class T, class F>
PyObject* construct(PyTypeObject* type, const Signature& sig, PyObject* args_tuple, PyObject* kwargs,
                    F&& make) noexcept {
  return guarded([&]() -> PyObject* {
    Args args(sig, args_tuple, kwargs);
    T value = make(args);
    auto* value_ptr = new T(std::move(value));
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) {
      delete value_ptr;
      throw PythonErrorSet{};
    }
    auto* inst = reinterpret_cast<Instance<T>*>(obj);
    new (&inst->borrow) std::atomic<std::int64_t>(0);
    inst->value = value_ptr;
    return obj;
  });
}

}  // namespace veskar::py
