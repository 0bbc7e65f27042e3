// The genomic relationship matrix of packed 2-bit rows, accumulated into a caller's matrix a
// block of markers at a time (without the interpreter lock, interruptible with Ctrl+C).
#include <cstdint>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "common/overlap.hpp"
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "module/packed_args.hpp"
#include "stats/kinship/grm.hpp"

namespace veskar::py {
namespace {

void check_square(const Array<double, 2>& a, std::size_t n) {
  if (a.shape(0) != n || a.shape(1) != n)
    runtime_error(std::string(a.name()) + " must be (" + std::to_string(n) + ", " + std::to_string(n) + "), got (" +
                  std::to_string(a.shape(0)) + ", " + std::to_string(a.shape(1)) + ")");
  require_c_order(a);
}

ByteRange square_bytes(const Array<double, 2>& a) {
  const std::size_t shape[2] = {a.shape(0), a.shape(1)};
  const std::ptrdiff_t strides[2] = {static_cast<std::ptrdiff_t>(a.shape(1) * sizeof(double)), sizeof(double)};
  return byte_range(a.name(), a.data(), shape, strides, 2, sizeof(double));
}

}  // namespace

VESKAR_FUNCTION(grm_packed_f64,
                "grm_packed_f64(packed, n_samples, out, pair_counts=None, sample_indices=None, standardize=True, "
                "min_maf=0.0, threads=0, block=256)",
                "Adds the relationship of a block of packed markers to a genomic relationship matrix.\n"
                "\n"
                "For every marker of `packed`, the selected samples' genotypes are standardised with the\n"
                "frequency p of the counted allele among their calls: z = (g - 2p) / sqrt(2p(1 - p)) when\n"
                "`standardize` (the form of plink2 --make-rel and GCTA), z = g - 2p otherwise (the\n"
                "centred form of GEMMA -gk 1); a missing call is z = 0, the mean. `out` gains Z Zᵀ over\n"
                "the markers that vary among the selected samples, and the call returns how many they\n"
                "are: GEMMA's matrix is the sum over all blocks divided by the total. With `pair_counts`,\n"
                "that matrix gains for each pair of samples the number of markers called in both\n"
                "(monomorphic ones included), the divisor of plink2 and GCTA.\n"
                "Called once per block of a .bed, it keeps memory at the n x n matrices and one block.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "packed : numpy.ndarray of uint8, shape (n_snps, (n_samples + 3) // 4)\n"
                "    PLINK .bed rows, one per marker: four samples a byte, low bits first, codes 0\n"
                "    (dosage 0), 1 (missing), 2 (dosage 1), 3 (dosage 2). Any memory layout (copied when\n"
                "    not C-contiguous); zero rows add nothing.\n"
                "n_samples : int\n"
                "    Number of samples in each packed row.\n"
                "out : numpy.ndarray of float64, shape (n_sel, n_sel)\n"
                "    The running sum, C-contiguous and writeable; start from zeros. Its lower triangle\n"
                "    gains the block's products and its upper triangle is then set to the mirror of the\n"
                "    lower one (the upper triangle passed in is not read).\n"
                "pair_counts : numpy.ndarray of float64, shape (n_sel, n_sel), optional\n"
                "    The running pair counts, under the same rules as `out`; None counts nothing.\n"
                "sample_indices : numpy.ndarray of int64, shape (n_sel,), optional\n"
                "    The selected samples, 0-based, in the order of the rows of `out`; contiguous and not\n"
                "    empty. None selects every sample in order (n_sel = n_samples).\n"
                "standardize : bool, default True\n"
                "    The standardised form (True) or the centred form (False).\n"
                "min_maf : float, default 0.0\n"
                "    Markers whose minor-allele frequency among the selected samples' calls is below it\n"
                "    are left out (and not counted); within [0, 0.5].\n"
                "threads : int, default 0\n"
                "    0 runs on the module's global pool; k > 0 on a pool of k workers (at most 1024) kept\n"
                "    for the calling thread. The result is the same bits for any value.\n"
                "block : int, default 256\n"
                "    Markers decoded and multiplied at a time (at least 1). Blocks start at multiples of\n"
                "    `block` from the first row: calls on row ranges cut at such multiples give the same\n"
                "    bits as one call on all rows; other cuts agree to rounding.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "int\n"
                "    The number of markers added to `out`: those that vary among the selected samples\n"
                "    and have a minor-allele frequency of at least `min_maf`. A marker without a call there,\n"
                "    or below `min_maf`, is left out of `pair_counts` too.\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    In this order: \"n_samples must be > 0\", \"packed second dimension mismatch: got {},\n"
                "    expected {}\", \"sample_indices[{}] must be >= 0, got {}\", \"sample_indices[{}] out of\n"
                "    range: {} >= {}\", \"sample_indices must not be empty\", \"out must be ({n_sel}, {n_sel}),\n"
                "    got ({}, {})\", \"out must be contiguous (C-order)\", the same for `pair_counts`, \"output out\n"
                "    shares memory with packed\" (or pair_counts, or with each other), \"min_maf must be within [0, "
                "0.5]\", \"block must be > 0\", or a thread pool that\n"
                "    cannot be built.\n"
                "TypeError\n"
                "    For an argument of the wrong type, dtype or number of dimensions, or a read-only\n"
                "    `out` (a strided `sample_indices` is read as its contiguous copy).\n"
                "OverflowError\n"
                "    For a negative or too large `n_samples`, `threads` or `block`.\n"
                "KeyboardInterrupt\n"
                "    \"Interrupted by user (Ctrl+C).\" when Ctrl+C is pressed; checked between blocks. `out`\n"
                "    then holds a partial sum.\n"
                "MemoryError\n"
                "    When the block's panel cannot be allocated.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "Sums are float64. Each block's product is cut into fixed tiles of the output (symmetric\n"
                "rank-k updates on the diagonal, matrix products below it), each made by OpenBLAS on one\n"
                "thread, so the bits do not depend on the thread count. Runs without the interpreter\n"
                "lock.\n"
                "\n"
                "Examples\n"
                "--------\n"
                "Thirty markers of five samples, packed four samples a byte, in two blocks:\n"
                "\n"
                ">>> rng = np.random.default_rng(3)\n"
                ">>> dosage = rng.integers(0, 3, size=(30, 5))\n"
                ">>> codes = np.array([0, 2, 3], dtype=np.uint8)[dosage]\n"
                ">>> packed = np.zeros((30, 2), dtype=np.uint8)\n"
                ">>> for s in range(5):\n"
                "...     packed[:, s // 4] |= codes[:, s] << (2 * (s % 4))\n"
                ">>> out = np.zeros((5, 5))\n"
                ">>> used = veskar.grm_packed_f64(packed[:20], 5, out) + veskar.grm_packed_f64(packed[20:], 5, out)\n"
                ">>> grm = out / used\n"
                "\n"
                "The same from the dense genotypes:\n"
                "\n"
                ">>> p = dosage.mean(axis=1, keepdims=True) / 2\n"
                ">>> varies = (p > 0) & (p < 1)\n"
                ">>> z = ((dosage - 2 * p) / np.sqrt(2 * p * (1 - p)))[varies[:, 0]]\n"
                ">>> bool(np.allclose(grm, z.T @ z / len(z), rtol=1e-12, atol=1e-12))\n"
                "True\n") {
  const CallContext ctx{.pool = PoolPolicy::from_threads(args.u64("threads", 0)),
                        .hooks = {.interrupt = keyboard_interrupt_hook(kinship::kInterruptedText)}};
  auto packed = args.array<const std::uint8_t, 2>("packed");
  const std::uint64_t n_samples = args.u64("n_samples");
  auto out = args.array<double, 2>("out");
  auto pair_counts = args.opt_array<double, 2>("pair_counts");
  auto sample_indices = args.opt_array<const std::int64_t, 1>("sample_indices");
  kinship::GrmOptions o;
  o.standardize = args.boolean("standardize", true);
  o.min_maf = args.f64("min_maf", 0.0);
  o.block = static_cast<std::size_t>(args.u64("block", 256));

  check_n_samples(n_samples);
  check_packed_width(packed, n_samples, WidthText::Plain);
  std::vector<std::uint64_t> samples;
  if (sample_indices) {
    samples = checked_indices(*sample_indices, n_samples);
    if (samples.empty()) runtime_error("sample_indices must not be empty");
  }
  const std::size_t n_sel = sample_indices ? samples.size() : static_cast<std::size_t>(n_samples);
  check_square(out, n_sel);
  if (pair_counts) check_square(*pair_counts, n_sel);
  const RowMajor<const std::uint8_t> rows(packed);
  const std::size_t in_shape[2] = {rows.rows(), rows.cols()};
  const std::ptrdiff_t in_strides[2] = {static_cast<std::ptrdiff_t>(rows.cols()), 1};
  const ByteRange packed_bytes = byte_range("packed", rows.data(), in_shape, in_strides, 2, 1);
  if (pair_counts) refuse_overlap({square_bytes(out), square_bytes(*pair_counts)}, {packed_bytes});
  else refuse_overlap({square_bytes(out)}, {packed_bytes});
  if (!(o.min_maf >= 0.0 && o.min_maf <= 0.5)) runtime_error("min_maf must be within [0, 0.5]");
  if (o.block == 0) runtime_error("block must be > 0");

  kinship::GrmInput in;
  in.packed = rows.data();
  in.n_snps = rows.rows();
  in.bytes_per_snp = rows.cols();
  in.n_samples = n_samples;
  in.samples = samples.empty() ? nullptr : samples.data();
  in.n_sel = n_sel;

  const Pool pool(ctx.pool);
  std::uint64_t used = 0;
  run_without_python_lock([&] {
    used = kinship::grm_accumulate(pool, in, o, out.data(), pair_counts ? pair_counts->data() : nullptr, ctx.hooks);
  });
  return own(PyLong_FromUnsignedLongLong(used)).release();
}

}  // namespace veskar::py
