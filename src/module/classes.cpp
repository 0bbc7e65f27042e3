/*
 * Builds interpreter type objects for the classes whose ClassDef registers itself through a
 * ClassRegistrar. class_type creates a type on first request from the definition's slots. It then
 * installs each method-table entry as a class attribute and marks the type immutable. Entries
 * whose flags are exactly METH_FASTCALL|METH_KEYWORDS become instances of a private veskar.method
 * descriptor type. Through an instance it binds like a built-in method, and through the class it
 * calls the function with the first argument as receiver. All other entries get the interpreter's
 * standard method descriptor.
 */
#include "module/classes.hpp"

#include <cstring>
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

namespace veskar::py {

namespace {
// A function-local static is initialised on first use. Registrars running in other translation
// units' static initialisation therefore never see an unconstructed vector.
std::vector<ClassDef*>& class_registry() {
  static std::vector<ClassDef*> r;
  return r;
}
}  // namespace

const std::vector<ClassDef*>& registered_classes() { return class_registry(); }

// Only the pointer is kept, so def must live as long as the registry is read.
ClassRegistrar::ClassRegistrar(ClassDef& def) { class_registry().push_back(&def); }

namespace {

// A method of one of the classes. Through an instance it binds exactly as the interpreter's
// own method descriptor does; called through the class, its first argument is the receiver,
// which the method reaches itself, so a foreign receiver gets the "cannot be cast" TypeError
// of every entry point rather than the interpreter's descriptor message.
struct Method {
  PyObject_HEAD PyMethodDef* def;
  PyTypeObject* owner;  // the class; lives for the process
  // The type publishes this field's offset as __vectorcalloffset__, so calls on the object go
  // straight to method_vectorcall.
  vectorcallfunc vectorcall;
};

// method_object compares for equality, so an entry with any extra flag, such as METH_CLASS, takes
// the standard descriptor path.
constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

PyObject* method_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  auto* m = reinterpret_cast<Method*>(self);
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  // Cls.meth() through the class with no receiver has n=0, so it fails here rather than indexing
  // args[0].
  if (n < 1) {
    PyErr_Format(PyExc_TypeError, "unbound method %s.%s() needs an argument", m->owner->tp_name, m->def->ml_name);
    return nullptr;
  }
  // Shifts the receiver out of the argument vector. Cls.meth(obj, 1, 2) becomes f(obj, {1, 2}, 2,
  // kwnames). The argument-offset flag in nargsf is dropped because args+1 has no free slot in
  // front.
  auto f = reinterpret_cast<FastKeywordsFn>(reinterpret_cast<void (*)()>(m->def->ml_meth));
  return f(args[0], args + 1, n - 1, kwnames);
}

PyObject* method_get(PyObject* self, PyObject* obj, PyObject*) {
  // A null obj means access through the class, which yields the descriptor itself. Otherwise this
  // returns a bound built-in method with obj as self.
  if (!obj) return Py_NewRef(self);
  return PyCFunction_NewEx(reinterpret_cast<Method*>(self)->def, obj, nullptr);
}

// __doc__ and __text_signature__ as the interpreter derives them from the method's doc.
PyObject* method_doc_attr(PyObject* self, const char* attr) {
  // A throwaway unbound function over the same def lets the interpreter split ml_doc into the
  // docstring and the signature.
  PyObject* plain = PyCFunction_NewEx(reinterpret_cast<Method*>(self)->def, nullptr, nullptr);
  if (!plain) return nullptr;
  PyObject* r = PyObject_GetAttrString(plain, attr);
  Py_DECREF(plain);
  return r;
}
PyObject* method_doc(PyObject* self, void*) { return method_doc_attr(self, "__doc__"); }
PyObject* method_text_signature(PyObject* self, void*) { return method_doc_attr(self, "__text_signature__"); }
PyObject* method_name(PyObject* self, void*) {
  return PyUnicode_FromString(reinterpret_cast<Method*>(self)->def->ml_name);
}
PyObject* method_qualname(PyObject* self, void*) {
  auto* m = reinterpret_cast<Method*>(self);
  // Keeps only the last dotted part of tp_name, so "veskar.Foo" with method "bar" gives "Foo.bar".
  const char* dot = std::strrchr(m->owner->tp_name, '.');
  return PyUnicode_FromFormat("%s.%s", dot ? dot + 1 : m->owner->tp_name, m->def->ml_name);
}
PyObject* method_objclass(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<PyObject*>(reinterpret_cast<Method*>(self)->owner));
}

