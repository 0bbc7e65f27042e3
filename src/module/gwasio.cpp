// GWAS table loader: load_gwas_triplet_fast. Runs on the calling thread with the interpreter
// lock held.
#include "io/gwasio/gwas_table.hpp"
#include "module/binding.hpp"

namespace veskar::py {

VESKAR_FUNCTION(load_gwas_triplet_fast, "load_gwas_triplet_fast(path, chrom_candidates, pos_candidates, p_candidates)",
                "") {
  const std::string path = args.str("path");
  const auto chrom_c = args.strings("chrom_candidates");
  const auto pos_c = args.strings("pos_candidates");
  const auto p_c = args.strings("p_candidates");
  gwasio::GwasTriplet t = gwasio::load_gwas_triplet(path, chrom_c, pos_c, p_c);

  // One str object per distinct chromosome, shared by its rows.
  std::vector<Ref> names;
  names.reserve(t.chrom_names.size());
  for (const auto& n : t.chrom_names) names.push_back(from_string(n));
  const auto n = static_cast<Py_ssize_t>(t.pos.size());
  Ref chroms = own(PyList_New(n)), pos = own(PyList_New(n)), p = own(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    PyList_SET_ITEM(chroms.get(), i, Py_NewRef(names[t.chrom[k]].get()));
    PyList_SET_ITEM(pos.get(), i, check(PyFloat_FromDouble(t.pos[k])));
    PyList_SET_ITEM(p.get(), i, check(PyFloat_FromDouble(t.p[k])));
  }
  Ref c_name = from_string(t.chrom_column), pos_name = from_string(t.pos_column), p_name = from_string(t.p_column);
  return own(PyTuple_Pack(6, chroms.get(), pos.get(), p.get(), c_name.get(), pos_name.get(), p_name.get())).release();
}

}  // namespace veskar::py
