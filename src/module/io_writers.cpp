// Stream-writer bindings: PlinkStreamWriter, VcfStreamWriter, HmpStreamWriter.
#include "io/gfreader/stream_writers.hpp"
#include "module/classes.hpp"
#include "module/io_readers.hpp"
#include "module/io_siteinfo.hpp"

namespace veskar::py {

namespace {

// Documentation of the writers' members, composed per class.
#define VESKAR_WRITE_CHUNK_PARAMS_DOC                                                     \
  "Parameters\n"                                                                          \
  "----------\n"                                                                          \
  "geno_chunk : numpy.ndarray of int8, shape (m_chunk, n_samples)\n"                      \
  "    SNP-major: one row per marker, one column per sample (any strides); 0, 1 or 2\n"   \
  "    copies of the marker's ``alt_allele``, and -9 (or any other value) for missing.\n" \
  "sites : sequence of SiteInfo\n"                                                        \
  "    The markers' sites, one per row: length m_chunk.\n"                                \
  "\n"                                                                                    \
  "Returns\n"                                                                             \
  "-------\n"                                                                             \
  "None\n"
#define VESKAR_WRITE_CHUNK_SHAPE_DOC                                                       \
  "Raises\n"                                                                               \
  "------\n"                                                                               \
  "ValueError\n"                                                                           \
  "    \"n_samples mismatch: writer expects {n}, got {m}\" and \"sites length mismatch:\n" \
  "    sites={s}, m_chunk={m}\"; and, before anything of the chunk is written,\n"
#define VESKAR_WRITE_CHUNK_FAILURE_DOC                                                     \
  "OSError\n"                                                                              \
  "    When writing fails (the system's text); the writer's output is then removed, and\n" \
  "    every later write_chunk, flush or close raises the same error.\n"                   \
  "TypeError\n"                                                                            \
  "    For a `geno_chunk` that is not a 2-D int8 array, or a site that is not a SiteInfo.\n"
constexpr const char* kPlinkChunkDoc =
    "write_chunk(geno_chunk, sites)\n"
    "\n"
    "Append a chunk of markers: its .bim lines, then one .bed row per marker.\n"
    "\n" VESKAR_WRITE_CHUNK_PARAMS_DOC "\n" VESKAR_WRITE_CHUNK_SHAPE_DOC
    "    \"sites[{i}].chrom is empty or contains white space\" (the same for ``ref_allele`` and\n"
    "    ``alt_allele``): such a field would shift the columns of the .bim.\n" VESKAR_WRITE_CHUNK_FAILURE_DOC;
constexpr const char* kVcfChunkDoc =
    "write_chunk(geno_chunk, sites)\n"
    "\n"
    "Append a chunk of markers, one VCF record per row.\n"
    "\n" VESKAR_WRITE_CHUNK_PARAMS_DOC "\n" VESKAR_WRITE_CHUNK_SHAPE_DOC
    "    \"sites[{i}].chrom contains a TAB or line break\" (the same for ``ref_allele`` and\n"
    "    ``alt_allele``) and \"sites[{i}].chrom begins with '#'\": the record would break its\n"
    "    line or read as a comment.\n"
    "RuntimeError\n"
    "    \"writer is closed\" after `close`.\n" VESKAR_WRITE_CHUNK_FAILURE_DOC;
constexpr const char* kHmpChunkDoc =
    "write_chunk(geno_chunk, sites)\n"
    "\n"
    "Append a chunk of markers, one HapMap line per row.\n"
    "\n" VESKAR_WRITE_CHUNK_PARAMS_DOC "\n" VESKAR_WRITE_CHUNK_SHAPE_DOC
    "    \"sites[{i}].chrom contains a TAB or line break\", \"sites[{i}].chrom begins with '#'\"\n"
    "    and \"sites[{i}].chrom begins with '#' after white space\": the line would break or\n"
    "    read as a comment.\n"
    "RuntimeError\n"
    "    \"writer is closed\" after `close`.\n" VESKAR_WRITE_CHUNK_FAILURE_DOC;
// The text writers' output, and the parameters and errors of their constructors.
// Every writer is a context manager.
#define VESKAR_WRITER_CONTEXT_DOC                                                             \
  "A writer is a context manager: ``with`` closes it when the block ends, and an exception\n" \
  "in the block removes its output (an earlier file at its name stays, unless a `flush` in\n" \
  "the block had replaced it) and goes on; after a `close` the output is finished and\n"      \
  "stays. A closed writer cannot enter another block.\n"
#define VESKAR_TEXT_WRITER_DOC                                                                   \
  "The output goes through an 8192-byte buffer, gzip-compressed (deflate level 6) when\n"        \
  "`path` ends in \".gz\", and appears under its name at the first `flush` or `close`;\n"        \
  "`close` finishes a gzip stream. A writer destroyed without `close` is closed then,\n"         \
  "failures ignored.\n"                                                                          \
  "\n" VESKAR_WRITER_CONTEXT_DOC                                                                 \
  "\n"                                                                                           \
  "Parameters\n"                                                                                 \
  "----------\n"                                                                                 \
  "path : str or os.PathLike\n"                                                                  \
  "    The output file, replaced when it exists; a name ending in \".gz\" (exactly, case\n"      \
  "    sensitive) gives gzip output.\n"                                                          \
  "sample_ids : sequence of str\n"                                                               \
  "    The sample IDs, in column order; none may hold a TAB or line break, and the last may\n"   \
  "    not be empty or end with white space (it ends the header line).\n"                        \
  "\n"                                                                                           \
  "Raises\n"                                                                                     \
  "------\n"                                                                                     \
  "FileNotFoundError\n"                                                                          \
  "    When the output's folder does not exist (also an OSError); `filename` names the file.\n"  \
  "ValueError\n"                                                                                 \
  "    \"sample_ids is empty\", \"sample_ids[{i}] contains a TAB or line break\" and\n"          \
  "    \"sample_ids[{i}] ends the header line and is empty or ends with white space\", before\n" \
  "    the file is created.\n"                                                                   \
  "OSError\n"                                                                                    \
  "    When the file cannot be created or written (the system's text).\n"                        \
  "TypeError\n"                                                                                  \
  "    For an argument of the wrong type, a str given for a sequence included.\n"
// The end of the documentation of PlinkStreamWriter's flush and close.
#define VESKAR_PLINK_WRITER_TAIL_DOC                                                       \
  "Returns\n"                                                                              \
  "-------\n"                                                                              \
  "None\n"                                                                                 \
  "\n"                                                                                     \
  "Raises\n"                                                                               \
  "------\n"                                                                               \
  "OSError\n"                                                                              \
  "    When writing fails (the system's text); the writer's files are then removed, and\n" \
  "    every later write_chunk, flush or close raises the same error.\n"
constexpr const char* kTextFlushDoc =
    "Flush buffered bytes.\n"
    "For gzip output, this flushes encoder buffers but does not finalize gzip trailer.\n"
    "\n"
    "Everything written so far becomes readable under the output's name (the file appears\n"
    "there at the first flush or close).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "None\n"
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "    \"writer is closed\" after `close`.\n"
    "OSError\n"
    "    When writing fails (the system's text); the output is then removed, and every later\n"
    "    write_chunk, flush or close raises the same error.\n";
constexpr const char* kTextCloseDoc =
    "Close writer. For gzip output, this finalizes the gzip stream (writes trailer).\n"
    "\n"
    "The writer is closed at once, even when finishing the output fails; a second close does\n"
    "nothing. After it, write_chunk and flush raise RuntimeError \"writer is closed\"; the\n"
    "getters keep working. A writer destroyed without close is closed then, failures\n"
    "ignored.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "None\n"
    "\n"
    "Raises\n"
    "------\n"
    "OSError\n"
    "    When finishing the output fails (the system's text); the output is then removed.\n";
constexpr const char* kWriterNSamplesDoc = "Number of samples: the columns every chunk must have.";
constexpr const char* kWriterWrittenSnpsDoc = "Number of markers written so far.";

// The chunk and its sites, converted in signature order.
struct ChunkArgs {
  Array<const std::int8_t, 2> geno;
  std::vector<gfcore::SiteInfo> sites;
};

ChunkArgs chunk_args(Args& a) {
  ChunkArgs c;
  c.geno = a.array<const std::int8_t, 2>("geno_chunk");
  for (const Ref& item : a.sequence("sites")) c.sites.push_back(extract_site_info(item.get()));
  return c;
}

template <class W>
PyObject* writer_write_chunk(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature("write_chunk(geno_chunk, sites)");
  return call_method<W>(self, sig, Borrow::Exclusive, a, n, kw, [](W& w, Args& args) -> PyObject* {
    const ChunkArgs c = chunk_args(args);
    w.write_chunk(strided_view(c.geno), c.sites);
    Py_RETURN_NONE;
  });
}

template <class W>
PyObject* writer_flush(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature("flush()");
  return call_method<W>(self, sig, Borrow::Exclusive, a, n, kw, [](W& w, Args&) -> PyObject* {
    w.flush();
    Py_RETURN_NONE;
  });
}

template <class W>
PyObject* writer_close(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature("close()");
  return call_method<W>(self, sig, Borrow::Exclusive, a, n, kw, [](W& w, Args&) -> PyObject* {
    w.close();
    Py_RETURN_NONE;
  });
}

constexpr const char* kWriterEnterDoc =
    "__enter__($self)\n--\n\n"
    "Return the writer itself, for ``with ... as writer``.\n"
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "    \"writer is closed\" after `close` (or after a block that raised).";
constexpr const char* kWriterExitDoc =
    "__exit__($self, exc_type, exc_value, traceback)\n--\n\n"
    "Close the writer at the end of a ``with`` block, or discard its output on an exception.\n"
    "\n"
    "When the block ends normally this is `close`. When it raises, the writer's files are\n"
    "removed, under their temporary names or, after a `flush`, under their own; an earlier\n"
    "file at a name stays as it was unless a `flush` in the block had replaced it. The\n"
    "writer is closed then: `write_chunk` and `flush` raise RuntimeError \"writer is\n"
    "closed\", and dropping it writes nothing. After a `close` in the block the output is\n"
    "finished: an exception then leaves it in place.\n"
    "\n" VESKAR_EXIT_PARAMS_DOC
    "\n"
    "\n"
    "Raises\n"
    "------\n"
    "OSError\n"
    "    When closing fails (the system's text); the output is removed then.";

// A writer is its own context: the block's end closes it, an exception in the block discards
// its output (a half-written file must not read as complete) and goes on.
template <class W>
PyObject* writer_enter(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature("__enter__()");
  return call_method<W>(self, sig, Borrow::Shared, a, n, kw, [self](const W& w, Args&) {
    // A closed writer's output is finished: a block on it could only write nothing, or lose it.
    if (w.closed()) runtime_error("writer is closed");
    return Py_NewRef(self);
  });
}

template <class W>
PyObject* writer_exit(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature("__exit__(exc_type, exc_value, traceback)");
  return call_method<W>(self, sig, Borrow::Exclusive, a, n, kw, [](W& w, Args& args) -> PyObject* {
    if (args.raw("exc_type") == Py_None) {
      w.close();
    } else {
      w.discard();
    }
    Py_RETURN_FALSE;
  });
}

template <class W>
PyObject* writer_n_samples(PyObject* self, void*) {
  return call_getter<W>(self, [](const W& w) { return own(PyLong_FromUnsignedLongLong(w.n_samples())); });
}
template <class W>
PyObject* writer_written_snps(PyObject* self, void*) {
  return call_getter<W>(self, [](const W& w) { return own(PyLong_FromUnsignedLongLong(w.written_snps())); });
}

template <class W>
struct WriterClass {
  std::string docs[3];
  PyMethodDef methods[6];
  PyGetSetDef getset[3] = {
      {"n_samples", writer_n_samples<W>, nullptr, kWriterNSamplesDoc, nullptr},
      {"written_snps", writer_written_snps<W>, nullptr, kWriterWrittenSnpsDoc, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  ClassDef def;
  ClassRegistrar registrar;
  WriterClass(const char* name, const char* doc, newfunc make, const char* write_doc, const char* flush_doc,
              const char* close_doc)
      : docs{std::string("write_chunk($self, geno_chunk, sites)\n--\n\n") + write_doc,
             std::string("flush($self)\n--\n\n") + flush_doc, std::string("close($self)\n--\n\n") + close_doc},
        methods{{"write_chunk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_write_chunk<W>)),
                 METH_FASTCALL | METH_KEYWORDS, docs[0].c_str()},
                {"flush", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_flush<W>)),
                 METH_FASTCALL | METH_KEYWORDS, docs[1].c_str()},
                {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_close<W>)),
                 METH_FASTCALL | METH_KEYWORDS, docs[2].c_str()},
                {"__enter__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_enter<W>)),
                 METH_FASTCALL | METH_KEYWORDS, kWriterEnterDoc},
                {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_exit<W>)),
                 METH_FASTCALL | METH_KEYWORDS, kWriterExitDoc},
                {nullptr, nullptr, 0, nullptr}},
        def{name, doc, methods, getset, make, instance_dealloc<W>, sizeof(Instance<W>)},
        registrar(def) {}
};

