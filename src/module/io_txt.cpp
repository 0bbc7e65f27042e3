// Numeric-matrix bindings: TxtChunkReader.
#include "io/gfreader/txt_chunk_reader.hpp"
#include "module/io_readers.hpp"

namespace veskar::py {

namespace {

// The constructor's signature, parsed for its arguments and shown as the class's text signature.
#define VESKAR_TXT_READER_SIG                                                                               \
  "TxtChunkReader(path, delimiter=None, snp_range=None, snp_indices=None, bim_range=None, snp_sites=None, " \
  "sample_ids=None, sample_indices=None)"

PyObject* txt_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig = parse_signature(VESKAR_TXT_READER_SIG);
  return construct<gfreader::TxtChunkReader>(type, sig, args, kwargs, [](Args& a) {
    // Converted in signature order: the first conversion failure is the one raised.
    gfreader::TxtReaderArgs r;
    r.path = a.str("path");
    r.delimiter = a.opt_str("delimiter");
    r.markers = marker_selection_args(a);
    r.sample_ids = a.opt_strings("sample_ids");
    r.sample_indices = a.opt("sample_indices", to_u64_list);
    return gfreader::TxtChunkReader(r);
  });
}

}  // namespace

template <>
ClassDef& class_def<gfreader::TxtChunkReader>();

namespace {

ChunkReaderClass<gfreader::TxtChunkReader, true> g_txt_class{"TxtChunkReader", VESKAR_TXT_READER_SIG "\n--\n\n",
                                                             txt_reader_new};

}  // namespace

template <>
ClassDef& class_def<gfreader::TxtChunkReader>() {
  return g_txt_class.def;
}

}  // namespace veskar::py