PyObject* method_repr(PyObject* self) {
  auto* m = reinterpret_cast<Method*>(self);
  return PyUnicode_FromFormat("<method '%s' of '%s' objects>", m->def->ml_name, m->owner->tp_name);
}

// Instances of a heap type hold a reference to their type. It is dropped only after the memory is
// freed, because tp_free is read from it.
void method_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyTypeObject* method_type() {
  // Created on first call and reused from then on. The static tables below must outlive the type.
  static PyTypeObject* type = nullptr;
  if (type) return type;
  static PyGetSetDef getset[] = {
      {"__doc__", method_doc, nullptr, nullptr, nullptr},
      {"__text_signature__", method_text_signature, nullptr, nullptr, nullptr},
      {"__name__", method_name, nullptr, nullptr, nullptr},
      {"__qualname__", method_qualname, nullptr, nullptr, nullptr},
      {"__objclass__", method_objclass, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // Under 3.12 and later, the Py_T_ names replace the structmember.h ones.
  static PyMemberDef members[] = {
#if PY_VERSION_HEX >= 0x030C0000
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Method, vectorcall), Py_READONLY, nullptr},
#else
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Method, vectorcall), READONLY, nullptr},
#endif
    {nullptr, 0, 0, 0, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_descr_get, reinterpret_cast<void*>(method_get)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_repr, reinterpret_cast<void*>(method_repr)},
      {Py_tp_getset, getset},
      {Py_tp_members, members},
      {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
      {0, nullptr},
  };
  // METHOD_DESCRIPTOR lets the interpreter call obj.meth(...) as the descriptor with obj prepended
  // and skip making a bound method. method_vectorcall then receives obj as args[0].
  static PyType_Spec spec{"veskar.method", sizeof(Method), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                              Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
                          slots};
  type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
  return type;
}

// The class attribute for one method-table entry.
Ref method_object(PyTypeObject* owner, PyMethodDef* def) {
  // Other flag combinations get the interpreter's own method descriptor.
  if (def->ml_flags != kFastKeywords) return own(PyDescr_NewMethod(owner, def));
  PyTypeObject* tp = method_type();
  auto* m = reinterpret_cast<Method*>(check(tp->tp_alloc(tp, 0)));
  m->def = def;
  m->owner = owner;
  m->vectorcall = method_vectorcall;
  // Ref takes over the new reference returned by tp_alloc.
  return Ref(reinterpret_cast<PyObject*>(m));
}

}  // namespace

PyTypeObject* class_type(ClassDef& def) {
  // def.type caches the result, so later calls return the same type.
  if (def.type) return def.type;
  std::vector<PyType_Slot> slots;
  if (def.doc) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  if (def.getset) slots.push_back({Py_tp_getset, def.getset});
  if (def.tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.tp_new)});
  // dealloc is the one slot that is always set.
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)});
  if (def.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(def.repr)});
  if (def.richcompare) slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(def.richcompare)});
  if (def.hash) slots.push_back({Py_tp_hash, reinterpret_cast<void*>(def.hash)});
  slots.push_back({0, nullptr});
  static_assert(sizeof(PyObject) <= 64);
  std::string qualified = std::string("veskar.") + def.name;
  // PyType_Spec's name must outlive the type: keep it with the definition for the process.
  auto* name = new std::string(std::move(qualified));
  // Immutable once its methods are in place.
  unsigned flags = Py_TPFLAGS_DEFAULT;
  // Without tp_new, the class cannot be instantiated from Python.
  if (!def.tp_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{name->c_str(), static_cast<int>(def.basicsize), 0, flags, slots.data()};
  PyObject* t = PyType_FromSpec(&spec);
  // The interpreter's pending exception is discarded and replaced by a runtime error naming the
  // class.
  if (!t) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    runtime_error(std::string("failed to create the type object of class ") + def.name);
  }
  auto* type = reinterpret_cast<PyTypeObject*>(t);
  try {
    // The table ends at the first entry with a null ml_name, and a null table installs no methods.
    for (PyMethodDef* m = def.methods; m && m->ml_name; ++m) {
      Ref attr = method_object(type, m);
      if (PyObject_SetAttrString(t, m->ml_name, attr.get()) < 0) throw PythonErrorSet{};
    }
  } catch (...) {
    Py_DECREF(t);
    throw;
  }
  // Setting the flag only now lets the SetAttr calls above succeed. PyType_Modified then makes the
  // interpreter drop lookups it cached for this type.
  type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  PyType_Modified(type);
  def.type = type;
  return def.type;
}

}  // namespace veskar::py
