// GWAS table loader: load_gwas_triplet_fast. Runs on the calling thread with the interpreter
// lock held; only the reading (and decompression) of the file runs on a second thread.
#include "io/gwasio/gwas_table.hpp"
#include "module/binding.hpp"

namespace veskar::py {

namespace {

void append(PyObject* list, PyObject* item) {
  Ref owned(item);
  if (PyList_Append(list, item) != 0) throw PythonErrorSet{};
}

}  // namespace

VESKAR_FUNCTION(
    load_gwas_triplet_fast, "load_gwas_triplet_fast(path, chrom_candidates, pos_candidates, p_candidates)",
    "Read the chromosome, position and p-value columns of a GWAS result table.\n"
    "\n"
    "The table is delimited text, plain or gzip (a name ending in \".gz\" in any letter\n"
    "case). Its header is the first line, lines starting with \"##\" and empty lines aside,\n"
    "with at least three fields in which each candidate list finds a column; its\n"
    "delimiter (TAB if the line holds one, else a comma if it holds one, else runs of white\n"
    "space) is used for every data row. Data rows are kept when their chromosome is not\n"
    "empty, their position is a finite number and their p-value lies in (0, 1]; other\n"
    "rows, and lines starting with \"#\", are skipped.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    The table's file name.\n"
    "chrom_candidates : sequence of str\n"
    "    Names of the chromosome column, in order of preference.\n"
    "pos_candidates : sequence of str\n"
    "    Names of the position column, in order of preference.\n"
    "p_candidates : sequence of str\n"
    "    Names of the p-value column, in order of preference.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "chrom : list of str\n"
    "    Chromosome of each kept row, as written (trimmed).\n"
    "pos : list of float\n"
    "    Position of each kept row.\n"
    "p : list of float\n"
    "    P-value of each kept row.\n"
    "chrom_column : str\n"
    "    The header cell of the chromosome column, as written (trimmed).\n"
    "pos_column : str\n"
    "    The header cell of the position column.\n"
    "p_column : str\n"
    "    The header cell of the p-value column.\n"
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "    \"failed to open {path}: {error}\", \"failed to read {path}:{line}: {error}\" (a line\n"
    "    that is not UTF-8 included), \"Cannot detect required columns (chrom/pos/pvalue)\n"
    "    from header.\" when no line holds all three columns, \"No valid SNP rows after\n"
    "    filtering (pos/pvalue).\" when no row is kept.\n"
    "TypeError\n"
    "    For a `path` that is not a str, or a candidate list that is a str or holds\n"
    "    something other than str.\n"
    "\n"
    "Notes\n"
    "-----\n"
    "Header cells are compared after trimming, removing surrounding double then single\n"
    "quotes and leading byte-order marks, and lower-casing ASCII letters; candidates are\n"
    "lower-cased and tried in list order, each against the header from the left, so the\n"
    "first candidate present wins. Data fields are only trimmed (a quoted number is no\n"
    "number). The file is read and inflated on a second thread; the rows become objects\n"
    "on the calling thread, which keeps the interpreter lock.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> text = \"## toy\\nCHR\\tBP\\tP\\n1\\t100\\t0.01\\n1\\t250\\t1.5\\n2\\t300\\t1e-8\\nX\\t50\\tNA\\n\"\n"
    ">>> _ = open(\"toy.assoc\", \"w\").write(text)\n"
    ">>> veskar.load_gwas_triplet_fast(\"toy.assoc\", [\"chrom\", \"chr\"], [\"pos\", \"bp\"], [\"p\"])\n"
    "(['1', '2'], [100.0, 300.0], [0.01, 1e-08], 'CHR', 'BP', 'P')\n") {
  const std::string path = args.str("path");
  const auto chrom_c = args.strings("chrom_candidates");
  const auto pos_c = args.strings("pos_candidates");
  const auto p_c = args.strings("p_candidates");

  // Each block's rows become objects as soon as it is parsed, while the next bytes are read
  // ahead: no block is held after its rows are objects. One str object per distinct
  // chromosome, shared by its rows.
  std::vector<Ref> names;
  Ref chroms = own(PyList_New(0)), pos = own(PyList_New(0)), p = own(PyList_New(0));
  const auto take = [&](const gwasio::GwasRowBlock& b, const std::vector<std::string>& chrom_names) {
    while (names.size() < chrom_names.size()) names.push_back(from_string(chrom_names[names.size()]));
    for (std::size_t k = 0; k < b.pos.size(); ++k) {
      append(chroms.get(), Py_NewRef(names[b.chrom[k]].get()));
      append(pos.get(), check(PyFloat_FromDouble(b.pos[k])));
      append(p.get(), check(PyFloat_FromDouble(b.p[k])));
    }
  };
  gwasio::GwasTriplet t = gwasio::load_gwas_triplet(path, chrom_c, pos_c, p_c, take);
  Ref c_name = from_string(t.chrom_column), pos_name = from_string(t.pos_column), p_name = from_string(t.p_column);
  return own(PyTuple_Pack(6, chroms.get(), pos.get(), p.get(), c_name.get(), pos_name.get(), p_name.get())).release();
}

}  // namespace veskar::py
