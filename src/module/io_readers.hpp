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
      parse_signature(FillsBuffer<R> ? "next_chunk(chunk_size, out=None)" : "next_chunk(chunk_size)");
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
  static const Signature sig = parse_signature("__iter__()");
  return call_method<R>(self, sig, Borrow::Shared, a, n, kw, [self](const R&, Args&) { return Py_NewRef(self); });
}
template <class R>
PyObject* reader_next(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature("__next__()");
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
template <class R>
PyObject* reader_close(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature("close()");
  return guarded([&]() -> PyObject* {
    Args args(sig, a, n, kw);
    close_reader<R>(self);
    Py_RETURN_NONE;
  });
}
template <class R>
PyObject* reader_enter(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature("__enter__()");
  return call_method<R>(self, sig, Borrow::Shared, a, n, kw, [self](const R&, Args&) { return Py_NewRef(self); });
}
template <class R>
PyObject* reader_exit(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature("__exit__(exc_type, exc_value, traceback)");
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

// Documentation shared by the chunk readers: their common members, and the parameter and
// error texts that each class's own documentation composes in its signature's order.
#define VESKAR_READER_QC_PARAMS_DOC                                                         \
  "maf_threshold : float, optional\n"                                                       \
  "    Minor-allele-frequency floor, held as float32: a marker whose minor-allele\n"        \
  "    frequency among the selected samples is below it is dropped. None means 0.0 (no\n"   \
  "    floor).\n"                                                                           \
  "max_missing_rate : float, optional\n"                                                    \
  "    Highest fraction of missing calls a marker may have among the selected samples (a\n" \
  "    rate equal to it passes), held as float32. None means 1.0 (no limit).\n"             \
  "fill_missing : bool, optional\n"                                                         \
  "    Whether a kept marker's missing calls are replaced by its mean dosage over its\n"    \
  "    non-missing calls. None means True; with False they stay -9.0.\n"
#define VESKAR_READER_MARKER_PARAMS_DOC                                                      \
  "snp_range : tuple of (int, int), optional\n"                                              \
  "    ``(start, end)``: the markers at 0-based positions start to end - 1, with\n"          \
  "    start < end <= the number of markers.\n"                                              \
  "snp_indices : sequence of int, optional\n"                                                \
  "    0-based marker positions, read in the order given; none twice.\n"                     \
  "bim_range : tuple of (str, int, int), optional\n"                                         \
  "    ``(chrom, start, end)``: every marker, in file order, whose chromosome is exactly\n"  \
  "    `chrom` and whose position lies in [start, end]; matching none gives a reader with\n" \
  "    nothing to read.\n"                                                                   \
  "snp_sites : sequence of tuple of (str, int), optional\n"                                  \
  "    ``(chrom, pos)`` pairs: each selects every marker at that chromosome and position,\n" \
  "    in file order; a pair given twice is read twice.\n"
#define VESKAR_READER_SAMPLE_PARAMS_DOC                                                     \
  "sample_ids : sequence of str, optional\n"                                                \
  "    IDs of the samples to read, in the order of the chunk columns; IDs are compared\n"   \
  "    exactly, and an ID that the file lists twice selects its last occurrence. None\n"    \
  "    reads every sample in file order.\n"                                                 \
  "sample_indices : sequence of int, optional\n"                                            \
  "    0-based positions of the samples to read, in the order of the chunk columns; none\n" \
  "    twice.\n"
#define VESKAR_READER_MODEL_PARAMS_DOC                                                          \
  "model : str, optional\n"                                                                     \
  "    ``\"add\"``, ``\"dom\"``, ``\"rec\"`` or ``\"het\"``, letters in any case; None means\n" \
  "    ``\"add\"``. Every model but ``\"add\"`` switches on the heterozygosity band of the\n"   \
  "    quality control; no genotype is recoded.\n"                                              \
  "het_threshold : float, optional\n"                                                           \
  "    Margin of the heterozygosity band, within [0, 0.5] and checked whatever the model:\n"    \
  "    a marker is dropped when its heterozygous fraction among its non-missing calls lies\n"   \
  "    outside [het_threshold, 1 - het_threshold]. None means 0.02.\n"
#define VESKAR_READER_OPTION_RAISES_DOC                                                   \
  "ValueError\n"                                                                          \
  "    \"model must be one of: add, dom, rec, het\" and \"het_threshold must be within\n" \
  "    [0, 0.5]\" (NaN included).\n"
// Continuation lines of a RuntimeError description.
#define VESKAR_READER_SAMPLE_SELECTION_DOC                                                        \
  "    \"Provide only one of sample_ids or sample_indices\", \"sample_ids is empty\", \"sample\n" \
  "    id not found: {id}\", \"duplicate sample id: {id}\", \"sample_indices is empty\",\n"       \
  "    \"sample index out of range: {i}\", \"duplicate sample index: {i}\".\n"
#define VESKAR_READER_MARKER_SELECTION_DOC                                                          \
  "    \"Provide only one of snp_range, snp_indices, bim_range, or snp_sites\", \"invalid\n"        \
  "    snp_range: ({start}, {end})\", \"snp_indices is empty\", \"snp index out of range: {i}\",\n" \
  "    \"duplicate snp index: {i}\", \"bim_range start > end\", \"snp_sites is empty\", \"snp\n"    \
  "    site not found: ({chrom}, {pos})\".\n"
#define VESKAR_READER_CONVERSION_RAISES_DOC                                       \
  "TypeError\n"                                                                   \
  "    For an argument of the wrong type, a str given for a sequence included.\n" \
  "OverflowError\n"                                                               \
  "    For a negative index or count, or a position outside 32 bits.\n"
#define VESKAR_READER_QC_NOTES_DOC                                                              \
  "Notes\n"                                                                                     \
  "-----\n"                                                                                     \
  "Quality control runs on each visited marker over the selected samples, in this order\n"      \
  "(a negative value is a missing call): the marker is dropped when its missing rate\n"         \
  "exceeds `max_missing_rate`; a marker without any call is kept (as zeros with\n"              \
  "`fill_missing`) unless `maf_threshold` is above 0; with a model other than ``\"add\"`` it\n" \
  "is dropped when its heterozygous fraction lies outside the band; when the frequency p\n"     \
  "of ``alt_allele`` exceeds 0.5 the values become 2 - v and ``ref_allele`` and\n"              \
  "``alt_allele`` trade places, so that the values count the minor allele; it is dropped\n"     \
  "when min(p, 1 - p) is below `maf_threshold`; with `fill_missing` the missing calls\n"        \
  "become the mean of the (turned) values.\n"

#define VESKAR_NEXT_CHUNK_INTRO_DOC                                                           \
  "Read the next chunk of markers.\n"                                                         \
  "\n"                                                                                        \
  "Visits markers in reading order (file order, or the order of the marker selection)\n"      \
  "until `chunk_size` rows are collected or the input ends. Each visited marker is read\n"    \
  "for the selected samples only; the BED, VCF and HapMap readers then run their quality\n"   \
  "control on it and drop a marker that fails it, while TxtChunkReader takes every marker\n"  \
  "with its values as stored. A visited marker, dropped or not, is passed for good: the\n"    \
  "next call goes on after it, and nothing rewinds.\n"                                        \
  "\n"                                                                                        \
  "Parameters\n"                                                                              \
  "----------\n"                                                                              \
  "chunk_size : int\n"                                                                        \
  "    The most rows to return, at least 1. A large value asks for no more memory than the\n" \
  "    rows found need.\n"
#define VESKAR_NEXT_CHUNK_VALUES_DOC                                                         \
  "    (rows, n_samples) with 1 <= rows <= `chunk_size`: row i is the i-th marker of the\n"  \
  "    chunk, column j the j-th sample of `sample_ids`. Its values count copies of the\n"    \
  "    row's ``alt_allele`` (0, 1 or 2), hold the row's mean where a missing call was\n"     \
  "    filled and -9.0 where one stays (TxtChunkReader: the matrix's values unchanged).\n"   \
  "    ``sites`` holds one SiteInfo per row, in row order; a row that quality control\n"     \
  "    turned to its minor allele carries its two alleles swapped. None when no marker is\n" \
  "    left, and on every later call.\n"                                                     \
  "\n"                                                                                       \
  "Raises\n"                                                                                 \
  "------\n"                                                                                 \
  "ValueError\n"                                                                             \
  "    \"chunk_size must be > 0\"; nothing is read. \"reader is closed\" after `close`.\n"
#define VESKAR_NEXT_CHUNK_ERRORS_DOC                                                          \
  "RuntimeError\n"                                                                            \
  "    VcfChunkReader, HmpChunkReader: a read or decompression error of the file (the rows\n" \
  "    read before it are returned first, and the next call raises it).\n"                    \
  "    BedChunkReader: \"windowed mmap does not support random SNP access\" for a reader\n"   \
  "    with `mmap_window_mb` and `snp_sites`, and \"failed to remap BED window: {error}\".\n" \
  "    TxtChunkReader: a matrix file that no longer holds a row (\"NPY data truncated:\n"     \
  "    ...\"). Also \"Already borrowed\" for a call while another call on the reader runs.\n" \
  "OverflowError\n"                                                                           \
  "    For a negative `chunk_size`."

inline constexpr const char* kNextChunkDoc =
    "next_chunk($self, chunk_size)\n--\n\n" VESKAR_NEXT_CHUNK_INTRO_DOC
    "\n"
    "Returns\n"
    "-------\n"
    "tuple of (numpy.ndarray, list of SiteInfo), or None\n"
    "    ``(geno, sites)``. ``geno`` is a new C-ordered float32 array of shape\n" VESKAR_NEXT_CHUNK_VALUES_DOC
        VESKAR_NEXT_CHUNK_ERRORS_DOC;
// The same for a reader that can fill the caller's buffer.
inline constexpr const char* kFillingNextChunkDoc =
    "next_chunk($self, chunk_size, out=None)\n--\n\n" VESKAR_NEXT_CHUNK_INTRO_DOC
    "out : numpy.ndarray of float32, optional\n"
    "    A writeable C-contiguous array of shape (>= `chunk_size`, n_samples) that receives\n"
    "    the chunk in its first rows (the rest is left undefined), as numpy's ``out=``: a\n"
    "    caller reading many chunks through one buffer spares the allocation and the fresh\n"
    "    pages of a new array per chunk. None (the default) returns a new array. Each call\n"
    "    overwrites the rows of the one before, and a failed call may leave them partly\n"
    "    written.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple of (numpy.ndarray, list of SiteInfo), or None\n"
    "    ``(geno, sites)``. ``geno`` is a new C-ordered float32 array (with `out`: the view\n"
    "    ``out[:rows]``) of shape\n" VESKAR_NEXT_CHUNK_VALUES_DOC
    "    \"out must be C-contiguous\" and \"out must have shape (>= {chunk_size},\n"
    "    {n_samples}), got ({rows}, {cols})\"; nothing is read.\n"
    "TypeError\n"
    "    \"argument 'out': expected a numpy.ndarray of float32 with 2 dimensions, ...\", \"argument\n"
    "    'out': array is read-only\" and \"argument 'out': array is not aligned\"; nothing is "
    "read.\n" VESKAR_NEXT_CHUNK_ERRORS_DOC;
inline constexpr const char* kReaderNSamplesDoc = "Number of selected samples: the columns of every chunk.";
inline constexpr const char* kReaderNSnpsDoc =
    "Number of markers to visit, counted before quality control: the length of the\n"
    "marker selection, or every marker of the file without one.";
inline constexpr const char* kReaderSampleIdsDoc =
    "The selected sample IDs in chunk column order, as a new list of str.";

inline constexpr const char* kReaderIterDoc =
    "__iter__($self)\n--\n\n"
    "Return the reader itself: a chunk reader is its own iterator.\n"
    "\n"
    "``for geno, sites in reader`` reads the chunks of `next_chunk` with the reader's\n"
    "`chunk_size`, from where the reader stands to the end.";
inline constexpr const char* kReaderNextDoc =
    "__next__($self)\n--\n\n"
    "Read the next chunk of at most `chunk_size` markers.\n"
    "\n"
    "The same as ``next_chunk(chunk_size)`` with the reader's `chunk_size` attribute; the\n"
    "two share the reader's position.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple of (numpy.ndarray, list of SiteInfo)\n"
    "    ``(geno, sites)``, as `next_chunk` returns them.\n"
    "\n"
    "Raises\n"
    "------\n"
    "StopIteration\n"
    "    When no marker is left, and on every later call.\n"
    "ValueError\n"
    "    \"reader is closed\" after `close`.\n"
    "RuntimeError\n"
    "    The read errors of `next_chunk`, raised as it raises them.";
// The parameters and result of a context manager's __exit__ (readers and writers).
#define VESKAR_EXIT_PARAMS_DOC                                                       \
  "Parameters\n"                                                                     \
  "----------\n"                                                                     \
  "exc_type : type or None\n"                                                        \
  "    The class of the block's exception, or None when the block ended normally.\n" \
  "exc_value : BaseException or None\n"                                              \
  "    The exception itself.\n"                                                      \
  "traceback : traceback or None\n"                                                  \
  "    Its traceback.\n"                                                             \
  "\n"                                                                               \
  "Returns\n"                                                                        \
  "-------\n"                                                                        \
  "bool\n"                                                                           \
  "    False: the block's exception goes on."

inline constexpr const char* kReaderCloseDoc =
    "close($self)\n--\n\n"
    "Close the reader and release its file.\n"
    "\n"
    "Afterwards `next_chunk`, iteration, ``with`` and the sample attributes raise\n"
    "ValueError \"reader is closed\"; closing again does nothing. Dropping the last reference\n"
    "to a reader closes it too.\n"
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "    \"Already borrowed\" while another call on the reader runs.";
inline constexpr const char* kReaderEnterDoc =
    "__enter__($self)\n--\n\n"
    "Return the reader itself, for ``with ... as reader``; the block's end closes it.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    \"reader is closed\" after `close`.";
inline constexpr const char* kReaderExitDoc =
    "__exit__($self, exc_type, exc_value, traceback)\n--\n\n"
    "Close the reader at the end of a ``with`` block, whether or not the block raised.\n"
    "\n" VESKAR_EXIT_PARAMS_DOC;
inline constexpr const char* kReaderChunkSizeDoc =
    "Rows per chunk when the reader is iterated (``for geno, sites in reader``).\n"
    "\n"
    "1000 until set. Any integer of at least 1 may be set: 0 raises ValueError \"chunk_size\n"
    "must be > 0\", a negative or too large value OverflowError and another type TypeError,\n"
    "as `next_chunk` refuses them; the attribute cannot be deleted.";

inline constexpr const char* kReaderReuseChunksDoc =
    "Whether iterating the reader reads every chunk into one buffer (False until set).\n"
    "\n"
    "With True, ``for geno, sites in reader`` fills one float32 array of `chunk_size` rows\n"
    "that the reader keeps, and each ``geno`` is a view of its first rows, as\n"
    "``next_chunk(chunk_size, out=buffer)`` returns it: no new array, and no fresh pages,\n"
    "per chunk. Each chunk is overwritten by the next one: copy a chunk that must outlive\n"
    "the loop's step. Setting False releases the buffer (views of it stay valid); a\n"
    "changed `chunk_size` makes a new one. `next_chunk` itself is not affected.";

// One chunk-reader class, registered for the module at start-up: next_chunk, iteration with the
// chunk_size attribute, and the getters n_samples, n_snps and sample_ids (kWithCounts) or
// sample_ids alone. New is the constructor.
template <class R, bool kWithCounts, newfunc New>
struct ChunkReaderClass {
  PyMethodDef methods[7] = {
      {"next_chunk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_next_chunk<R>)),
       METH_FASTCALL | METH_KEYWORDS, FillsBuffer<R> ? kFillingNextChunkDoc : kNextChunkDoc},
      {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_close<R>)),
       METH_FASTCALL | METH_KEYWORDS, kReaderCloseDoc},
      {"__enter__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_enter<R>)),
       METH_FASTCALL | METH_KEYWORDS, kReaderEnterDoc},
      {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_exit<R>)),
       METH_FASTCALL | METH_KEYWORDS, kReaderExitDoc},
      {"__iter__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_iter<R>)),
       METH_FASTCALL | METH_KEYWORDS, kReaderIterDoc},
      {"__next__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_next<R>)),
       METH_FASTCALL | METH_KEYWORDS, kReaderNextDoc},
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
      getset[k++] = {"n_samples", reader_n_samples<R>, nullptr, kReaderNSamplesDoc, nullptr};
      getset[k++] = {"n_snps", reader_n_snps<R>, nullptr, kReaderNSnpsDoc, nullptr};
    }
    getset[k++] = {"sample_ids", reader_sample_ids<R>, nullptr, kReaderSampleIdsDoc, nullptr};
    getset[k++] = {"chunk_size", reader_chunk_size<R>, reader_set_chunk_size<R>, kReaderChunkSizeDoc, nullptr};
    if constexpr (FillsBuffer<R>)
      getset[k] = {"reuse_chunks", reader_reuse_chunks<R>, reader_set_reuse_chunks<R>, kReaderReuseChunksDoc, nullptr};
  }
};

}  // namespace veskar::py
