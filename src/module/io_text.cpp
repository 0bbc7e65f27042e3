// VCF and HapMap bindings: VcfChunkReader, HmpChunkReader and the two line counters.
#include "io/gfcore/hapmap.hpp"
#include "io/gfcore/vcf.hpp"
#include "io/gfreader/stream_chunk_reader.hpp"
#include "module/classes.hpp"
#include "module/io_readers.hpp"

namespace veskar::py {

namespace {

// Converted in signature order: the first conversion failure is the one raised.
io::StreamReaderArgs stream_reader_args(Args& a) {
  io::StreamReaderArgs r;
  r.path = a.str("path");
  r.qc.maf_threshold = a.opt_f32("maf_threshold");
  r.qc.max_missing_rate = a.opt_f32("max_missing_rate");
  r.qc.fill_missing = a.opt_bool("fill_missing");
  r.sample_ids = a.opt_strings("sample_ids");
  r.sample_indices = a.opt("sample_indices", to_u64_list);
  r.qc.model = a.opt_str("model");
  r.qc.het_threshold = a.opt_f32("het_threshold");
  return r;
}

#define VESKAR_STREAM_READER_PARAMS                                                                             \
  "(path, maf_threshold=None, max_missing_rate=None, fill_missing=None, sample_ids=None, sample_indices=None, " \
  "model=None, het_threshold=None)"

}  // namespace

template <>
ClassDef& class_def<io::VcfChunkReader>();
template <>
ClassDef& class_def<io::HmpChunkReader>();

namespace {

template <class R>
PyObject* stream_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig = parse_signature(class_def<R>().doc);
  return construct<R>(type, sig, args, kwargs, [](Args& a) { return R(stream_reader_args(a)); });
}

template <class R>
PyObject* stream_next_chunk(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature("next_chunk(chunk_size)");
  return call_method<R>(self, sig, Borrow::Exclusive, a, n, kw, [](R& r, Args& args) -> PyObject* {
    auto chunk = r.next_chunk(args.u64("chunk_size"));
    if (!chunk) Py_RETURN_NONE;
    return chunk_to_python(std::move(*chunk)).release();
  });
}

template <class R>
PyObject* stream_sample_ids(PyObject* self, void*) {
  return call_getter<R>(self, [](const R& r) { return string_list(r.sample_ids()); });
}

template <class R>
struct StreamReaderClass {
  PyMethodDef methods[2] = {
      {"next_chunk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_next_chunk<R>)),
       METH_FASTCALL | METH_KEYWORDS, "next_chunk($self, chunk_size)\n--\n\n"},
      {nullptr, nullptr, 0, nullptr},
  };
  PyGetSetDef getset[2] = {
      {"sample_ids", stream_sample_ids<R>, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  ClassDef def;
  ClassRegistrar registrar;
  StreamReaderClass(const char* name, const char* doc)
      : def{name, doc, methods, getset, stream_reader_new<R>, instance_dealloc<R>, sizeof(Instance<R>)},
        registrar(def) {}
};

StreamReaderClass<io::VcfChunkReader> g_vcf_class{"VcfChunkReader",
                                                  "VcfChunkReader" VESKAR_STREAM_READER_PARAMS "\n--\n\n"};
StreamReaderClass<io::HmpChunkReader> g_hmp_class{"HmpChunkReader",
                                                  "HmpChunkReader" VESKAR_STREAM_READER_PARAMS "\n--\n\n"};

}  // namespace

template <>
ClassDef& class_def<io::VcfChunkReader>() {
  return g_vcf_class.def;
}
template <>
ClassDef& class_def<io::HmpChunkReader>() {
  return g_hmp_class.def;
}

VESKAR_FUNCTION(count_vcf_snps, "count_vcf_snps(path)", "") {
  return own(PyLong_FromUnsignedLongLong(io::count_vcf_snps(args.str("path")))).release();
}

VESKAR_FUNCTION(count_hmp_snps, "count_hmp_snps(path)", "") {
  return own(PyLong_FromUnsignedLongLong(io::count_hmp_snps(args.str("path")))).release();
}

}  // namespace veskar::py
