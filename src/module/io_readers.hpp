// Conversions shared by the chunk-reader bindings: selection arguments in, chunks out.
#pragma once

#include "io/gfreader/genotype_chunk.hpp"
#include "io/gfreader/reader_options.hpp"
#include "module/binding.hpp"
#include "module/classes.hpp"

namespace veskar::py {

// A sequence of unsigned 64-bit integers (list or tuple; not str).
std::vector<std::uint64_t> to_u64_list(PyObject* o, const char* name);
// snp_range: a tuple (start, end) of unsigned integers.
std::pair<std::uint64_t, std::uint64_t> to_snp_range(PyObject* o, const char* name);
// bim_range: a tuple (chrom str, start i32, end i32).
gfreader::BimRange to_bim_range(PyObject* o, const char* name);
// snp_sites: a sequence of (chrom str, pos i32) tuples.
std::vector<gfreader::SiteKey> to_site_keys(PyObject* o, const char* name);
// snp_range, snp_indices, bim_range, snp_sites, converted in that order (as the signatures
// list them).
gfreader::MarkerSelectionArgs marker_selection_args(Args& a);

// (geno float32 (rows, n_samples), [SiteInfo, ...]); the buffer is handed over, not copied.
Ref chunk_to_python(gfreader::GenotypeChunk&& chunk);
// A new list of str.
Ref string_list(const std::vector<std::string>& items);

// The members the chunk-reader classes share. R has next_chunk(chunk_size) giving an optional
// GenotypeChunk and sample_ids(); a reader over indexed markers also n_samples() and n_snps().
template <class R>
PyObject* reader_next_chunk(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature("next_chunk(chunk_size)");
  return call_method<R>(self, sig, Borrow::Exclusive, a, n, kw, [](R& r, Args& args) -> PyObject* {
    auto chunk = r.next_chunk(args.u64("chunk_size"));
    if (!chunk) Py_RETURN_NONE;
    return chunk_to_python(std::move(*chunk)).release();
  });
}
template <class R>
PyObject* reader_sample_ids(PyObject* self, void*) {
  return call_getter<R>(self, [](const R& r) { return string_list(r.sample_ids()); });
}
template <class R>
PyObject* reader_n_samples(PyObject* self, void*) {
  return call_getter<R>(self, [](const R& r) { return own(PyLong_FromSize_t(r.n_samples())); });
}
template <class R>
PyObject* reader_n_snps(PyObject* self, void*) {
  return call_getter<R>(self, [](const R& r) { return own(PyLong_FromUnsignedLongLong(r.n_snps())); });
}

// One chunk-reader class, registered for the module at start-up: next_chunk, and the getters
// n_samples, n_snps and sample_ids (kWithCounts) or sample_ids alone.
template <class R, bool kWithCounts>
struct ChunkReaderClass {
  PyMethodDef methods[2] = {
      {"next_chunk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_next_chunk<R>)),
       METH_FASTCALL | METH_KEYWORDS, "next_chunk($self, chunk_size)\n--\n\n"},
      {nullptr, nullptr, 0, nullptr},
  };
  PyGetSetDef getset[4] = {};
  ClassDef def;
  ClassRegistrar registrar;
  ChunkReaderClass(const char* name, const char* doc, newfunc tp_new)
      : def{name, doc, methods, getset, tp_new, instance_dealloc<R>, sizeof(Instance<R>)}, registrar(def) {
    int k = 0;
    if constexpr (kWithCounts) {
      getset[k++] = {"n_samples", reader_n_samples<R>, nullptr, nullptr, nullptr};
      getset[k++] = {"n_snps", reader_n_snps<R>, nullptr, nullptr, nullptr};
    }
    getset[k] = {"sample_ids", reader_sample_ids<R>, nullptr, nullptr, nullptr};
  }
};

}  // namespace veskar::py
