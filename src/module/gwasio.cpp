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

VESKAR_FUNCTION(load_gwas_triplet_fast, "load_gwas_triplet_fast(path, chrom_candidates, pos_candidates, p_candidates)",
                "") {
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
