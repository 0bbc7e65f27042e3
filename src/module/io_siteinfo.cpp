// SiteInfo: an immutable marker description, equal and hashed by value (as a frozen dataclass),
// pickled through its constructor; no __dict__.
#include "module/io_siteinfo.hpp"

#include "module/classes.hpp"

namespace veskar::py {

namespace {

constexpr const char* kSiteInfoSig = "SiteInfo(chrom, pos, ref_allele, alt_allele)";

PyObject* site_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig = parse_signature(kSiteInfoSig);
  return construct<gfcore::SiteInfo>(type, sig, args, kwargs, [](Args& a) {
    gfcore::SiteInfo s;
    s.chrom = a.str("chrom");
    s.pos = a.i32("pos");
    s.ref_allele = a.str("ref_allele");
    s.alt_allele = a.str("alt_allele");
    return s;
  });
}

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

PyObject* site_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const gfcore::SiteInfo s = extract<gfcore::SiteInfo>(self);
    Ref chrom = from_string(s.chrom), ref = from_string(s.ref_allele), alt = from_string(s.alt_allele);
    return check(PyUnicode_FromFormat("SiteInfo(chrom=%R, pos=%d, ref_allele=%R, alt_allele=%R)", chrom.get(), s.pos,
                                      ref.get(), alt.get()));
  });
}

PyObject* site_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !Py_IS_TYPE(other, Py_TYPE(self))) Py_RETURN_NOTIMPLEMENTED;
  return guarded([&]() -> PyObject* {
    const gfcore::SiteInfo a = extract<gfcore::SiteInfo>(self), b = extract<gfcore::SiteInfo>(other);
    const bool same =
        a.pos == b.pos && a.chrom == b.chrom && a.ref_allele == b.ref_allele && a.alt_allele == b.alt_allele;
    return Py_NewRef(same == (op == Py_EQ) ? Py_True : Py_False);
  });
}

Py_hash_t site_hash(PyObject* self) {
  PyObject* fields = guarded([&]() -> PyObject* { return site_fields(extract<gfcore::SiteInfo>(self)).release(); });
  if (!fields) return -1;
  const Py_hash_t h = PyObject_Hash(fields);
  Py_DECREF(fields);
  return h;
}

PyObject* site_reduce(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature("__reduce__()");
  return call_method<gfcore::SiteInfo>(self, sig, Borrow::Shared, a, n, kw,
                                       [self](const gfcore::SiteInfo& s, Args&) -> PyObject* {
                                         Ref fields = site_fields(s);
                                         return check(Py_BuildValue("(OO)", Py_TYPE(self), fields.get()));
                                       });
}

PyMethodDef g_site_methods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(site_reduce)),
     METH_FASTCALL | METH_KEYWORDS,
     "__reduce__($self)\n--\n\n"
     "Return ``(SiteInfo, (chrom, pos, ref_allele, alt_allele))``, so that pickle and copy\n"
     "rebuild an equal SiteInfo through the constructor.\n"
     "\n"
     "Returns\n"
     "-------\n"
     "tuple\n"
     "    The class and the constructor's arguments."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_site_getset[] = {
    {"chrom", get_chrom, nullptr, "Chromosome name (str), as read or given.", nullptr},
    {"pos", get_pos, nullptr, "Position (int, signed 32-bit).", nullptr},
    {"ref_allele", get_ref, nullptr, "Reference allele (str).", nullptr},
    {"alt_allele", get_alt, nullptr, "Alternative allele (str): the one genotype values count.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ClassDef g_site_def{"SiteInfo",
                    "SiteInfo(chrom, pos, ref_allele, alt_allele)\n--\n\n"
                    "The site of one marker: chromosome, position and two alleles.\n"
                    "\n"
                    "The chunk readers return one SiteInfo per row of a chunk, the stream writers and\n"
                    "geno_chunk_to_alignment_u8_siteinfo take one per row, and it can be built directly.\n"
                    "Genotype values count copies of ``alt_allele``. A SiteInfo is immutable (its attributes\n"
                    "are read-only), has no ``__dict__`` and cannot be subclassed. Two SiteInfo are equal when\n"
                    "their four fields are, and equal ones hash alike, as a frozen dataclass; it pickles\n"
                    "(multiprocessing, Dask) and its repr shows the fields.\n"
                    "\n"
                    "Parameters\n"
                    "----------\n"
                    "chrom : str\n"
                    "    Chromosome name, kept exactly as given.\n"
                    "pos : int\n"
                    "    Position, a signed 32-bit integer.\n"
                    "ref_allele : str\n"
                    "    Reference allele, any text (a multi-allelic list stays one string).\n"
                    "alt_allele : str\n"
                    "    Alternative allele, the one genotype values count.\n"
                    "\n"
                    "Raises\n"
                    "------\n"
                    "TypeError\n"
                    "    For a `chrom`, `ref_allele` or `alt_allele` that is not a str, or a `pos` that is\n"
                    "    not an int (1.5 included).\n"
                    "OverflowError\n"
                    "    For a `pos` outside -2147483648 to 2147483647.\n"
                    "\n"
                    "Examples\n"
                    "--------\n"
                    ">>> site = veskar.SiteInfo(\"1\", 752566, \"G\", \"A\")\n"
                    ">>> site.chrom, site.pos, site.ref_allele, site.alt_allele\n"
                    "('1', 752566, 'G', 'A')\n"
                    ">>> site == veskar.SiteInfo(\"1\", 752566, \"G\", \"A\")\n"
                    "True\n"
                    ">>> site\n"
                    "SiteInfo(chrom='1', pos=752566, ref_allele='G', alt_allele='A')\n",
                    g_site_methods,
                    g_site_getset,
                    site_new,
                    instance_dealloc<gfcore::SiteInfo>,
                    sizeof(Instance<gfcore::SiteInfo>),
                    nullptr,
                    site_repr,
                    site_richcompare,
                    site_hash};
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
