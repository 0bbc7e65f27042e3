// PLINK bindings: BedChunkReader and the two whole-file loaders.
#include "io/gfreader/bed_chunk_reader.hpp"
#include "io/gfreader/bed_loaders.hpp"
#include "module/io_readers.hpp"

namespace veskar::py {

namespace {

// The constructor's signature, parsed for its arguments and shown as the class's text signature.
#define VESKAR_BED_READER_SIG                                                                                     \
  "BedChunkReader(prefix, maf_threshold=None, max_missing_rate=None, fill_missing=None, snp_range=None, "         \
  "snp_indices=None, bim_range=None, snp_sites=None, sample_ids=None, sample_indices=None, mmap_window_mb=None, " \
  "model=None, het_threshold=None)"

PyObject* bed_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig = parse_signature(VESKAR_BED_READER_SIG);
  return construct<gfreader::BedChunkReader>(type, sig, args, kwargs, [](Args& a) {
    // Converted in signature order: the first conversion failure is the one raised.
    gfreader::BedReaderArgs r;
    r.prefix = gfreader::normalise_plink_prefix(a.path("prefix"));
    r.qc.maf_threshold = a.opt_f32("maf_threshold");
    r.qc.max_missing_rate = a.opt_f32("max_missing_rate");
    r.qc.fill_missing = a.opt_bool("fill_missing");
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

template <>
ClassDef& class_def<gfreader::BedChunkReader>();

namespace {

ChunkReaderClass<gfreader::BedChunkReader, true, bed_reader_new> g_bed_class{
    "BedChunkReader", VESKAR_BED_READER_SIG
    "\n--\n\n"
    "Read a PLINK BED/BIM/FAM file set in chunks of quality-controlled markers.\n"
    "\n"
    "Each call of `next_chunk` returns the next markers that pass quality control, as a\n"
    "float32 matrix of markers by selected samples with one SiteInfo per row. The reader\n"
    "walks the file once, front to back, or the marker selection in its order. By default the\n"
    "whole .bed is memory-mapped and the markers of a chunk are decoded in parallel on the\n"
    "process-wide thread pool; `mmap_window_mb` reads a sliding window instead, one marker\n"
    "at a time, for files larger than memory. A .bed that shrinks while the reader holds\n"
    "it (another program rewrote it) makes `next_chunk` raise RuntimeError \"BED data\n"
    "truncated: {path} no longer holds row {i} (the file shrank while open)\". At most one\n"
    "marker selection (`snp_range`, `snp_indices`, `bim_range`, `snp_sites`) and one sample\n"
    "selection (`sample_ids`, `sample_indices`) may be given; sample IDs are the .fam\n"
    "individual IDs (column 2). The files stay open until the reader is destroyed; there is\n"
    "no close method.\n"
    "\n"
    "Iterating the reader, ``for geno, sites in reader``, reads the chunks of `next_chunk`\n"
    "with the reader's `chunk_size` (1000 markers unless set). A caller that handles one\n"
    "chunk at a time spares a new array per chunk with ``next_chunk(chunk_size, out=buf)``\n"
    "or, when iterating, with ``reader.reuse_chunks = True``: each chunk is then a view of\n"
    "one buffer and is overwritten by the next.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "prefix : str or os.PathLike\n"
    "    Path prefix of the three files prefix.fam, prefix.bim and prefix.bed; the path of\n"
    "    one of them (a .bed, .bim or .fam extension in any letter case) names the set "
    "too.\n" VESKAR_READER_QC_PARAMS_DOC VESKAR_READER_MARKER_PARAMS_DOC VESKAR_READER_SAMPLE_PARAMS_DOC
    "mmap_window_mb : int, optional\n"
    "    Read the .bed through a sliding window of at most this many MiB (at least 1) instead\n"
    "    of mapping the whole file; None maps the whole file. A window reads in file order\n"
    "    only: `snp_range`, `snp_indices` and `bim_range` are refused with it, and with\n"
    "    `snp_sites` every `next_chunk` fails.\n" VESKAR_READER_MODEL_PARAMS_DOC
    "\n"
    "Raises\n"
    "------\n"
    "FileNotFoundError\n"
    "    When an input file does not exist (also a RuntimeError); `filename` names it.\n"
    "ValueError\n"
    "    \"model must be one of: add, dom, rec, het\", \"het_threshold must be within [0, 0.5]\"\n"
    "    (NaN included) and \"mmap_window_mb does not support\n"
    "    snp_range/snp_indices/bim_range\".\n"
    "RuntimeError\n"
    "    \"mmap_window_mb must be > 0\"; the errors of the file set, such as the system's text\n"
    "    for a file that cannot be opened, \"Malformed FAM line: {line}\", \"Malformed BIM line\n"
    "    at {path}:{n}: {line}\", \"Only SNP-major BED supported\" and \"BED size mismatch: ...\"\n"
    "    for a .bed whose length is not 3 + n_snps * ((n_samples + 3) // 4) bytes; and the\n"
    "    selection errors:\n" VESKAR_READER_SAMPLE_SELECTION_DOC VESKAR_READER_MARKER_SELECTION_DOC
        VESKAR_READER_CONVERSION_RAISES_DOC "\n" VESKAR_READER_QC_NOTES_DOC
    "\n"
    "Examples\n"
    "--------\n"
    ">>> w = veskar.PlinkStreamWriter(\"toy\", [\"a\", \"b\", \"c\", \"d\"], None)\n"
    ">>> sites = [veskar.SiteInfo(\"1\", 100, \"A\", \"G\"), veskar.SiteInfo(\"1\", 200, \"C\", \"T\")]\n"
    ">>> w.write_chunk(np.array([[0, 1, 2, -9], [2, 2, 2, 1]], dtype=np.int8), sites)\n"
    ">>> w.close()\n"
    ">>> reader = veskar.BedChunkReader(\"toy\")\n"
    ">>> reader.n_samples, reader.n_snps\n"
    "(4, 2)\n"
    "\n"
    "The missing call is filled with its row's mean; the second marker is turned to its\n"
    "minor allele, C:\n"
    "\n"
    ">>> geno, sites = reader.next_chunk(10)\n"
    ">>> geno\n"
    "array([[0., 1., 2., 1.],\n"
    "       [0., 0., 0., 1.]], dtype=float32)\n"
    ">>> [(s.pos, s.ref_allele, s.alt_allele) for s in sites]\n"
    "[(100, 'A', 'G'), (200, 'T', 'C')]\n"
    ">>> reader.next_chunk(10) is None\n"
    "True\n"
    ">>> [geno.shape for geno, sites in veskar.BedChunkReader(\"toy\")]\n"
    "[(2, 4)]\n"
    ">>> reader = veskar.BedChunkReader(\"toy\", fill_missing=False, sample_ids=[\"d\", \"a\"])\n"
    ">>> reader.next_chunk(1)[0]\n"
    "array([[-9.,  0.]], dtype=float32)"};

}  // namespace

template <>
ClassDef& class_def<gfreader::BedChunkReader>() {
  return g_bed_class.def;
}

VESKAR_FUNCTION(load_bed_2bit_packed, "load_bed_2bit_packed(prefix)",
                "Load a whole PLINK .bed in its packed 2-bit form, with per-marker statistics.\n"
                "\n"
                "Reads prefix.fam (for the sample count) and prefix.bed; the .bim is not read: the number\n"
                "of markers follows from the length of the .bed. The payload is kept as stored, one row\n"
                "of (n_samples + 3) // 4 bytes per marker, 2 bits per sample from the lowest bits up:\n"
                "00 and 11 the two homozygotes (0 and 2 copies of the .bim's column-6 allele), 10 the\n"
                "heterozygote, 01 missing; the padding bits of a row's last byte are left as in the\n"
                "file.\n"
                "The arrays feed the packed scans (glmf32_packed, fastlmm_assoc_packed_f32,\n"
                "farmcpu_rem_packed, farmcpu_super_packed, the bed_packed_* kernels) and\n"
                "rsvd_packed_subset. The file is read with the interpreter lock released.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "prefix : str or os.PathLike\n"
                "    Path prefix of the file set; a trailing \".bed\", \".bim\" or \".fam\" (any letter case)\n"
                "    is removed.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "packed : numpy.ndarray of uint8, shape (n_snps, (n_samples + 3) // 4)\n"
                "    The .bed payload, one row per marker.\n"
                "missing_rate : numpy.ndarray of float32, shape (n_snps,)\n"
                "    Fraction of missing calls of each marker.\n"
                "maf : numpy.ndarray of float32, shape (n_snps,)\n"
                "    Minor-allele frequency min(p, 1 - p) of each marker, p the frequency of the column-6\n"
                "    allele over its non-missing calls; 0 for a marker without calls.\n"
                "std : numpy.ndarray of float32, shape (n_snps,)\n"
                "    sqrt(2 p (1 - p)) of each marker; 0 for a marker without calls.\n"
                "n_samples : int\n"
                "    Number of samples (lines of the .fam).\n"
                "\n"
                "Raises\n"
                "------\n"
                "FileNotFoundError\n"
                "    When an input file does not exist (also a RuntimeError); `filename` names it.\n"
                "RuntimeError\n"
                "    \"no samples found in PLINK input\" for an empty .fam, \"failed to open {path}:\n"
                "    {error}\", \"failed to stat {path}: {error}\", \"BED too small\", \"failed to read BED\n"
                "    header: {error}\", \"Only SNP-major BED supported\", \"invalid BED payload length:\n"
                "    data_len={n}, bytes_per_snp={b}\" when the payload is not a whole number of rows, and\n"
                "    \"failed to read BED payload: {error}\"; the .fam reader's errors.\n"
                "TypeError\n"
                "    For a `prefix` that is not a str or os.PathLike.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The statistics count over all samples in single precision: with L the non-missing calls\n"
                "and M the copies of the column-6 allele of a marker, missing_rate = 1 - L / n_samples\n"
                "and p = M / (2 L). The arrays own the loader's buffers (no copy).\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> w = veskar.PlinkStreamWriter(\"toy\", [\"a\", \"b\", \"c\", \"d\"], None)\n"
                ">>> sites = [veskar.SiteInfo(\"1\", 100, \"A\", \"G\"), veskar.SiteInfo(\"1\", 200, \"C\", \"T\")]\n"
                ">>> w.write_chunk(np.array([[0, 1, 2, -9], [2, 2, 2, 1]], dtype=np.int8), sites)\n"
                ">>> w.close()\n"
                ">>> packed, missing_rate, maf, std, n_samples = veskar.load_bed_2bit_packed(\"toy.bed\")\n"
                ">>> packed.tolist(), n_samples\n"
                "([[120], [191]], 4)\n"
                ">>> missing_rate.tolist(), maf.tolist()\n"
                "([0.25, 0.0], [0.5, 0.125])\n"
                ">>> std.round(4)\n"
                "array([0.7071, 0.4677], dtype=float32)\n") {
  const std::string prefix = gfreader::normalise_plink_prefix(args.path("prefix"));
  gfreader::PackedBed p;
  run_without_python_lock([&] { p = gfreader::load_packed_bed(prefix); });
  const std::size_t n_snps = p.n_snps;
  Ref packed = hand_over(std::move(p.packed), {n_snps, p.bytes_per_snp});
  Ref missing = hand_over(std::move(p.missing_rate), {n_snps});
  Ref maf = hand_over(std::move(p.maf), {n_snps});
  Ref sd = hand_over(std::move(p.std), {n_snps});
  Ref n = own(PyLong_FromUnsignedLongLong(p.n_samples));
  return own(PyTuple_Pack(5, packed.get(), missing.get(), maf.get(), sd.get(), n.get())).release();
}

VESKAR_FUNCTION(load_bed_u8_matrix,
                "load_bed_u8_matrix(prefix, maf_threshold=None, max_missing_rate=None, fill_missing=None)",
                "Load every quality-controlled marker of a PLINK file set as a uint8 matrix.\n"
                "\n"
                "Decodes each marker of prefix.bed over all samples of prefix.fam, in file order, runs\n"
                "the quality control on it and keeps the markers that pass, each as one row of 0, 1 or 2\n"
                "copies of its minor allele (after the turn below) and 3 for a missing call. The result\n"
                "is the genotype input of the ADMIXTURE kernels. Site records and sample IDs are not\n"
                "returned.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "prefix : str or os.PathLike\n"
                "    Path prefix of the file set; a trailing \".bed\", \".bim\" or \".fam\" (any letter case)\n"
                "    is removed.\n"
                "maf_threshold : float, optional\n"
                "    Minor-allele-frequency floor, held as float32: a marker below it is dropped. None\n"
                "    means 0.0 (no floor).\n"
                "max_missing_rate : float, optional\n"
                "    Highest fraction of missing calls a marker may have (equal passes), held as float32.\n"
                "    None means 1.0 (no limit).\n"
                "fill_missing : bool, optional\n"
                "    Whether missing calls are replaced by the marker's mean dosage, then rounded (halves\n"
                "    away from zero). None means False: missing calls stay 3.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray of uint8, shape (kept markers, n_samples)\n"
                "    C-ordered; row i is the i-th kept marker in file order, column j the j-th .fam\n"
                "    sample.\n"
                "\n"
                "Raises\n"
                "------\n"
                "FileNotFoundError\n"
                "    When an input file does not exist (also a RuntimeError); `filename` names it.\n"
                "RuntimeError\n"
                "    \"no samples found in PLINK input\"; the errors of the file set, such as the system's\n"
                "    text for a file that cannot be opened, \"Malformed BIM line at {path}:{n}: {line}\",\n"
                "    \"Only SNP-major BED supported\" and \"BED size mismatch: ...\" for a .bed whose length\n"
                "    is not 3 + n_snps * ((n_samples + 3) // 4) bytes.\n"
                "TypeError\n"
                "    For an argument of the wrong type.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The quality control is that of the chunk readers with the additive model: a marker is\n"
                "dropped when its missing rate exceeds `max_missing_rate`; when the frequency p of the\n"
                "column-6 allele exceeds 0.5 the values become 2 - v; it is dropped when min(p, 1 - p) is\n"
                "below `maf_threshold`. A marker without any call is kept unless `maf_threshold` is above\n"
                "0. Runs on the calling thread with the interpreter lock held.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> w = veskar.PlinkStreamWriter(\"toy\", [\"a\", \"b\", \"c\", \"d\"], None)\n"
                ">>> sites = [veskar.SiteInfo(\"1\", 100, \"A\", \"G\"), veskar.SiteInfo(\"1\", 200, \"C\", \"T\")]\n"
                ">>> w.write_chunk(np.array([[0, 1, 2, -9], [2, 2, 2, 1]], dtype=np.int8), sites)\n"
                ">>> w.close()\n"
                ">>> veskar.load_bed_u8_matrix(\"toy\")\n"
                "array([[0, 1, 2, 3],\n"
                "       [0, 0, 0, 1]], dtype=uint8)\n"
                ">>> veskar.load_bed_u8_matrix(\"toy\", maf_threshold=0.2, fill_missing=True)\n"
                "array([[0, 1, 2, 1]], dtype=uint8)\n") {
  const std::string prefix = gfreader::normalise_plink_prefix(args.path("prefix"));
  const float maf = args.f32("maf_threshold", 0.0f);
  const float missing = args.f32("max_missing_rate", 1.0f);
  const bool fill = args.boolean("fill_missing", false);
  gfreader::U8GenotypeMatrix m = gfreader::load_bed_u8_matrix(prefix, maf, missing, fill);
  const std::size_t rows = m.rows, cols = m.cols;
  return hand_over(std::move(m.data), {rows, cols}).release();
}

}  // namespace veskar::py
