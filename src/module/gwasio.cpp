// GWAS tables: the loader load_gwas_triplet_fast, and format_tsv_rows, the text of a result
// table's rows. Both run on the calling thread with the interpreter lock held; only the loader's
// reading (and decompression) of the file runs on a second thread.
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "common/number_text.hpp"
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
    "The table is delimited text, plain or gzip (known by its first bytes, whatever its\n"
    "name). Its header is the first line, lines starting with \"##\" and empty lines aside,\n"
    "with at least three fields in which each candidate list finds a column; its\n"
    "delimiter (TAB if the line holds one, else a comma if it holds one, else runs of white\n"
    "space) is used for every data row. Data rows are kept when their chromosome is not\n"
    "empty, their position is a finite number and their p-value lies in (0, 1]; other\n"
    "rows, and lines starting with \"#\", are skipped.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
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
    "FileNotFoundError\n"
    "    When an input file does not exist (also a RuntimeError); `filename` names it.\n"
    "RuntimeError\n"
    "    \"failed to open {path}: {error}\", \"failed to read {path}:{line}: {error}\" (a line\n"
    "    that is not UTF-8 included), \"Cannot detect required columns (chrom/pos/pvalue)\n"
    "    from header.\" when no line holds all three columns, \"No valid SNP rows after\n"
    "    filtering (pos/pvalue).\" when no row is kept.\n"
    "TypeError\n"
    "    For a `path` that is not a str or os.PathLike, or a candidate list that is a str\n"
    "    or holds something other than str.\n"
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
  const std::string path = args.path("path");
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

namespace {

// One column of format_tsv_rows: numbers from an array, or text items of a sequence.
struct TsvColumn {
  const double* f64 = nullptr;
  const std::int64_t* i64 = nullptr;
  std::vector<std::string_view> text;
  std::vector<Ref> items;  // keep the text alive
  std::size_t size = 0;
};

TsvColumn tsv_column(PyObject* o, std::size_t index) {
  TsvColumn c;
  if (PyArray_Check(o)) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    const bool f = PyArray_TYPE(a) == NPY_FLOAT64, i = PyArray_TYPE(a) == NPY_INT64;
    if (PyArray_NDIM(a) != 1 || !(f || i) || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a) ||
        !PyArray_ISNOTSWAPPED(a))
      type_error("columns[" + std::to_string(index) +
                 "]: an array column must be 1-D, contiguous, float64 or int64 in native byte order");
    c.size = static_cast<std::size_t>(PyArray_DIM(a, 0));
    if (f) c.f64 = static_cast<const double*>(PyArray_DATA(a));
    else c.i64 = static_cast<const std::int64_t*>(PyArray_DATA(a));
    return c;
  }
  c.items = to_sequence(o, "columns");
  c.size = c.items.size();
  c.text.reserve(c.size);
  for (std::size_t k = 0; k < c.size; ++k) {
    PyObject* item = c.items[k].get();
    if (!PyUnicode_Check(item))
      type_error("columns[" + std::to_string(index) + "][" + std::to_string(k) + "]: expected str, got " +
                 Py_TYPE(item)->tp_name);
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(item, &len);
    if (!utf8) throw PythonErrorSet{};
    const std::string_view v(utf8, static_cast<std::size_t>(len));
    if (v.find_first_of("\t\n\r") != std::string_view::npos)
      value_error("columns[" + std::to_string(index) + "][" + std::to_string(k) +
                  "]: a TAB or line break inside a field would break the table's rows");
    c.text.push_back(v);
  }
  return c;
}

}  // namespace

VESKAR_FUNCTION(format_tsv_rows, "format_tsv_rows(columns, na='NA')",
                "Format the rows of a table as TAB-separated text.\n"
                "\n"
                "Row r of the result holds item r of every column, in column order, separated by\n"
                "TABs and ended by a line feed. A float is written as the shortest text that reads\n"
                "back as the same double (an exponent where that is shorter); NaN as `na`; zero\n"
                "without a sign; infinities as \"inf\" and \"-inf\". Integers are written in\n"
                "decimal and text items as they are.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "columns : sequence\n"
                "    The columns, all of one length. Each is a 1-D contiguous numpy.ndarray of\n"
                "    float64 or int64 in native byte order, or a sequence of str.\n"
                "na : str, default \"NA\"\n"
                "    The text of a missing (NaN) number.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "bytes\n"
                "    The rows as UTF-8 text; empty for columns without rows.\n"
                "\n"
                "Raises\n"
                "------\n"
                "TypeError\n"
                "    A column that is neither such an array nor a sequence of str (naming the column,\n"
                "    and the item).\n"
                "ValueError\n"
                "    \"columns must all have the same length\"; a text item, or `na`, holding a TAB or a\n"
                "    line break, which would break the rows.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "Runs on the calling thread with the interpreter lock held.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> ids = [\"rs1\", \"rs2\"]\n"
                ">>> beta = np.array([0.1, np.nan])\n"
                ">>> veskar.format_tsv_rows([ids, np.array([3, 40]), beta, np.array([-0.0, 1e-300])])\n"
                "b'rs1\\t3\\t0.1\\t0\\nrs2\\t40\\tNA\\t1e-300\\n'") {
  const std::vector<Ref> given = args.sequence("columns");
  const std::string na = args.str("na", "NA");
  if (na.find_first_of("\t\n\r") != std::string::npos)
    value_error("na: a TAB or line break would break the table's rows");
  std::vector<TsvColumn> cols;
  cols.reserve(given.size());
  for (std::size_t j = 0; j < given.size(); ++j) cols.push_back(tsv_column(given[j].get(), j));
  const std::size_t rows = cols.empty() ? 0 : cols[0].size;
  for (const TsvColumn& c : cols)
    if (c.size != rows) value_error("columns must all have the same length");
  std::string out;
  out.reserve(rows * (cols.size() * 12 + 1));
  char buf[32];
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < cols.size(); ++j) {
      if (j) out.push_back('\t');
      const TsvColumn& c = cols[j];
      if (c.f64) {
        const double v = c.f64[r];
        if (v != v) out.append(na);
        else out.append(shortest_text(v));
      } else if (c.i64) {
        const auto res = std::to_chars(buf, buf + sizeof(buf), c.i64[r]);
        out.append(buf, res.ptr);
      } else {
        out.append(c.text[r]);
      }
    }
    out.push_back('\n');
  }
  return check(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

}  // namespace veskar::py
