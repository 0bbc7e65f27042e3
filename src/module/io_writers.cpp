// Stream-writer bindings: PlinkStreamWriter, VcfStreamWriter, HmpStreamWriter.
#include "io/gfreader/stream_writers.hpp"
#include "module/classes.hpp"
#include "module/io_readers.hpp"
#include "module/io_siteinfo.hpp"

namespace veskar::py {

namespace {

constexpr const char* kChunkDoc =
    "write_chunk(geno_chunk, sites)\n\n"
    "geno_chunk: int8 NumPy array of shape (m_chunk, n_samples), SNP-major, -9 for missing.\n"
    "sites: list of SiteInfo of length m_chunk.";

// The chunk and its sites, converted in signature order.
struct ChunkArgs {
  Array<const std::int8_t, 2> geno;
  std::vector<gfcore::SiteInfo> sites;
};

ChunkArgs chunk_args(Args& a) {
  ChunkArgs c;
  c.geno = a.array<const std::int8_t, 2>("geno_chunk");
  for (const Ref& item : a.sequence("sites")) c.sites.push_back(extract_site_info(item.get()));
  return c;
}

template <class W>
PyObject* writer_write_chunk(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature("write_chunk(geno_chunk, sites)");
  return call_method<W>(self, sig, Borrow::Exclusive, a, n, kw, [](W& w, Args& args) -> PyObject* {
    const ChunkArgs c = chunk_args(args);
    w.write_chunk(strided_view(c.geno), c.sites);
    Py_RETURN_NONE;
  });
}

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

template <class W>
PyObject* writer_n_samples(PyObject* self, void*) {
  return call_getter<W>(self, [](const W& w) { return own(PyLong_FromUnsignedLongLong(w.n_samples())); });
}
template <class W>
PyObject* writer_written_snps(PyObject* self, void*) {
  return call_getter<W>(self, [](const W& w) { return own(PyLong_FromUnsignedLongLong(w.written_snps())); });
}

template <class W>
struct WriterClass {
  std::string docs[3];
  PyMethodDef methods[4];
  PyGetSetDef getset[3] = {
      {"n_samples", writer_n_samples<W>, nullptr, nullptr, nullptr},
      {"written_snps", writer_written_snps<W>, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  ClassDef def;
  ClassRegistrar registrar;
  WriterClass(const char* name, const char* doc, newfunc make, const char* write_doc, const char* flush_doc,
              const char* close_doc)
      : docs{std::string("write_chunk($self, geno_chunk, sites)\n--\n\n") + write_doc,
             std::string("flush($self)\n--\n\n") + flush_doc, std::string("close($self)\n--\n\n") + close_doc},
        methods{{"write_chunk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_write_chunk<W>)),
                 METH_FASTCALL | METH_KEYWORDS, docs[0].c_str()},
                {"flush", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_flush<W>)),
                 METH_FASTCALL | METH_KEYWORDS, docs[1].c_str()},
                {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_close<W>)),
                 METH_FASTCALL | METH_KEYWORDS, docs[2].c_str()},
                {nullptr, nullptr, 0, nullptr}},
        def{name, doc, methods, getset, make, instance_dealloc<W>, sizeof(Instance<W>)},
        registrar(def) {}
};

#define VESKAR_PLINK_WRITER_SIG "PlinkStreamWriter(prefix, sample_ids, phenotype)"

PyObject* plink_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig = parse_signature(VESKAR_PLINK_WRITER_SIG);
  return construct<gfreader::PlinkStreamWriter>(type, sig, args, kwargs, [](Args& a) {
    const std::string prefix = a.str("prefix");
    const auto ids = a.strings("sample_ids");
    std::optional<std::vector<double>> phenotype;
    PyObject* ph = a.raw("phenotype");
    if (ph && ph != Py_None) {
      phenotype.emplace();
      for (const Ref& v : to_sequence(ph, "phenotype")) phenotype->push_back(to_f64(v.get(), "phenotype"));
    }
    return gfreader::PlinkStreamWriter(prefix, ids, phenotype);
  });
}

template <class W>
PyObject* text_writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig = parse_signature(class_def<W>().doc);
  return construct<W>(type, sig, args, kwargs, [](Args& a) {
    const std::string path = a.str("path");
    return W(path, a.strings("sample_ids"));
  });
}

}  // namespace

template <>
ClassDef& class_def<gfreader::PlinkStreamWriter>();
template <>
ClassDef& class_def<gfreader::VcfStreamWriter>();
template <>
ClassDef& class_def<gfreader::HmpStreamWriter>();

namespace {

WriterClass<gfreader::PlinkStreamWriter> g_plink_class{
    "PlinkStreamWriter",
    VESKAR_PLINK_WRITER_SIG "\n--\n\n",
    plink_new,
    kChunkDoc,
    "Flush buffered bytes to disk.",
    "Flush buffered bytes to disk. The files stay open until the writer is destroyed, which closes them."};
WriterClass<gfreader::VcfStreamWriter> g_vcf_class{
    "VcfStreamWriter",
    "VcfStreamWriter(path, sample_ids)\n--\n\n",
    text_writer_new<gfreader::VcfStreamWriter>,
    kChunkDoc,
    "Flush buffered bytes.\nFor gzip output, this flushes encoder buffers but does not finalize gzip trailer.",
    "Close writer. For gzip output, this finalizes the gzip stream (writes trailer)."};
WriterClass<gfreader::HmpStreamWriter> g_hmp_class{"HmpStreamWriter",
                                                   "HmpStreamWriter(path, sample_ids)\n--\n\n",
                                                   text_writer_new<gfreader::HmpStreamWriter>,
                                                   "",
                                                   "",
                                                   ""};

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
