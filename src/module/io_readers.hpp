// Conversions shared by the chunk-reader bindings: selection arguments in, chunks out.
#pragma once

#include <memory>
#include <utility>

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

// Rows per chunk of a reader's iteration (`for geno, sites in reader`) until its chunk_size
// attribute is set.
constexpr std::uint64_t kIterChunkSize = 1000;

// A chunk reader's instance: the reader, and the chunk size of its iteration.
template <class R>
struct ReaderInstance {
  Instance<R> base;  // first: the instance is reached as an Instance<R> too
  std::uint64_t chunk_size;
  bool reuse_chunks;  // iteration fills `buffer` (readers that can fill one)
  PyObject* buffer;   // owned; nullptr until the first reused chunk
};

// The members the chunk-reader classes share. R has next_chunk(chunk_size) giving an optional
// GenotypeChunk and sample_ids(); a reader over indexed markers also n_samples() and n_snps().
// A reader that can write a chunk into the caller's buffer (next_chunk's `out`).
template <class R>
concept FillsBuffer = requires(R& r, float* into) {
  r.next_chunk(std::uint64_t{1}, into);
};

// `out` checked for chunk_size rows of n_samples columns: float32, C-contiguous, writeable.
float* chunk_target(PyObject* out, std::uint64_t chunk_size, std::size_t n_samples);
// (out[:rows], [SiteInfo, ...]) for a chunk written into out.
Ref filled_chunk_to_python(PyObject* out, gfreader::GenotypeChunk&& chunk);
// An uninitialised C-ordered float32 array (rows, cols): the buffer of a reused iteration.
Ref new_empty_chunk(std::uint64_t rows, std::size_t cols);

