// VCF and HapMap bindings: VcfChunkReader, HmpChunkReader and the two line counters.
#include "io/gfcore/hapmap.hpp"
#include "io/gfcore/vcf.hpp"
#include "io/gfreader/stream_chunk_reader.hpp"
#include "module/io_readers.hpp"

namespace veskar::py {

namespace {

// Converted in signature order: the first conversion failure is the one raised.
gfreader::StreamReaderArgs stream_reader_args(Args& a) {
  // Mirrors the BED constructor's conversion without the marker selections or mmap_window_mb, and
  // the path is taken as given rather than normalised as a PLINK prefix.
  gfreader::StreamReaderArgs r;
  r.path = a.path("path");
  r.qc.maf_threshold = a.opt_f32("maf_threshold");
  r.qc.max_missing_rate = a.opt_f32("max_missing_rate");
  r.qc.fill_missing = a.opt_bool("fill_missing");
  r.sample_ids = a.opt_strings("sample_ids");
  r.sample_indices = a.opt("sample_indices", to_u64_list);
  r.qc.model = a.opt_str("model");
  r.qc.het_threshold = a.opt_f32("het_threshold");
  return r;
}

}  // namespace

// Declared ahead of stream_reader_new, which calls class_def<R>() to find its signature text, and
// defined after the class objects whose def they return.
template <>
ClassDef& class_def<gfreader::VcfChunkReader>();
template <>
ClassDef& class_def<gfreader::HmpChunkReader>();

namespace {

template <class R>
PyObject* stream_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // One static per instantiation: VCF and HapMap each parse their own class doc once.
  static const Signature sig = parse_signature(class_def<R>().doc);
  return construct<R>(type, sig, args, kwargs, [](Args& a) { return R(stream_reader_args(a)); });
}

// false leaves out the n_samples and n_snps getters, so these classes expose sample_ids and
// chunk_size instead.
ChunkReaderClass<gfreader::VcfChunkReader, false, stream_reader_new<gfreader::VcfChunkReader>> g_vcf_class{
    "VcfChunkReader", doc::VcfChunkReader};
ChunkReaderClass<gfreader::HmpChunkReader, false, stream_reader_new<gfreader::HmpChunkReader>> g_hmp_class{
    "HmpChunkReader", doc::HmpChunkReader};

}  // namespace

template <>
ClassDef& class_def<gfreader::VcfChunkReader>() {
  return g_vcf_class.def;
}
template <>
ClassDef& class_def<gfreader::HmpChunkReader>() {
  return g_hmp_class.def;
}

VESKAR_FUNCTION(count_vcf_snps) {
  // Counts with the interpreter lock held and returns the number as a Python int.
  return own(PyLong_FromUnsignedLongLong(gfcore::count_vcf_snps(args.path("path")))).release();
}

VESKAR_FUNCTION(count_hmp_snps) {
  return own(PyLong_FromUnsignedLongLong(gfcore::count_hmp_snps(args.path("path")))).release();
}

}  // namespace veskar::py
