// The entries a genotype source of the package reads files through: the .fam and .bim tables,
// rows of a .bed by path (stateless, so that a cluster's worker processes can call them), and
// VcfPackedReader. The files are read without the interpreter lock.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/bed_codes.hpp"
#include "common/call_context.hpp"
#include "common/checked_size.hpp"
#include "common/text_column.hpp"
#include "common/uninit_buffer.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfreader/vcf_packed_reader.hpp"
#include "module/call_args.hpp"
#include "module/io_readers.hpp"
#include "module/packed_args.hpp"

namespace veskar::py {

namespace {

// A new list of str. An item equal to the one before shares its str object: chromosome names
// repeat for thousands of rows.
Ref text_list(const TextColumn& c) {
  // The list is made at full length, and each slot is then filled by PyList_SET_ITEM, which takes
  // over the item's reference.
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(c.size())));
  PyObject* last = nullptr;
  for (std::size_t i = 0; i < c.size(); ++i) {
    const std::string_view s = c[i];
    // Only the previous item is compared, so sharing needs adjacent repeats: "1", "1", "2", "1"
    // makes three str objects. Py_NewRef gives each slot a reference of its own.
    PyObject* item = i > 0 && c[i - 1] == s ? Py_NewRef(last) : from_string(s).release();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    last = item;
  }
  return list;
}

// n is read first because the vector is moved into a 1-D array of that length.
Ref position_array(std::vector<std::int64_t>&& pos) {
  const std::size_t n = pos.size();
  return hand_over(std::move(pos), {n});
}

// n_samples > 0: a .bed row of no sample has no bytes to find it by.
void check_bed_samples(std::uint64_t n_samples) {
  if (n_samples == 0) value_error("n_samples must be > 0");
}

}  // namespace

VESKAR_FUNCTION(read_fam) {
  const std::string path = args.path("path");
  std::array<TextColumn, 6> c;
  // The file is read with the lock released; the Python lists are built only after it is taken
  // back, because text_list calls the C API.
  run_without_python_lock([&] { c = gfcore::read_fam_columns(path); });
  Ref cols[6];
  // PyTuple_Pack adds its own references, and cols releases its own at return, so the tuple ends
  // up as the only owner.
  for (std::size_t k = 0; k < 6; ++k) cols[k] = text_list(c[k]);
  return own(PyTuple_Pack(6, cols[0].get(), cols[1].get(), cols[2].get(), cols[3].get(), cols[4].get(), cols[5].get()))
      .release();
}

VESKAR_FUNCTION(read_bim) {
  const std::string path = args.path("path");
  gfcore::BimColumns c;
  run_without_python_lock([&] { c = gfcore::read_bim_columns(path); });
  Ref chrom = text_list(c.chrom);
  Ref id = text_list(c.id);
  // Positions become an int64 array, not a list of int.
  Ref pos = position_array(std::move(c.pos));
  Ref a1 = text_list(c.allele1);
  Ref a2 = text_list(c.allele2);
  return own(PyTuple_Pack(5, chrom.get(), id.get(), pos.get(), a1.get(), a2.get())).release();
}

VESKAR_FUNCTION(bed_read_rows) {
  const std::string path = args.path("path");
  const std::uint64_t n_samples = args.u64("n_samples");
  const std::uint64_t n_markers = args.u64("n_markers");
  const std::uint64_t start = args.u64("start");
  const std::uint64_t stop = args.u64("stop");
  check_bed_samples(n_samples);
  // Checked before the file is opened. start == stop is allowed: start=5, stop=5 gives a (0, bps)
  // array without calling read_bed_rows.
  if (start > stop || stop > n_markers)
    value_error("start and stop must satisfy 0 <= start <= stop <= n_markers, got start=" + std::to_string(start) +
                ", stop=" + std::to_string(stop) + ", n_markers=" + std::to_string(n_markers));
  UninitVector<std::uint8_t> out;
  std::size_t bps = 0;
  run_without_python_lock([&] {
    const gfcore::BedSource bed = gfcore::open_bed_rows(path, n_samples, n_markers);
    bps = static_cast<std::size_t>(bed.bytes_per_snp);
    // checked_size multiplies the row count by the bytes per row, for example 10 rows of 250 bytes
    // giving 2500.
    out.resize(checked_size(static_cast<std::size_t>(stop - start), bps));
    if (stop > start) gfcore::read_bed_rows(bed, start, stop - start, out.data());
  });
  // The buffer is moved into a 2-D uint8 array of (stop - start) rows by bps bytes.
  return hand_over(std::move(out), {static_cast<std::size_t>(stop - start), bps}).release();
}

VESKAR_FUNCTION(bed_take_rows) {
  const std::string path = args.path("path");
  const std::uint64_t n_samples = args.u64("n_samples");
  const std::uint64_t n_markers = args.u64("n_markers");
  auto index_array = args.array<const std::int64_t, 1>("indices");
  check_bed_samples(n_samples);
  std::vector<std::uint64_t> indices;
  try {
    // checked_indices checks each index against n_markers before any file is opened.
    indices = checked_indices(index_array, n_markers);
  } catch (const BoundaryError& e) {
    // A refused argument, as every other one of this entry.
    if (e.kind() != ErrorKind::RuntimeError) throw;
    // Only errors of the RuntimeError kind are raised again as ValueError, with the same message;
    // any other kind propagates unchanged.
    reword(e, ErrorKind::ValueError, e.message());
  }
  UninitVector<std::uint8_t> out;
  std::size_t bps = 0;
  run_without_python_lock([&] {
    const gfcore::BedSource bed = gfcore::open_bed_rows(path, n_samples, n_markers);
    bps = static_cast<std::size_t>(bed.bytes_per_snp);
    // There is one output row of bps bytes for each entry of indices.
    out.resize(checked_size(indices.size(), bps));
    gfcore::read_bed_row_list(bed, indices.data(), indices.size(), out.data());
  });
  return hand_over(std::move(out), {indices.size(), bps}).release();
}

