/*
 * Translates between Python arguments and the readers: sequences and tuples become index lists,
 * SNP ranges, BIM ranges and site keys, each checked for shape, with a TypeError that names the
 * argument. In the other direction a GenotypeChunk becomes a (genotype array, list of SiteInfo)
 * pair, taken either from the chunk's own buffer or as the leading rows of a caller's float32
 * array that chunk_target checked beforehand.
 */
#include "module/io_readers.hpp"

#include "module/io_siteinfo.hpp"

namespace veskar::py {

namespace {

// Raises TypeError as "argument 'NAME': expected WANT, got " followed by type_name of o; it never
// returns.
[[noreturn]] void not_a(PyObject* o, const char* name, const char* want) {
  type_error(std::string("argument '") + name + "': expected " + want + ", got " + type_name(o));
}

}  // namespace

std::vector<std::uint64_t> to_u64_list(PyObject* o, const char* name) {
  auto items = to_sequence(o, name);
  std::vector<std::uint64_t> out;
  out.reserve(items.size());
  // Elements convert in order; the first one to_u64 rejects raises, named by the whole argument
  // rather than its index.
  for (const auto& it : items) out.push_back(to_u64(it.get(), name));
  return out;
}

std::pair<std::uint64_t, std::uint64_t> to_snp_range(PyObject* o, const char* name) {
  // Only a tuple of exactly two items passes: a list [0, 10] or a 3-tuple raises; start and end
  // are not compared here.
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) not_a(o, name, "a tuple (start, end)");
  return {to_u64(PyTuple_GET_ITEM(o, 0), name), to_u64(PyTuple_GET_ITEM(o, 1), name)};
}

gfreader::BimRange to_bim_range(PyObject* o, const char* name) {
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 3) not_a(o, name, "a tuple (chrom, start, end)");
  gfreader::BimRange r;
  r.chrom = to_string(PyTuple_GET_ITEM(o, 0), name);
  r.start = to_i32(PyTuple_GET_ITEM(o, 1), name);
  r.end = to_i32(PyTuple_GET_ITEM(o, 2), name);
  return r;
}

std::vector<gfreader::SiteKey> to_site_keys(PyObject* o, const char* name) {
  auto items = to_sequence(o, name);
  std::vector<gfreader::SiteKey> out;
  out.reserve(items.size());
  for (const auto& it : items) {
    PyObject* t = it.get();
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 2) not_a(t, name, "a sequence of (chrom, pos) tuples");
    out.push_back({to_string(PyTuple_GET_ITEM(t, 0), name), to_i32(PyTuple_GET_ITEM(t, 1), name)});
  }
  return out;
}

gfreader::MarkerSelectionArgs marker_selection_args(Args& a) {
  gfreader::MarkerSelectionArgs m;
  m.snp_range = a.opt("snp_range", to_snp_range);
  m.snp_indices = a.opt("snp_indices", to_u64_list);
  m.bim_range = a.opt("bim_range", to_bim_range);
  m.snp_sites = a.opt("snp_sites", to_site_keys);
  return m;
}

Ref string_list(const std::vector<std::string>& items) {
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(items.size())));
  // Each slot is filled by PyList_SET_ITEM, which steals the released reference; a failing
  // conversion leaves NULL slots, which list deallocation skips.
  for (std::size_t i = 0; i < items.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), from_string(items[i]).release());
  return list;
}

namespace {

// Takes records by non-const reference because each record is moved into its SiteInfo, leaving the
// vector's entries moved-from.
Ref site_list(std::vector<gfcore::SiteInfo>& records) {
  Ref sites = own(PyList_New(static_cast<Py_ssize_t>(records.size())));
  for (std::size_t i = 0; i < records.size(); ++i)
    PyList_SET_ITEM(sites.get(), static_cast<Py_ssize_t>(i), new_site_info(std::move(records[i])).release());
  return sites;
}

}  // namespace

Ref chunk_to_python(gfreader::GenotypeChunk&& chunk) {
  const std::size_t rows = chunk.rows, cols = chunk.cols;
  Ref sites = site_list(chunk.sites);
  Ref geno = hand_over(std::move(chunk.values), {rows, cols});
  return own(PyTuple_Pack(2, geno.get(), sites.get()));
}

float* chunk_target(PyObject* out, std::uint64_t chunk_size, std::size_t n_samples) {
  PyArrayObject* a = check_array(out, "out", NPY_FLOAT32, "float32", 2, true);
  if (!PyArray_IS_C_CONTIGUOUS(a)) value_error("out must be C-contiguous");
  const npy_intp rows = PyArray_DIM(a, 0), cols = PyArray_DIM(a, 1);
  // Extra rows are allowed, columns must match: with chunk_size 500 and 1200 samples, (1000, 1200)
  // passes and (400, 1200) raises ValueError.
  if (static_cast<std::uint64_t>(rows) < chunk_size || static_cast<std::size_t>(cols) != n_samples)
    value_error("out must have shape (>= " + std::to_string(chunk_size) + ", " + std::to_string(n_samples) +
                "), got (" + std::to_string(rows) + ", " + std::to_string(cols) + ")");
  return static_cast<float*>(PyArray_DATA(a));
}

Ref filled_chunk_to_python(PyObject* out, gfreader::GenotypeChunk&& chunk) {
  Ref sites = site_list(chunk.sites);
  Ref stop = own(PyLong_FromSize_t(chunk.rows));
  // The slice :rows gives out[:rows], so a last chunk of 237 rows in a 1000-row buffer returns a
  // view of its first 237 rows.
  Ref rows = own(PySlice_New(nullptr, stop.get(), nullptr));
  Ref geno = own(PyObject_GetItem(out, rows.get()));
  return own(PyTuple_Pack(2, geno.get(), sites.get()));
}

Ref new_empty_chunk(std::uint64_t rows, std::size_t cols) {
  const npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  // Flag 0 asks for C order; the contents stay uninitialised until a reader fills them.
  return own(PyArray_EMPTY(2, dims, NPY_FLOAT32, 0));
}

}  // namespace veskar::py
