// SiteInfo: an immutable marker description, equal and hashed by value (as a frozen dataclass),
// pickled through its constructor; no __dict__.
#include "module/io_siteinfo.hpp"

#include "module/classes.hpp"

namespace veskar::py {

namespace {

// The arguments convert in the order chrom, pos, ref_allele, alt_allele, the order site_fields
// packs, so the tuple __reduce__ returns rebuilds an equal object through this constructor.
PyObject* site_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig = parse_signature(doc::SiteInfo);
  return construct<gfcore::SiteInfo>(type, sig, args, kwargs, [](Args& a) {
    gfcore::SiteInfo s;
    s.chrom = a.str("chrom");
    s.pos = a.i32("pos");
    s.ref_allele = a.str("ref_allele");
    s.alt_allele = a.str("alt_allele");
    return s;
  });
}

// Each getter builds a new Python object from the record on every access; none is cached.
PyObject* get_chrom(PyObject* self, void*) {
  return call_getter<gfcore::SiteInfo>(self, [](const gfcore::SiteInfo& s) { return from_string(s.chrom); });
}
PyObject* get_pos(PyObject* self, void*) {
  return call_getter<gfcore::SiteInfo>(self, [](const gfcore::SiteInfo& s) { return own(PyLong_FromLong(s.pos)); });
}
PyObject* get_ref(PyObject* self, void*) {
  return call_getter<gfcore::SiteInfo>(self, [](const gfcore::SiteInfo& s) { return from_string(s.ref_allele); });
}
PyObject* get_alt(PyObject* self, void*) {
  return call_getter<gfcore::SiteInfo>(self, [](const gfcore::SiteInfo& s) { return from_string(s.alt_allele); });
}

// The four fields as a tuple, in constructor order.
Ref site_fields(const gfcore::SiteInfo& s) {
  Ref chrom = from_string(s.chrom), ref = from_string(s.ref_allele), alt = from_string(s.alt_allele);
  Ref pos = own(PyLong_FromLong(s.pos));
  return own(PyTuple_Pack(4, chrom.get(), pos.get(), ref.get(), alt.get()));
}

// Works on a copy taken by extract; %R quotes the strings, so chrom '1', pos 12345, A and G give
// SiteInfo(chrom='1', pos=12345, ref_allele='A', alt_allele='G').
PyObject* site_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const gfcore::SiteInfo s = extract<gfcore::SiteInfo>(self);
    Ref chrom = from_string(s.chrom), ref = from_string(s.ref_allele), alt = from_string(s.alt_allele);
    return check(PyUnicode_FromFormat("SiteInfo(chrom=%R, pos=%d, ref_allele=%R, alt_allele=%R)", chrom.get(), s.pos,
                                      ref.get(), alt.get()));
  });
}

PyObject* site_richcompare(PyObject* self, PyObject* other, int op) {
  // Only == and != against an object of exactly this type are handled; ordering, other types and
  // subclasses get NotImplemented, so == falls back to identity there.
  if ((op != Py_EQ && op != Py_NE) || !Py_IS_TYPE(other, Py_TYPE(self))) Py_RETURN_NOTIMPLEMENTED;
  return guarded([&]() -> PyObject* {
    const gfcore::SiteInfo a = extract<gfcore::SiteInfo>(self), b = extract<gfcore::SiteInfo>(other);
    // The int comparison comes first, so differing positions skip the string comparisons.
    const bool same =
        a.pos == b.pos && a.chrom == b.chrom && a.ref_allele == b.ref_allele && a.alt_allele == b.alt_allele;
    // For Py_EQ a match gives True; for Py_NE the same match gives False, and a mismatch gives
    // True.
    return Py_NewRef(same == (op == Py_EQ) ? Py_True : Py_False);
  });
}

Py_hash_t site_hash(PyObject* self) {
  // Hashes the same four fields that equality compares, so equal objects hash equally; a failed
  // conversion returns -1 with the exception set.
  PyObject* fields = guarded([&]() -> PyObject* { return site_fields(extract<gfcore::SiteInfo>(self)).release(); });
  if (!fields) return -1;
  const Py_hash_t h = PyObject_Hash(fields);
  Py_DECREF(fields);
  return h;
}

PyObject* site_reduce(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature(doc::SiteInfo_reduce);
  return call_method<gfcore::SiteInfo>(self, sig, Borrow::Shared, a, n, kw,
                                       [self](const gfcore::SiteInfo& s, Args&) -> PyObject* {
                                         Ref fields = site_fields(s);
                                         // Pickle rebuilds by calling the type with the four
                                         // fields, going back through site_new.
                                         return check(Py_BuildValue("(OO)", Py_TYPE(self), fields.get()));
                                       });
}

PyMethodDef g_site_methods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(site_reduce)),
     METH_FASTCALL | METH_KEYWORDS, doc::SiteInfo_reduce},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_site_getset[] = {
    {"chrom", get_chrom, nullptr, doc::SiteInfo_chrom, nullptr},
    {"pos", get_pos, nullptr, doc::SiteInfo_pos, nullptr},
    {"ref_allele", get_ref, nullptr, doc::SiteInfo_ref_allele, nullptr},
    {"alt_allele", get_alt, nullptr, doc::SiteInfo_alt_allele, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ClassDef g_site_def{"SiteInfo",
                    doc::SiteInfo,
                    g_site_methods,
                    g_site_getset,
                    site_new,
                    instance_dealloc<gfcore::SiteInfo>,
                    sizeof(Instance<gfcore::SiteInfo>),
                    nullptr,
                    site_repr,
                    site_richcompare,
                    site_hash};
// Registers the class with the module at start-up, as the chunk-reader classes do.
const ClassRegistrar g_site_registrar{g_site_def};

}  // namespace

template <>
ClassDef& class_def<gfcore::SiteInfo>() {
  return g_site_def;
}

gfcore::SiteInfo extract_site_info(PyObject* o) {
  class_type(g_site_def);
  return extract<gfcore::SiteInfo>(o);
}

Ref new_site_info(gfcore::SiteInfo record) { return wrap(std::move(record)); }

}  // namespace veskar::py