#define VESKAR_PLINK_WRITER_SIG "PlinkStreamWriter(prefix, sample_ids, phenotype)"

PyObject* plink_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig = parse_signature(VESKAR_PLINK_WRITER_SIG);
  return construct<gfreader::PlinkStreamWriter>(type, sig, args, kwargs, [](Args& a) {
    const std::string prefix = a.path("prefix");
    const auto ids = a.strings("sample_ids");
    std::optional<std::vector<double>> phenotype;
    PyObject* ph = a.raw("phenotype");
    if (ph && ph != Py_None) {
      phenotype.emplace();
      for (const Ref& v : to_sequence(ph, "phenotype")) phenotype->push_back(to_f64(v.get(), "phenotype"));
    }
    return gfreader::PlinkStreamWriter(prefix, ids, phenotype);
  });
}

template <class W>
PyObject* text_writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig = parse_signature(class_def<W>().doc);
  return construct<W>(type, sig, args, kwargs, [](Args& a) {
    const std::string path = a.path("path");
    return W(path, a.strings("sample_ids"));
  });
}

}  // namespace

template <>
ClassDef& class_def<gfreader::PlinkStreamWriter>();
template <>
ClassDef& class_def<gfreader::VcfStreamWriter>();
template <>
ClassDef& class_def<gfreader::HmpStreamWriter>();