// ---- VcfPackedReader ------------------------------------------------------------------------

using gfreader::VcfPackedReader;

// Declared here because construct, call_method and call_getter below use instance_of, which calls
// class_def<VcfPackedReader>(). It is defined after the class table.
template <>
ClassDef& class_def<VcfPackedReader>();

namespace {

PyObject* packed_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The signature is parsed once, from the class's text-signature doc, on the first construction.
  static const Signature sig = parse_signature(doc::VcfPackedReader);
  return construct<VcfPackedReader>(type, sig, args, kwargs, [](Args& a) { return VcfPackedReader(a.path("path")); });
}

Ref block_to_python(gfreader::PackedVcfBlock&& b, std::size_t bytes_per_row) {
  Ref packed = hand_over(std::move(b.packed), {b.rows, bytes_per_row});
  Ref chrom = text_list(b.chrom);
  Ref pos = position_array(std::move(b.pos));
  Ref ids = text_list(b.ids);
  Ref ref = text_list(b.ref);
  Ref alt = text_list(b.alt);
  return own(PyTuple_Pack(6, packed.get(), chrom.get(), pos.get(), ids.get(), ref.get(), alt.get()));
}

PyObject* packed_next_block(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static const Signature sig = parse_signature(doc::VcfPackedReader_next_block);
  // The borrow is exclusive, so while a block is being read with the lock released, another call
  // on the same reader fails with "Already borrowed", and a getter fails with "Already mutably
  // borrowed".
  return call_method<VcfPackedReader>(self, sig, Borrow::Exclusive, a, n, kw,
                                      [](VcfPackedReader& r, Args& args) -> PyObject* {
                                        const std::uint64_t max_markers = args.u64("max_markers");
                                        // Only an interrupt hook is set, so Ctrl+C is checked
                                        // while the reader scans; no progress is reported.
                                        const CallHooks hooks{.interrupt = scan_interrupt_hook()};
                                        std::optional<gfreader::PackedVcfBlock> block;
                                        run_without_python_lock([&] { block = r.next_block(max_markers, hooks); });
                                        // An empty result becomes None.
                                        if (!block) Py_RETURN_NONE;
                                        // The tuple holds packed, chrom, pos, ids, ref and alt,
                                        // with packed shaped as rows by bytes_per_row.
                                        return block_to_python(std::move(*block), r.bytes_per_row()).release();
                                      });
}

// One getter is instantiated per count member, chosen by the member-pointer template argument; the
// closure argument is unused.
template <std::uint64_t (VcfPackedReader::*Count)() const noexcept>
PyObject* packed_count(PyObject* self, void*) {
  return call_getter<VcfPackedReader>(
      self, [](const VcfPackedReader& r) { return own(PyLong_FromUnsignedLongLong((r.*Count)())); });
}

template <class F>
PyCFunction method(F* f) {
  // The cast goes through void (*)() to reach the PyCFunction type that PyMethodDef stores; the
  // METH_FASTCALL | METH_KEYWORDS flags in each entry tell Python the real signature to call with.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Both tables end in an all-null entry, which Python uses to find their end.
PyMethodDef g_packed_methods[] = {
    {"next_block", method(packed_next_block), METH_FASTCALL | METH_KEYWORDS, doc::VcfPackedReader_next_block},
    {"close", method(reader_close<VcfPackedReader, doc::VcfPackedReader_close>), METH_FASTCALL | METH_KEYWORDS,
     doc::VcfPackedReader_close},
    {"__enter__", method(reader_enter<VcfPackedReader, doc::VcfPackedReader_enter>), METH_FASTCALL | METH_KEYWORDS,
     doc::VcfPackedReader_enter},
    {"__exit__", method(reader_exit<VcfPackedReader, doc::VcfPackedReader_exit>), METH_FASTCALL | METH_KEYWORDS,
     doc::VcfPackedReader_exit},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_packed_getset[] = {
    {"sample_ids", reader_sample_ids<VcfPackedReader>, nullptr, doc::VcfPackedReader_sample_ids, nullptr},
    {"n_records", packed_count<&VcfPackedReader::n_records>, nullptr, doc::VcfPackedReader_n_records, nullptr},
    {"n_skipped", packed_count<&VcfPackedReader::n_skipped>, nullptr, doc::VcfPackedReader_n_skipped, nullptr},
    {"n_multiallelic", packed_count<&VcfPackedReader::n_multiallelic>, nullptr, doc::VcfPackedReader_n_multiallelic,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The fields after basicsize keep their defaults: the type is built on first use, and there is no
// repr, richcompare or hash.
ClassDef g_packed_class{"VcfPackedReader",
                        doc::VcfPackedReader,
                        g_packed_methods,
                        g_packed_getset,
                        packed_reader_new,
                        instance_dealloc<VcfPackedReader>,
                        sizeof(Instance<VcfPackedReader>)};
// The class is registered during static initialisation, in the same way a StatsClass registers
// itself.
ClassRegistrar g_packed_registrar(g_packed_class);

}  // namespace

template <>
ClassDef& class_def<VcfPackedReader>() {
  // The same object is registered above, so instance_of compares against the type built from it.
  return g_packed_class;
}

}  // namespace veskar::py
