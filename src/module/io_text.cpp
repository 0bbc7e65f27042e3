// VCF and HapMap bindings: VcfChunkReader, HmpChunkReader and the two line counters.
#include "io/gfcore/hapmap.hpp"
#include "io/gfcore/vcf.hpp"
#include "io/gfreader/stream_chunk_reader.hpp"
#include "module/io_readers.hpp"

namespace veskar::py {

namespace {

// Converted in signature order: the first conversion failure is the one raised.
gfreader::StreamReaderArgs stream_reader_args(Args& a) {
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

#define VESKAR_STREAM_READER_PARAMS                                                                             \
  "(path, maf_threshold=None, max_missing_rate=None, fill_missing=None, sample_ids=None, sample_indices=None, " \
  "model=None, het_threshold=None)"

}  // namespace

template <>
ClassDef& class_def<gfreader::VcfChunkReader>();
template <>
ClassDef& class_def<gfreader::HmpChunkReader>();

namespace {

template <class R>
PyObject* stream_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig = parse_signature(class_def<R>().doc);
  return construct<R>(type, sig, args, kwargs, [](Args& a) { return R(stream_reader_args(a)); });
}

ChunkReaderClass<gfreader::VcfChunkReader, false, stream_reader_new<gfreader::VcfChunkReader>> g_vcf_class{
    "VcfChunkReader",
    "VcfChunkReader" VESKAR_STREAM_READER_PARAMS
    "\n--\n\n"
    "Read a VCF file, plain or gzip, in chunks of quality-controlled markers.\n"
    "\n"
    "Each call of `next_chunk` returns the next markers that pass quality control, as a\n"
    "float32 matrix of markers by selected samples with one SiteInfo per row. The file is\n"
    "read once, front to back, on the calling thread; a file that starts with gzip's magic\n"
    "bytes is read as gzip, whatever its name, concatenated members (as bgzip writes them) included. The samples are\n"
    "the columns of the \"#CHROM\" line from the tenth on. Only the genotype of each call is\n"
    "read, taken from the first subfield of the sample's column: 0/0, 0/1 (or 1/0) and 1/1,\n"
    "phased or not, give 0, 1 and 2; any other call (missing, haploid, naming allele 2 or\n"
    "higher) is missing, and so is a sample without a column in the record. Records without\n"
    "a GT key in FORMAT, or with fewer than ten fields, are skipped. ``chrom``, ``pos``,\n"
    "``ref_allele`` and ``alt_allele`` of a site are CHROM, POS (0 when it is not a 32-bit\n"
    "integer), REF and ALT, a multi-allelic ALT staying one string. There is no marker\n"
    "selection and no close method; the file stays open until the reader is destroyed.\n"
    "\n"
    "Iterating the reader, ``for geno, sites in reader``, reads the chunks of `next_chunk`\n"
    "with the reader's `chunk_size` (1000 markers unless set).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    The VCF file.\n" VESKAR_READER_QC_PARAMS_DOC VESKAR_READER_SAMPLE_PARAMS_DOC VESKAR_READER_MODEL_PARAMS_DOC
    "\n"
    "Raises\n"
    "------\n"
    "FileNotFoundError\n"
    "    When an input file does not exist (also a RuntimeError); `filename` names it.\n"
    "ValueError\n"
    "    \"model must be one of: add, dom, rec, het\" and \"het_threshold must be within\n"
    "    [0, 0.5]\" (NaN included).\n"
    "RuntimeError\n"
    "    \"No #CHROM header found in VCF\", \"#CHROM header too short\" (a header without\n"
    "    sample columns), the system's text for a file that cannot be opened or read,\n"
    "    and the sample selection errors:\n" VESKAR_READER_SAMPLE_SELECTION_DOC VESKAR_READER_CONVERSION_RAISES_DOC
    "\n" VESKAR_READER_QC_NOTES_DOC
    "\n"
    "Examples\n"
    "--------\n"
    ">>> w = veskar.VcfStreamWriter(\"toy.vcf\", [\"a\", \"b\", \"c\"])\n"
    ">>> g = np.array([[0, 1, 2], [2, -9, 2], [1, 1, 0]], dtype=np.int8)\n"
    ">>> w.write_chunk(g, [veskar.SiteInfo(\"1\", p, \"A\", \"G\") for p in (100, 200, 300)])\n"
    ">>> w.close()\n"
    ">>> reader = veskar.VcfChunkReader(\"toy.vcf\", fill_missing=False)\n"
    ">>> reader.sample_ids\n"
    "['a', 'b', 'c']\n"
    ">>> geno, sites = reader.next_chunk(2)\n"
    ">>> geno\n"
    "array([[ 0.,  1.,  2.],\n"
    "       [ 0., -9.,  0.]], dtype=float32)\n"
    ">>> [(s.pos, s.ref_allele, s.alt_allele) for s in sites]\n"
    "[(100, 'A', 'G'), (200, 'G', 'A')]\n"
    ">>> reader.next_chunk(2)[0]\n"
    "array([[1., 1., 0.]], dtype=float32)\n"
    ">>> reader.next_chunk(2) is None\n"
    "True"};
ChunkReaderClass<gfreader::HmpChunkReader, false, stream_reader_new<gfreader::HmpChunkReader>> g_hmp_class{
    "HmpChunkReader",
    "HmpChunkReader" VESKAR_STREAM_READER_PARAMS
    "\n--\n\n"
    "Read a HapMap genotype file, plain or gzip, in chunks of quality-controlled markers.\n"
    "\n"
    "Each call of `next_chunk` returns the next markers that pass quality control, as a\n"
    "float32 matrix of markers by selected samples with one SiteInfo per row. The file is\n"
    "read once, front to back, on the calling thread; a file that starts with gzip's magic\n"
    "bytes is read as gzip, whatever its name. The first line that is not empty and does not start with \"#\" is the\n"
    "header; its columns from the twelfth on are the samples. Each later line is one marker:\n"
    "alleles in column 2, chromosome in column 3, position in column 4 and one call per\n"
    "sample from column 12, split on TAB, or on white space when a line has fewer than 12\n"
    "TAB-separated fields. A call is two letters (AG), two letters with a separator (A/G) or\n"
    "an IUPAC code (R for A/G, Y, S, W, K, M); \"NN\", \"N\", \"-\", \"--\", \".\", \"NA\", \"./.\" and\n"
    "\".|.\" are missing. The marker's two alleles are the first two bases named in the alleles\n"
    "column (A/G gives ``ref_allele`` A and ``alt_allele`` G), else taken from the calls; a\n"
    "value counts the copies of ``alt_allele``, and a call naming another base is missing.\n"
    "There is no marker selection and no close method.\n"
    "\n"
    "Iterating the reader, ``for geno, sites in reader``, reads the chunks of `next_chunk`\n"
    "with the reader's `chunk_size` (1000 markers unless set).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    The HapMap file.\n" VESKAR_READER_QC_PARAMS_DOC VESKAR_READER_SAMPLE_PARAMS_DOC VESKAR_READER_MODEL_PARAMS_DOC
    "\n"
    "Raises\n"
    "------\n"
    "FileNotFoundError\n"
    "    When an input file does not exist (also a RuntimeError); `filename` names it.\n"
    "ValueError\n"
    "    \"model must be one of: add, dom, rec, het\" and \"het_threshold must be within\n"
    "    [0, 0.5]\" (NaN included).\n"
    "RuntimeError\n"
    "    \"No HapMap header found\", \"Malformed HapMap header: expected >=12 columns\", the\n"
    "    system's text for a file that cannot be opened or read,\n"
    "    and the sample selection errors:\n" VESKAR_READER_SAMPLE_SELECTION_DOC VESKAR_READER_CONVERSION_RAISES_DOC
    "\n" VESKAR_READER_QC_NOTES_DOC
    "\n"
    "Examples\n"
    "--------\n"
    ">>> w = veskar.HmpStreamWriter(\"toy.hmp.gz\", [\"a\", \"b\", \"c\"])\n"
    ">>> g = np.array([[0, 1, 2], [2, -9, 2], [1, 1, 0]], dtype=np.int8)\n"
    ">>> w.write_chunk(g, [veskar.SiteInfo(\"1\", p, \"A\", \"G\") for p in (100, 200, 300)])\n"
    ">>> w.close()\n"
    ">>> reader = veskar.HmpChunkReader(\"toy.hmp.gz\", sample_ids=[\"c\", \"a\"])\n"
    ">>> geno, sites = reader.next_chunk(5)\n"
    ">>> geno\n"
    "array([[2., 0.],\n"
    "       [0., 0.],\n"
    "       [0., 1.]], dtype=float32)\n"
    ">>> [(s.pos, s.ref_allele, s.alt_allele) for s in sites]\n"
    "[(100, 'A', 'G'), (200, 'G', 'A'), (300, 'A', 'G')]"};

}  // namespace

template <>
ClassDef& class_def<gfreader::VcfChunkReader>() {
  return g_vcf_class.def;
}
template <>
ClassDef& class_def<gfreader::HmpChunkReader>() {
  return g_hmp_class.def;
}

VESKAR_FUNCTION(count_vcf_snps, "count_vcf_snps(path)",
                "Count the data lines of a VCF file, plain or gzip.\n"
                "\n"
                "A line counts when it does not start with \"#\" and is not blank; records that the VCF\n"
                "chunk reader skips (fewer than ten fields, no GT key) are counted too. A file that\n"
                "starts with gzip's magic bytes is read as gzip, whatever its name.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "path : str or os.PathLike\n"
                "    The VCF file.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "int\n"
                "    The number of data lines.\n"
                "\n"
                "Raises\n"
                "------\n"
                "FileNotFoundError\n"
                "    When an input file does not exist (also a RuntimeError); `filename` names it.\n"
                "RuntimeError\n"
                "    When the file cannot be opened (the system's text).\n"
                "OSError\n"
                "    When a line cannot be read: damaged gzip data, text that is not UTF-8, a system\n"
                "    error.\n"
                "TypeError\n"
                "    For a `path` that is not a str or os.PathLike.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> w = veskar.VcfStreamWriter(\"toy.vcf\", [\"a\", \"b\"])\n"
                ">>> sites = [veskar.SiteInfo(\"1\", p, \"A\", \"G\") for p in (100, 200, 300)]\n"
                ">>> w.write_chunk(np.array([[0, 1], [2, -9], [1, 1]], dtype=np.int8), sites)\n"
                ">>> w.close()\n"
                ">>> veskar.count_vcf_snps(\"toy.vcf\")\n"
                "3\n") {
  return own(PyLong_FromUnsignedLongLong(gfcore::count_vcf_snps(args.path("path")))).release();
}

VESKAR_FUNCTION(count_hmp_snps, "count_hmp_snps(path)",
                "Count the marker lines of a HapMap file, plain or gzip.\n"
                "\n"
                "Lines that are blank or start with \"#\" are passed over; the first other line is the\n"
                "header and is not counted, and every later one counts, whatever its fields. A file that\n"
                "starts with gzip's magic bytes is read as gzip, whatever its name.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "path : str or os.PathLike\n"
                "    The HapMap file.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "int\n"
                "    The number of marker lines (0 for a file holding only its header).\n"
                "\n"
                "Raises\n"
                "------\n"
                "FileNotFoundError\n"
                "    When an input file does not exist (also a RuntimeError); `filename` names it.\n"
                "RuntimeError\n"
                "    When the file cannot be opened (the system's text), and \"No HapMap header found in\n"
                "    file\" when it holds no header.\n"
                "OSError\n"
                "    When a line cannot be read: damaged gzip data, text that is not UTF-8, a system\n"
                "    error.\n"
                "TypeError\n"
                "    For a `path` that is not a str or os.PathLike.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> w = veskar.HmpStreamWriter(\"toy.hmp.gz\", [\"a\", \"b\"])\n"
                ">>> sites = [veskar.SiteInfo(\"1\", p, \"A\", \"G\") for p in (100, 200, 300)]\n"
                ">>> w.write_chunk(np.array([[0, 1], [2, -9], [1, 1]], dtype=np.int8), sites)\n"
                ">>> w.close()\n"
                ">>> veskar.count_hmp_snps(\"toy.hmp.gz\")\n"
                "3\n") {
  return own(PyLong_FromUnsignedLongLong(gfcore::count_hmp_snps(args.path("path")))).release();
}

}  // namespace veskar::py
