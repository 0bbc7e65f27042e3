// GWAS tables: the loader load_gwas_triplet_fast, and format_tsv_rows, the text of a result
// table's rows. The loader runs on the calling thread with the interpreter lock held, its reading
// (and decompression) of the file on a second thread; the formatter's rows run on the pool.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/call_context.hpp"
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

VESKAR_FUNCTION(load_gwas_triplet_fast) {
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

// One column of format_tsv_rows: numbers from an array (item r at r * step), or text items of
// a sequence.
struct TsvColumn {
  const double* f64 = nullptr;
  const std::int64_t* i64 = nullptr;
  std::size_t step = 1;
  std::vector<std::string_view> text;
  std::vector<Ref> items;  // keep the text alive
  std::size_t size = 0;
};

// The columns of a 2-D float64 array, C-contiguous: a block of a matrix's rows read in place.
bool matrix_columns(PyObject* o, std::vector<TsvColumn>& cols) {
  if (!PyArray_Check(o)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(a) != 2 || PyArray_TYPE(a) != NPY_FLOAT64 || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a) ||
      !PyArray_ISNOTSWAPPED(a))
    return false;
  const auto rows = static_cast<std::size_t>(PyArray_DIM(a, 0)), width = static_cast<std::size_t>(PyArray_DIM(a, 1));
  const auto* data = static_cast<const double*>(PyArray_DATA(a));
  for (std::size_t j = 0; j < width; ++j) {
    TsvColumn c;
    c.f64 = data + j;
    c.step = width;
    c.size = rows;
    cols.push_back(std::move(c));
  }
  return true;
}

TsvColumn tsv_column(PyObject* o, std::size_t index) {
  TsvColumn c;
  if (PyArray_Check(o)) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    const bool f = PyArray_TYPE(a) == NPY_FLOAT64, i = PyArray_TYPE(a) == NPY_INT64;
    if (PyArray_NDIM(a) != 1 || !(f || i) || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a) ||
        !PyArray_ISNOTSWAPPED(a))
      type_error("columns[" + std::to_string(index) + "]: an array column must be 1-D, contiguous, float64 or int64 " +
                 "in native byte order (or a 2-D C-contiguous float64 block of columns)");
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

VESKAR_FUNCTION(format_tsv_rows) {
  const std::vector<Ref> given = args.sequence("columns");
  const std::string na = args.str("na", "NA");
  if (na.find_first_of("\t\n\r") != std::string::npos)
    value_error("na: a TAB or line break would break the table's rows");
  std::vector<TsvColumn> cols;
  cols.reserve(given.size());
  for (std::size_t j = 0; j < given.size(); ++j)
    if (!matrix_columns(given[j].get(), cols)) cols.push_back(tsv_column(given[j].get(), j));
  const std::size_t rows = cols.empty() ? 0 : cols[0].size;
  for (const TsvColumn& c : cols)
    if (c.size != rows) value_error("columns must all have the same length");
  // Runs of rows are formatted on the pool, each into a text of its own, and joined in order:
  // the same bytes for any worker count.
  constexpr std::size_t kRunRows = 2048;
  const std::size_t runs = (rows + kRunRows - 1) / kRunRows;
  std::vector<std::string> parts(runs);
  const auto format_run = [&](std::size_t k) {
    std::string& out = parts[k];
    const std::size_t r0 = k * kRunRows, r1 = std::min(rows, r0 + kRunRows);
    out.reserve((r1 - r0) * (cols.size() * 12 + 1));
    char buf[32];
    for (std::size_t r = r0; r < r1; ++r) {
      for (std::size_t j = 0; j < cols.size(); ++j) {
        if (j) out.push_back('\t');
        const TsvColumn& c = cols[j];
        if (c.f64) {
          const double v = c.f64[r * c.step];
          if (v != v) out.append(na);
          else out.append(buf, shortest_chars(v, buf));
        } else if (c.i64) {
          const auto res = std::to_chars(buf, buf + sizeof(buf), c.i64[r]);
          out.append(buf, res.ptr);
        } else {
          out.append(c.text[r]);
        }
      }
      out.push_back('\n');
    }
  };
  // One run stays on the calling thread: a small table starts no pool.
  if (runs == 1) format_run(0);
  else if (runs > 1)
    run_without_python_lock([&] {
      Pool(PoolPolicy::global()).parallel_for(0, runs, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) format_run(k);
      });
    });
  std::size_t total = 0;
  for (const std::string& part : parts) total += part.size();
  Ref bytes = own(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
  char* into = PyBytes_AS_STRING(bytes.get());
  for (const std::string& part : parts) {
    std::memcpy(into, part.data(), part.size());
    into += part.size();
  }
  return bytes.release();
}

}  // namespace veskar::py
