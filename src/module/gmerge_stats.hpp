// Result classes of merging and conversion: read-only attributes, one per field of a C++
// record, and as_dict() with the fields in table order. No constructor (so no text
// signature); the class, each attribute and as_dict carry their documentation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/classes.hpp"

namespace veskar::py {

inline Ref stat_value(std::uint64_t v) { return own(PyLong_FromUnsignedLongLong(v)); }
inline Ref stat_value(const std::string& v) { return from_string(v); }
inline Ref stat_value(const std::vector<std::uint64_t>& v) {
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), stat_value(v[i]).release());
  return list;
}

template <class T>
struct StatField {
  const char* name;
  Ref (*get)(const T&);
  const char* doc;
};

// A field as a table row: VESKAR_STAT(Record, member, documentation).
#define VESKAR_STAT(T, M, DOC)                                        \
  ::veskar::py::StatField<T> {                                        \
#M, [](const T& r) { return ::veskar::py::stat_value(r.M); }, DOC \
  }

// One statistics class: construct once at namespace scope in the bindings file, and
// specialise class_def<T>() to return its def.
template <class T>
class StatsClass {
 public:
  StatsClass(const char* name, const char* doc, const char* as_dict_doc, std::vector<StatField<T>> fields)
      : fields_(std::move(fields)),
        def_{name, doc, methods_, nullptr, nullptr, instance_dealloc<T>, sizeof(Instance<T>)} {
    instance_ = this;
    methods_[0].ml_doc = as_dict_doc;
    for (std::size_t i = 0; i < fields_.size(); ++i)
      getset_.push_back({fields_[i].name, getter, nullptr, fields_[i].doc, reinterpret_cast<void*>(i)});
    getset_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    def_.getset = getset_.data();
    def_.repr = repr;
    registrar_.emplace(def_);
  }
  ClassDef& def() { return def_; }

 private:
  static PyObject* getter(PyObject* self, void* closure) {
    const auto i = reinterpret_cast<std::size_t>(closure);
    return call_getter<T>(self, [i](const T& r) { return instance_->fields_[i].get(r); });
  }
  // Name(field=value, ...) in table order.
  static PyObject* repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
      auto* inst = instance_of<T>(self);
      SharedBorrow b(inst->borrow);
      std::string text = std::string(instance_->def_.name) + "(";
      for (std::size_t i = 0; i < instance_->fields_.size(); ++i) {
        const auto& f = instance_->fields_[i];
        Ref value = own(PyObject_Repr(f.get(*inst->value).get()));
        text += (i ? ", " : "") + std::string(f.name) + "=" + to_string(value.get(), f.name);
      }
      return from_string(text + ")").release();
    });
  }
  static PyObject* as_dict(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    static const Signature sig = parse_signature("as_dict()");
    return call_method<T>(self, sig, Borrow::Shared, a, n, kw, [](T& r, Args&) -> PyObject* {
      Ref d = own(PyDict_New());
      for (const auto& f : instance_->fields_)
        if (PyDict_SetItemString(d.get(), f.name, f.get(r).get()) < 0) throw PythonErrorSet{};
      return d.release();
    });
  }

  static inline StatsClass* instance_ = nullptr;
  std::vector<StatField<T>> fields_;
  std::vector<PyGetSetDef> getset_;
  PyMethodDef methods_[2] = {{"as_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(as_dict)),
                              METH_FASTCALL | METH_KEYWORDS, nullptr},
                             {nullptr, nullptr, 0, nullptr}};
  ClassDef def_;
  std::optional<ClassRegistrar> registrar_;
};

}  // namespace veskar::py
