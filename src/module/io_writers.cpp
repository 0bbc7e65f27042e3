// Stream-writer bindings: PlinkStreamWriter, VcfStreamWriter, HmpStreamWriter.
#include "io/gfreader/stream_writers.hpp"
#include "module/classes.hpp"
#include "module/io_siteinfo.hpp"

namespace veskar::py {

namespace {

// The chunk and its sites, converted in signature order.
struct ChunkArgs {
  // The genotype chunk as a read-only 2-D int8 array.
  Array<const std::int8_t, 2> geno;
  std::vector<gfcore::SiteInfo> sites;
};

// Converts geno_chunk before any site. A bad array is therefore raised before a bad site, and
// sites keeps the order of the input sequence.
ChunkArgs chunk_args(Args& a) {
  ChunkArgs c;
  c.geno = a.array<const std::int8_t, 2>("geno_chunk");
  for (const Ref& item : a.sequence("sites")) c.sites.push_back(extract_site_info(item.get()));
  return c;
}

// The writer is borrowed exclusively because writing changes its state. The chunk goes to the
// writer as a strided view of the array, and the call returns None.
template <class W>
PyObject* writer_write_chunk(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // One static per writer type W, so the signature is parsed once for each instantiation.
  static const Signature sig = parse_signature("write_chunk(geno_chunk, sites)");
  return call_method<W>(self, sig, Borrow::Exclusive, a, n, kw, [](W& w, Args& args) -> PyObject* {
    const ChunkArgs c = chunk_args(args);
    w.write_chunk(strided_view(c.geno), c.sites);
    Py_RETURN_NONE;
  });
}

// Same pattern as write_chunk, but with no arguments: an exclusive borrow, one call on the writer,
// and None returned.
template <class W>
PyObject* writer_flush(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature("flush()");
  return call_method<W>(self, sig, Borrow::Exclusive, a, n, kw, [](W& w, Args&) -> PyObject* {
    w.flush();
    Py_RETURN_NONE;
  });
}

template <class W>
PyObject* writer_close(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature("close()");
  return call_method<W>(self, sig, Borrow::Exclusive, a, n, kw, [](W& w, Args&) -> PyObject* {
    w.close();
    Py_RETURN_NONE;
  });
}

// A writer is its own context: the block's end closes it, an exception in the block discards
// its output (a half-written file must not read as complete) and goes on.
template <class W>
PyObject* writer_enter(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature(doc::StreamWriter_enter);
  // Uses a shared borrow because it only reads closed(). It returns a new reference to self, so
  // `with W(...) as w` binds the writer itself.
  return call_method<W>(self, sig, Borrow::Shared, a, n, kw, [self](const W& w, Args&) {
    // A closed writer's output is finished: a block on it could only write nothing, or lose it.
    if (w.closed()) runtime_error("writer is closed");
    return Py_NewRef(self);
  });
}

template <class W>
PyObject* writer_exit(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature(doc::StreamWriter_exit);
  // Takes an exclusive borrow because both close and discard change the writer.
  return call_method<W>(self, sig, Borrow::Exclusive, a, n, kw, [](W& w, Args& args) -> PyObject* {
    // Python passes None as exc_type only when the block ended without an exception, so this
    // identity test picks the branch.
    if (args.raw("exc_type") == Py_None) {
      w.close();
    } else {
      w.discard();
    }
    // A false return tells the with statement not to suppress the exception.
    Py_RETURN_FALSE;
  });
}

template <class W>
PyObject* writer_n_samples(PyObject* self, void*) {
  // Both getters turn the writer's unsigned counts into Python ints.
  return call_getter<W>(self, [](const W& w) { return own(PyLong_FromUnsignedLongLong(w.n_samples())); });
}
template <class W>
PyObject* writer_written_snps(PyObject* self, void*) {
  return call_getter<W>(self, [](const W& w) { return own(PyLong_FromUnsignedLongLong(w.written_snps())); });
}

template <class W>
struct WriterClass {
  // Five methods plus the all-null sentinel that ends a PyMethodDef table.
  PyMethodDef methods[6];
  // The setters are null, so both properties are read-only; the last entry is the sentinel.
  PyGetSetDef getset[3] = {
      {"n_samples", writer_n_samples<W>, nullptr, doc::StreamWriter_n_samples, nullptr},
      {"written_snps", writer_written_snps<W>, nullptr, doc::StreamWriter_written_snps, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // Members are initialised in declaration order. methods and getset are therefore filled before
  // def stores pointers to them, and registrar gets a def that is already built. Reordering these
  // members would break that.
  ClassDef def;
  ClassRegistrar registrar;
  // The fastcall entries have a different signature from PyCFunction. Casting through void (*)()
  // stores them in the slot, and METH_FASTCALL | METH_KEYWORDS tells Python how to call them.
  WriterClass(const char* name, const char* doc, newfunc make, const char* write_doc, const char* flush_doc,
              const char* close_doc)
      : methods{{"write_chunk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_write_chunk<W>)),
                 METH_FASTCALL | METH_KEYWORDS, write_doc},
                {"flush", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_flush<W>)),
                 METH_FASTCALL | METH_KEYWORDS, flush_doc},
                {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_close<W>)),
                 METH_FASTCALL | METH_KEYWORDS, close_doc},
                {"__enter__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_enter<W>)),
                 METH_FASTCALL | METH_KEYWORDS, doc::StreamWriter_enter},
                {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_exit<W>)),
                 METH_FASTCALL | METH_KEYWORDS, doc::StreamWriter_exit},
                {nullptr, nullptr, 0, nullptr}},
        def{name, doc, methods, getset, make, instance_dealloc<W>, sizeof(Instance<W>)},
        registrar(def) {}
};