namespace {

WriterClass<gfreader::PlinkStreamWriter> g_plink_class{
    "PlinkStreamWriter",
    VESKAR_PLINK_WRITER_SIG
    "\n--\n\n"
    "Write genotype chunks to a PLINK BED/BIM/FAM file set.\n"
    "\n"
    "The constructor writes the .fam at once: one line per sample with the ID as family and\n"
    "individual ID, father and mother 0, sex 1 and the phenotype. Each `write_chunk` appends\n"
    "one .bim line per marker (chromosome, the name \"{chrom}_{pos}\", genetic distance 0,\n"
    "position, ``ref_allele`` in column 5 and ``alt_allele`` in column 6) and one SNP-major\n"
    ".bed row of (n_samples + 3) // 4 bytes: 2 bits per sample from the lowest bits up, 00,\n"
    "10 and 11 for 0, 1 and 2 copies of ``alt_allele``, and 01 (missing) for any other value\n"
    "and for the unused slots of the row's last byte. The files are written through\n"
    "8192-byte buffers and appear under their names at the first `flush` or `close`, or when\n"
    "the writer is destroyed (which flushes, failures ignored).\n"
    "\n" VESKAR_WRITER_CONTEXT_DOC
    "\n"
    "Parameters\n"
    "----------\n"
    "prefix : str or os.PathLike\n"
    "    Path prefix of the output: prefix.bed, prefix.bim and prefix.fam (existing files are\n"
    "    replaced).\n"
    "sample_ids : sequence of str\n"
    "    The sample IDs, in column order; none empty or holding white space.\n"
    "phenotype : sequence of float or None\n"
    "    One finite phenotype per sample, written to the .fam as the shortest decimal that\n"
    "    reads back as the same float64, without exponent or trailing \".0\" (1.0 as \"1\", 2.5\n"
    "    as \"2.5\"); None writes -9 for every sample. Required: pass None for none.\n"
    "\n"
    "Raises\n"
    "------\n"
    "FileNotFoundError\n"
    "    When the output's folder does not exist (also an OSError); `filename` names the file.\n"
    "ValueError\n"
    "    \"sample_ids is empty\", \"phenotype length mismatch: phenotype={n}, n_samples={m}\",\n"
    "    \"sample_ids[{i}] is empty or contains white space\" and \"phenotype[{i}] is not a\n"
    "    finite number\".\n"
    "OSError\n"
    "    When a file cannot be created or written (the system's text).\n"
    "TypeError\n"
    "    For an argument of the wrong type, a str given for a sequence included.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> w = veskar.PlinkStreamWriter(\"toy\", [\"a\", \"b\"], [1.0, 2.5])\n"
    ">>> sites = [veskar.SiteInfo(\"1\", 100, \"A\", \"G\"), veskar.SiteInfo(\"2\", 5, \"C\", \"T\")]\n"
    ">>> w.write_chunk(np.array([[0, 2], [1, -9]], dtype=np.int8), sites)\n"
    ">>> w.n_samples, w.written_snps\n"
    "(2, 2)\n"
    ">>> w.close()\n"
    ">>> [line.split() for line in open(\"toy.fam\")]\n"
    "[['a', 'a', '0', '0', '1', '1'], ['b', 'b', '0', '0', '1', '2.5']]\n"
    ">>> [line.split() for line in open(\"toy.bim\")]\n"
    "[['1', '1_100', '0', '100', 'A', 'G'], ['2', '2_5', '0', '5', 'C', 'T']]\n"
    ">>> list(open(\"toy.bed\", \"rb\").read())\n"
    "[108, 27, 1, 92, 86]\n",
    plink_new,
    kPlinkChunkDoc,
    "Flush buffered bytes to disk.\n"
    "\n"
    "Writes out the .bed buffer, then the .bim buffer; the three files appear under their\n"
    "names at the first flush or close.\n"
    "\n" VESKAR_PLINK_WRITER_TAIL_DOC,
    "Flush buffered bytes to disk. The files stay open until the writer is destroyed, which\n"
    "closes them.\n"
    "\n"
    "Close does what flush does: the writer stays usable, and write_chunk, flush and close\n"
    "keep working after it.\n"
    "\n" VESKAR_PLINK_WRITER_TAIL_DOC};
WriterClass<gfreader::VcfStreamWriter> g_vcf_class{
    "VcfStreamWriter",
    "VcfStreamWriter(path, sample_ids)\n--\n\n"
    "Write genotype chunks to a VCF 4.2 file with GT only, plain or gzip.\n"
    "\n"
    "The constructor writes the header at once: \"##fileformat=VCFv4.2\", the FORMAT line of\n"
    "GT and the \"#CHROM\" line with the sample IDs. Each row of `write_chunk` becomes one\n"
    "record: CHROM and POS of its site, ID \"{chrom}_{pos}\", REF and ALT the site's alleles as\n"
    "held, QUAL \".\", FILTER \"PASS\", INFO \".\", FORMAT \"GT\", then 0/0, 0/1 and 1/1 for 0, 1\n"
    "and 2 copies of ALT and ./. for any other value.\n"
    "\n" VESKAR_TEXT_WRITER_DOC
    "\n"
    "Examples\n"
    "--------\n"
    ">>> w = veskar.VcfStreamWriter(\"toy.vcf\", [\"a\", \"b\"])\n"
    ">>> sites = [veskar.SiteInfo(\"1\", 100, \"A\", \"G\"), veskar.SiteInfo(\"2\", 5, \"C\", \"T\")]\n"
    ">>> w.write_chunk(np.array([[0, 1], [2, -9]], dtype=np.int8), sites)\n"
    ">>> w.n_samples, w.written_snps\n"
    "(2, 2)\n"
    ">>> w.close()\n"
    ">>> open(\"toy.vcf\").read().splitlines()[-1].split()\n"
    "['2', '5', '2_5', 'C', 'T', '.', 'PASS', '.', 'GT', '1/1', './.']\n"
    "\n"
    "In a ``with`` block the writer is closed at its end:\n"
    "\n"
    ">>> with veskar.VcfStreamWriter(\"toy.vcf.gz\", [\"a\", \"b\"]) as w:\n"
    "...     w.write_chunk(np.array([[0, 1], [2, -9]], dtype=np.int8), sites)\n"
    ">>> veskar.count_vcf_snps(\"toy.vcf.gz\")\n"
    "2\n",
    text_writer_new<gfreader::VcfStreamWriter>,
    kVcfChunkDoc,
    kTextFlushDoc,
    kTextCloseDoc};
WriterClass<gfreader::HmpStreamWriter> g_hmp_class{
    "HmpStreamWriter",
    "HmpStreamWriter(path, sample_ids)\n--\n\n"
    "Write genotype chunks to a HapMap genotype file, plain or gzip.\n"
    "\n"
    "The constructor writes the header line at once: \"rs#\", \"alleles\", \"chrom\", \"pos\",\n"
    "\"strand\", \"assembly#\", \"center\", \"protLSID\", \"assayLSID\", \"panelLSID\", \"QCcode\" and the\n"
    "sample IDs. Each row of `write_chunk` becomes one line: the name \"{chrom}_{pos}\", the\n"
    "alleles \"R/A\", chromosome, position, strand \"+\", six times \".\", then RR, RA and AA for\n"
    "0, 1 and 2 copies of A and NN for any other value. R and A are the first letters of\n"
    "``ref_allele`` and ``alt_allele``, upper-cased, or N when that is not A, C, G or T; an A\n"
    "equal to R becomes C when R is A and A otherwise.\n"
    "\n" VESKAR_TEXT_WRITER_DOC
    "\n"
    "Examples\n"
    "--------\n"
    ">>> w = veskar.HmpStreamWriter(\"toy.hmp\", [\"a\", \"b\", \"c\"])\n"
    ">>> sites = [veskar.SiteInfo(\"1\", 100, \"a\", \"g\"), veskar.SiteInfo(\"2\", 5, \"T\", \"T\")]\n"
    ">>> w.write_chunk(np.array([[0, 1, 2], [2, -9, 1]], dtype=np.int8), sites)\n"
    ">>> w.close()\n"
    ">>> [line.split() for line in open(\"toy.hmp\")][1:]\n"
    "[['1_100', 'A/G', '1', '100', '+', '.', '.', '.', '.', '.', '.', 'AA', 'AG', 'GG'],\n"
    " ['2_5', 'T/A', '2', '5', '+', '.', '.', '.', '.', '.', '.', 'AA', 'NN', 'TA']]\n",
    text_writer_new<gfreader::HmpStreamWriter>,
    kHmpChunkDoc,
    kTextFlushDoc,
    kTextCloseDoc};

}  // namespace

template <>
ClassDef& class_def<gfreader::PlinkStreamWriter>() {
  return g_plink_class.def;
}
template <>
ClassDef& class_def<gfreader::VcfStreamWriter>() {
  return g_vcf_class.def;
}
template <>
ClassDef& class_def<gfreader::HmpStreamWriter>() {
  return g_hmp_class.def;
}

}  // namespace veskar::py
