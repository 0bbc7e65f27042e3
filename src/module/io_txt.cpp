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
    r.path = a.path("path");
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

ChunkReaderClass<gfreader::TxtChunkReader, true, txt_reader_new> g_txt_class{
    "TxtChunkReader", VESKAR_TXT_READER_SIG
    "\n--\n\n"
    "Read a numeric genotype matrix in chunks of markers, values as stored.\n"
    "\n"
    "The matrix holds one row per marker and one column per sample: a float32 NPY file (C\n"
    "order, one or two dimensions), or delimited text (.txt, .tsv, .csv) that is converted\n"
    "once into an NPY cache beside it, named with \"~\" before the base name (geno.txt gives\n"
    "~geno.npy), and reused while it is newer than the text and its side files (a stale\n"
    "cache is rebuilt, with a warning on standard error). The sample IDs come from the .id\n"
    "file beside the matrix (geno.id, one ID per line). The sites come from a site table\n"
    "(geno.site, geno.site.tsv, geno.sites.tsv and the like: chromosome, position,\n"
    "reference and alternative allele, by header names or in that order), else from\n"
    "geno.bim, else from the cached site table ~geno.bim written by an earlier open; without\n"
    "any of them each row gets a placeholder site (chromosome \"N\", position = row number\n"
    "from 1, alleles \"N\"). The sites are written to ~geno.bim. Unlike the other chunk\n"
    "readers this one has no quality control: every visited marker lands in the chunk with\n"
    "its values unchanged (-9 and NaN included) and its site as read. At most one marker\n"
    "selection and one sample selection may be given. The matrix stays mapped until the\n"
    "reader is destroyed; there is no close method.\n"
    "\n"
    "Iterating the reader, ``for geno, sites in reader``, reads the chunks of `next_chunk`\n"
    "with the reader's `chunk_size` (1000 markers unless set).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    The matrix file (.npy, .txt, .tsv or .csv), or its prefix (geno for geno.txt or its\n"
    "    cache).\n"
    "delimiter : str, optional\n"
    "    Field separator of a text matrix: one character, or the two characters ``\\t`` for\n"
    "    TAB; white space always separates too, and empty fields are dropped. None (or\n"
    "    blank) splits on white space, \",\" and \";\". In the text, \"-\", \".\", \"NA\", \"NaN\" and\n"
    "    \"NULL\" (any case) read as -9.0.\n" VESKAR_READER_MARKER_PARAMS_DOC VESKAR_READER_SAMPLE_PARAMS_DOC
    "\n"
    "Raises\n"
    "------\n"
    "FileNotFoundError\n"
    "    When an input file does not exist (also a RuntimeError); `filename` names it.\n"
    "RuntimeError\n"
    "    When the matrix or a side file cannot be found or read, for example \"text matrix\n"
    "    not found: {path}\", \"NPY file not found: {path}\", \"no sample IDs found in {path}\",\n"
    "    \"column count mismatch at {path}:{line}: expected {n}, got {m}\", \"invalid float at\n"
    "    {path}:{line} -> invalid float token: {text}\", \"sample ID count mismatch: ids={n},\n"
    "    matrix columns={m}\", \"NPY dtype is not float32\", \"bim row count mismatch: ...\" or a\n"
    "    delimiter longer than one character; and the selection errors:\n" VESKAR_READER_SAMPLE_SELECTION_DOC
        VESKAR_READER_MARKER_SELECTION_DOC VESKAR_READER_CONVERSION_RAISES_DOC
    "\n"
    "Examples\n"
    "--------\n"
    ">>> matrix = np.array([[0, 1, 2], [2, -9, 0.5], [1, 1, 1]], dtype=np.float32)\n"
    ">>> np.save(\"geno.npy\", matrix)\n"
    ">>> _ = open(\"geno.id\", \"w\").write(\"a\\nb\\nc\\n\")\n"
    ">>> reader = veskar.TxtChunkReader(\"geno.npy\", snp_indices=[2, 0],\n"
    "...                                sample_indices=[2, 0])\n"
    ">>> reader.n_samples, reader.n_snps, reader.sample_ids\n"
    "(2, 2, ['c', 'a'])\n"
    ">>> geno, sites = reader.next_chunk(5)\n"
    ">>> geno\n"
    "array([[1., 1.],\n"
    "       [2., 0.]], dtype=float32)\n"
    ">>> [(s.chrom, s.pos) for s in sites]\n"
    "[('N', 3), ('N', 1)]"};

}  // namespace

template <>
ClassDef& class_def<gfreader::TxtChunkReader>() {
  return g_txt_class.def;
}

}  // namespace veskar::py
