// PLINK bindings: BedChunkReader and the two whole-file loaders.
#include "io/gfreader/bed_chunk_reader.hpp"
#include "io/gfreader/bed_loaders.hpp"
#include "module/io_readers.hpp"

namespace veskar::py {

namespace {

// Builds the BedChunkReader inside the new Python object: the lambda turns the call's arguments
// into BedReaderArgs and the reader is constructed from them.
PyObject* bed_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Parsed once, on the first construction, from the same doc text that g_bed_class gives the
  // class.
  static const Signature sig = parse_signature(doc::BedChunkReader);
  return construct<gfreader::BedChunkReader>(type, sig, args, kwargs, [](Args& a) {
    // Converted in signature order: the first conversion failure is the one raised.
    gfreader::BedReaderArgs r;
    r.prefix = gfreader::normalise_plink_prefix(a.path("prefix"));
    r.qc.maf_threshold = a.opt_f32("maf_threshold");
    r.qc.max_missing_rate = a.opt_f32("max_missing_rate");
    r.qc.fill_missing = a.opt_bool("fill_missing");
    // The four marker selections are converted at this point, after fill_missing and before
    // sample_ids, so their errors rank there.
    r.markers = marker_selection_args(a);
    r.sample_ids = a.opt_strings("sample_ids");
    r.sample_indices = a.opt("sample_indices", to_u64_list);
    r.mmap_window_mb = a.opt_u64("mmap_window_mb");
    r.qc.model = a.opt_str("model");
    r.qc.het_threshold = a.opt_f32("het_threshold");
    return gfreader::BedChunkReader(r);
  });
}

}  // namespace

// The specialisation is declared ahead of g_bed_class and defined after it, because its body
// returns that object's def.
template <>
ClassDef& class_def<gfreader::BedChunkReader>();

namespace {

// Registered with the module at start-up; true adds the n_samples and n_snps getters next to
// sample_ids and chunk_size.
ChunkReaderClass<gfreader::BedChunkReader, true, bed_reader_new> g_bed_class{"BedChunkReader", doc::BedChunkReader};

}  // namespace

template <>
ClassDef& class_def<gfreader::BedChunkReader>() {
  return g_bed_class.def;
}

VESKAR_FUNCTION(load_bed_2bit_packed) {
  const std::string prefix = gfreader::normalise_plink_prefix(args.path("prefix"));
  gfreader::PackedBed p;
  // The whole file is loaded with the interpreter lock released; only the Python objects below are
  // built with it held.
  run_without_python_lock([&] { p = gfreader::load_packed_bed(prefix); });
  const std::size_t n_snps = p.n_snps;
  Ref packed = hand_over(std::move(p.packed), {n_snps, p.bytes_per_snp});
  Ref missing = hand_over(std::move(p.missing_rate), {n_snps});
  Ref maf = hand_over(std::move(p.maf), {n_snps});
  Ref sd = hand_over(std::move(p.std), {n_snps});
  Ref n = own(PyLong_FromUnsignedLongLong(p.n_samples));
  return own(PyTuple_Pack(5, packed.get(), missing.get(), maf.get(), sd.get(), n.get())).release();
}

// Unlike load_bed_2bit_packed, the load runs with the interpreter lock held; the defaults are
// maf_threshold 0.0, max_missing_rate 1.0 and fill_missing false.
VESKAR_FUNCTION(load_bed_u8_matrix) {
  const std::string prefix = gfreader::normalise_plink_prefix(args.path("prefix"));
  const float maf = args.f32("maf_threshold", 0.0f);
  const float missing = args.f32("max_missing_rate", 1.0f);
  const bool fill = args.boolean("fill_missing", false);
  gfreader::U8GenotypeMatrix m = gfreader::load_bed_u8_matrix(prefix, maf, missing, fill);
  const std::size_t rows = m.rows, cols = m.cols;
  return hand_over(std::move(m.data), {rows, cols}).release();
}

}  // namespace veskar::py
