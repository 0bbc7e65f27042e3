#include "module/classes.hpp"

namespace veskar::py {

namespace {
std::vector<ClassDef*>& class_registry() {
  static std::vector<ClassDef*> r;
  return r;
}
}  // namespace

const std::vector<ClassDef*>& registered_classes() { return class_registry(); }

ClassRegistrar::ClassRegistrar(ClassDef& def) { class_registry().push_back(&def); }

PyTypeObject* class_type(ClassDef& def) {
  if (def.type) return def.type;
  std::vector<PyType_Slot> slots;
  if (def.doc) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  if (def.methods) slots.push_back({Py_tp_methods, def.methods});
  if (def.getset) slots.push_back({Py_tp_getset, def.getset});
  if (def.tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.tp_new)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)});
  slots.push_back({0, nullptr});
  static_assert(sizeof(PyObject) <= 64);
  std::string qualified = std::string("veskar.") + def.name;
  // The spec's name must outlive the type: keep it with the definition for the process.
  auto* name = new std::string(std::move(qualified));
  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (!def.tp_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{name->c_str(), static_cast<int>(def.basicsize), 0, flags, slots.data()};
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    runtime_error(std::string("failed to create the type object of class ") + def.name);
  }
  def.type = reinterpret_cast<PyTypeObject*>(t);
  return def.type;
}

}  // namespace veskar::py