PyObject* plink_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig = parse_signature(doc::PlinkStreamWriter);
  return construct<gfreader::PlinkStreamWriter>(type, sig, args, kwargs, [](Args& a) {
    // Each argument is converted in its own statement, so the order is fixed: prefix, then
    // sample_ids, then phenotype. The first failing one is the one reported.
    const std::string prefix = a.path("prefix");
    const auto ids = a.strings("sample_ids");
    std::optional<std::vector<double>> phenotype;
    PyObject* ph = a.raw("phenotype");
    // An absent argument (null) and None both mean no phenotype. An empty sequence gives an
    // engaged but empty vector, which is different from no phenotype.
    if (ph && ph != Py_None) {
      phenotype.emplace();
      // Each item is converted with to_f64, and a non-number is refused under the name
      // "phenotype".
      for (const Ref& v : to_sequence(ph, "phenotype")) phenotype->push_back(to_f64(v.get(), "phenotype"));
    }
    return gfreader::PlinkStreamWriter(prefix, ids, phenotype);
  });
}

// Shared by the VCF and HMP writers. The signature comes from the class's own docstring through
// class_def<W>(), and each W parses it once.
template <class W>
PyObject* text_writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig = parse_signature(class_def<W>().doc);
  return construct<W>(type, sig, args, kwargs, [](Args& a) {
    // path is read in its own statement because C++ does not fix the order in which function
    // arguments are evaluated. This way a bad path is raised before a bad sample_ids.
    const std::string path = a.path("path");
    return W(path, a.strings("sample_ids"));
  });
}

}  // namespace

// Declared ahead of the WriterClass objects below for the same reason as the TxtChunkReader
// specialization.
template <>
ClassDef& class_def<gfreader::PlinkStreamWriter>();
template <>
ClassDef& class_def<gfreader::VcfStreamWriter>();
template <>
ClassDef& class_def<gfreader::HmpStreamWriter>();

namespace {

// PLINK has its own flush and close docs; VCF and HMP share the text-writer docs.
WriterClass<gfreader::PlinkStreamWriter> g_plink_class{
    "PlinkStreamWriter",          doc::PlinkStreamWriter,      plink_new, doc::PlinkStreamWriter_write_chunk,
    doc::PlinkStreamWriter_flush, doc::PlinkStreamWriter_close};
WriterClass<gfreader::VcfStreamWriter> g_vcf_class{"VcfStreamWriter",
                                                   doc::VcfStreamWriter,
                                                   text_writer_new<gfreader::VcfStreamWriter>,
                                                   doc::VcfStreamWriter_write_chunk,
                                                   doc::TextStreamWriter_flush,
                                                   doc::TextStreamWriter_close};
WriterClass<gfreader::HmpStreamWriter> g_hmp_class{"HmpStreamWriter",
                                                   doc::HmpStreamWriter,
                                                   text_writer_new<gfreader::HmpStreamWriter>,
                                                   doc::HmpStreamWriter_write_chunk,
                                                   doc::TextStreamWriter_flush,
                                                   doc::TextStreamWriter_close};

}  // namespace

template <>
ClassDef& class_def<gfreader::PlinkStreamWriter>() {
  return g_plink_class.def;
}
template <>
ClassDef& class_def<gfreader::VcfStreamWriter>() {
  return g_vcf_class.def;
}
template <>
ClassDef& class_def<gfreader::HmpStreamWriter>() {
  return g_hmp_class.def;
}

}  // namespace veskar::py