template <class R>
PyObject* reader_next_chunk(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig =
      parse_signature(FillsBuffer<R> ? doc::BedChunkReader_next_chunk : doc::ChunkReader_next_chunk);
  return call_method<R>(self, sig, Borrow::Exclusive, a, n, kw, [](R& r, Args& args) -> PyObject* {
    const std::uint64_t chunk_size = args.u64("chunk_size");
    if constexpr (FillsBuffer<R>) {
      if (PyObject* out = args.raw("out"); out && out != Py_None) {
        float* into = chunk_target(out, chunk_size, r.n_samples());
        auto chunk = r.next_chunk(chunk_size, into);
        if (!chunk) Py_RETURN_NONE;
        return filled_chunk_to_python(out, std::move(*chunk)).release();
      }
    }
    auto chunk = r.next_chunk(chunk_size);
    if (!chunk) Py_RETURN_NONE;
    return chunk_to_python(std::move(*chunk)).release();
  });
}
// Iteration: next_chunk(chunk_size) with the instance's chunk size, StopIteration for its None.
template <class R>
PyObject* reader_iter(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature(doc::ChunkReader_iter);
  return call_method<R>(self, sig, Borrow::Shared, a, n, kw, [self](const R&, Args&) { return Py_NewRef(self); });
}
template <class R>
PyObject* reader_next(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature(doc::ChunkReader_next);
  return call_method<R>(self, sig, Borrow::Exclusive, a, n, kw, [self](R& r, Args&) -> PyObject* {
    auto* inst = reinterpret_cast<ReaderInstance<R>*>(self);
    if constexpr (FillsBuffer<R>) {
      if (inst->reuse_chunks) {
        // One buffer for the whole iteration, a new one if chunk_size changed. No chunk holds
        // more rows than the reader visits markers.
        PyObject*& buf = inst->buffer;
        const std::uint64_t rows = std::min(inst->chunk_size, r.n_snps());
        if (!buf || PyArray_DIM(reinterpret_cast<PyArrayObject*>(buf), 0) != static_cast<npy_intp>(rows)) {
          Ref fresh = new_empty_chunk(rows, r.n_samples());
          Py_XSETREF(buf, fresh.release());
        }
        auto chunk =
            r.next_chunk(inst->chunk_size, static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(buf))));
        if (!chunk) {
          PyErr_SetNone(PyExc_StopIteration);
          throw PythonErrorSet{};
        }
        return filled_chunk_to_python(buf, std::move(*chunk)).release();
      }
    }
    auto chunk = r.next_chunk(inst->chunk_size);
    if (!chunk) {
      PyErr_SetNone(PyExc_StopIteration);
      throw PythonErrorSet{};
    }
    return chunk_to_python(std::move(*chunk)).release();
  });
}
// Closing drops the reader and with it its open file and mapping; a second close does nothing.
template <class R>
void close_reader(PyObject* self) {
  auto* inst = instance_of<R>(self);
  ExclusiveBorrow b(inst->borrow);
  std::unique_ptr<R> gone(std::exchange(inst->value, nullptr));
}
// close, __enter__ and __exit__ of a reader; Doc: a reader class's own text of the method.
template <class R, const char* Doc = doc::ChunkReader_close>
PyObject* reader_close(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature(Doc);
  return guarded([&]() -> PyObject* {
    Args args(sig, a, n, kw);
    close_reader<R>(self);
    Py_RETURN_NONE;
  });
}
template <class R, const char* Doc = doc::ChunkReader_enter>
PyObject* reader_enter(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature(Doc);
  return call_method<R>(self, sig, Borrow::Shared, a, n, kw, [self](const R&, Args&) { return Py_NewRef(self); });
}
template <class R, const char* Doc = doc::ChunkReader_exit>
PyObject* reader_exit(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature(Doc);
  return guarded([&]() -> PyObject* {
    Args args(sig, a, n, kw);
    close_reader<R>(self);
    Py_RETURN_FALSE;
  });
}
template <class R>
PyObject* reader_chunk_size(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow b(instance_of<R>(self)->borrow);
    return own(PyLong_FromUnsignedLongLong(reinterpret_cast<ReaderInstance<R>*>(self)->chunk_size)).release();
  });
}
template <class R>
int reader_set_chunk_size(PyObject* self, PyObject* value, void*) {
  PyObject* done = guarded([&]() -> PyObject* {
    auto* inst = instance_of<R>(self);
    if (!value) type_error("cannot delete attribute 'chunk_size'");
    const std::uint64_t size = to_u64(value, "chunk_size");
    if (size == 0) value_error("chunk_size must be > 0");
    ExclusiveBorrow b(inst->borrow);
    reinterpret_cast<ReaderInstance<R>*>(self)->chunk_size = size;
    Py_RETURN_NONE;
  });
  if (!done) return -1;
  Py_DECREF(done);
  return 0;
}
template <class R>
PyObject* reader_reuse_chunks(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow b(instance_of<R>(self)->borrow);
    return Py_NewRef(reinterpret_cast<ReaderInstance<R>*>(self)->reuse_chunks ? Py_True : Py_False);
  });
}
template <class R>
int reader_set_reuse_chunks(PyObject* self, PyObject* value, void*) {
  PyObject* done = guarded([&]() -> PyObject* {
    auto* inst = instance_of<R>(self);
    if (!value) type_error("cannot delete attribute 'reuse_chunks'");
    const bool reuse = to_bool(value, "reuse_chunks");
    ExclusiveBorrow b(inst->borrow);
    auto* r = reinterpret_cast<ReaderInstance<R>*>(self);
    r->reuse_chunks = reuse;
    if (!reuse) Py_CLEAR(r->buffer);
    Py_RETURN_NONE;
  });
  if (!done) return -1;
  Py_DECREF(done);
  return 0;
}
// The constructor New, then the iteration's chunk size.
template <class R, newfunc New>
PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* self = New(type, args, kwargs);
  if (self) {
    auto* r = reinterpret_cast<ReaderInstance<R>*>(self);
    r->chunk_size = kIterChunkSize;
    r->reuse_chunks = false;
    r->buffer = nullptr;
  }
  return self;
}
template <class R>
void reader_dealloc(PyObject* self) {
  Py_CLEAR(reinterpret_cast<ReaderInstance<R>*>(self)->buffer);
  instance_dealloc<R>(self);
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

// One chunk-reader class, registered for the module at start-up: next_chunk, iteration with the
// chunk_size attribute, and the getters n_samples, n_snps and sample_ids (kWithCounts) or
// sample_ids alone. New is the constructor. The members are documented once for every reader
// (doc::ChunkReader_*); a reader that fills the caller's buffer has its own next_chunk text.
template <class R, bool kWithCounts, newfunc New>
struct ChunkReaderClass {
  PyMethodDef methods[7] = {
      {"next_chunk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_next_chunk<R>)),
       METH_FASTCALL | METH_KEYWORDS, FillsBuffer<R> ? doc::BedChunkReader_next_chunk : doc::ChunkReader_next_chunk},
      {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_close<R>)),
       METH_FASTCALL | METH_KEYWORDS, doc::ChunkReader_close},
      {"__enter__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_enter<R>)),
       METH_FASTCALL | METH_KEYWORDS, doc::ChunkReader_enter},
      {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_exit<R>)),
       METH_FASTCALL | METH_KEYWORDS, doc::ChunkReader_exit},
      {"__iter__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_iter<R>)),
       METH_FASTCALL | METH_KEYWORDS, doc::ChunkReader_iter},
      {"__next__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_next<R>)),
       METH_FASTCALL | METH_KEYWORDS, doc::ChunkReader_next},
      {nullptr, nullptr, 0, nullptr},
  };
  PyGetSetDef getset[6] = {};
  ClassDef def;
  ClassRegistrar registrar;
  ChunkReaderClass(const char* name, const char* doc)
      : def{name, doc, methods, getset, reader_new<R, New>, reader_dealloc<R>, sizeof(ReaderInstance<R>)},
        registrar(def) {
    int k = 0;
    if constexpr (kWithCounts) {
      getset[k++] = {"n_samples", reader_n_samples<R>, nullptr, doc::ChunkReader_n_samples, nullptr};
      getset[k++] = {"n_snps", reader_n_snps<R>, nullptr, doc::ChunkReader_n_snps, nullptr};
    }
    getset[k++] = {"sample_ids", reader_sample_ids<R>, nullptr, doc::ChunkReader_sample_ids, nullptr};
    getset[k++] = {"chunk_size", reader_chunk_size<R>, reader_set_chunk_size<R>, doc::ChunkReader_chunk_size, nullptr};
    if constexpr (FillsBuffer<R>)
      getset[k] = {"reuse_chunks", reader_reuse_chunks<R>, reader_set_reuse_chunks<R>, doc::ChunkReader_reuse_chunks,
                   nullptr};
  }
};

}  // namespace veskar::py
