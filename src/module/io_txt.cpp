// Numeric-matrix bindings: TxtChunkReader.
#include "io/gfreader/txt_chunk_reader.hpp"
#include "module/io_readers.hpp"

namespace veskar::py {

namespace {

// Parses the signature from the class docstring once, since it is a function-local static, then
// turns the Python arguments into a TxtReaderArgs and builds the reader from it.
PyObject* txt_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig = parse_signature(doc::TxtChunkReader);
  return construct<gfreader::TxtChunkReader>(type, sig, args, kwargs, [](Args& a) {
    // Converted in signature order: the first conversion failure is the one raised.
    gfreader::TxtReaderArgs r;
    r.path = a.path("path");
    r.delimiter = a.opt_str("delimiter");
    r.markers = marker_selection_args(a);
    r.sample_ids = a.opt_strings("sample_ids");
    r.sample_indices = a.opt("sample_indices", to_u64_list);
    return gfreader::TxtChunkReader(r);
  });
}

}  // namespace

// An explicit specialization has to be declared before any use that would instantiate the primary
// template, so it is declared ahead of g_txt_class and defined after it.
template <>
ClassDef& class_def<gfreader::TxtChunkReader>();

namespace {

ChunkReaderClass<gfreader::TxtChunkReader, true, txt_reader_new> g_txt_class{"TxtChunkReader", doc::TxtChunkReader};

}  // namespace

template <>
ClassDef& class_def<gfreader::TxtChunkReader>() {
  // Returns a member of a namespace-scope static, so the reference stays valid for the whole
  // program.
  return g_txt_class.def;
}

}  // namespace veskar::py
