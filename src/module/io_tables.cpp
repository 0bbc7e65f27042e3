// Sample tables: read_table, the one reader of phenotype, covariate and kinship tables. The file
// is read and parsed with the interpreter lock released; Ctrl+C ends a read that waits on a
// FIFO or a pipe, and a long parse.
#include "io/gfcore/sample_table.hpp"
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "module/io_readers.hpp"

namespace veskar::py {

namespace {

Ref id_list(const gfcore::IdColumn& column) {
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(column.size())));
  for (std::size_t r = 0; r < column.size(); ++r) {
    const std::string_view id = column[r];  // valid UTF-8: the line reader checked it
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r),
                    check(PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()))));
  }
  return list;
}

}  // namespace

VESKAR_FUNCTION(read_table) {
  const std::string path = args.path("path");
  gfcore::SampleTableOptions o;
  o.header = args.opt_bool("header");
  o.id_columns = args.opt_u64("id_columns");
  o.columns = args.opt_strings("columns");
  o.missing_value = args.opt_f64("missing_value");
  CallHooks hooks;
  hooks.interrupt = interrupt_hook();
  hooks.without_lock = without_lock_hook();

  gfcore::SampleTable t = gfcore::read_sample_table(path, o, hooks);

  Ref names = t.names ? string_list(*t.names) : Ref::borrowed(Py_None);
  Ref ids = own(PyList_New(static_cast<Py_ssize_t>(t.ids.size())));
  for (std::size_t i = 0; i < t.ids.size(); ++i)
    PyList_SET_ITEM(ids.get(), static_cast<Py_ssize_t>(i), id_list(t.ids[i]).release());
  Ref values = hand_over(std::move(t.values), {t.rows, t.n_values});
  Ref lines = hand_over(std::move(t.lines), {t.rows});
  return own(PyTuple_Pack(4, names.get(), ids.get(), values.get(), lines.get())).release();
}

}  // namespace veskar::py
