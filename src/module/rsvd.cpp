// Randomised SVDs: rsvd_packed_subset on packed 2-bit rows and the streaming admx_rsvd_stream /
// admx_rsvd_stream_sample on genotype files, all without the interpreter lock and interruptible
// with Ctrl+C. Every other failure of theirs is a RuntimeError.
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/call_context.hpp"
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "module/packed_args.hpp"
#include "stats/rsvd/packed_subset.hpp"
#include "stats/rsvd/settings.hpp"
#include "stats/rsvd/stream_rsvd.hpp"

namespace veskar::py {
namespace {

void check_tol(float tol) {
  if (!(tol > 0.0f) || !std::isfinite(tol)) runtime_error("tol must be positive and finite");
}

// An interruption (the hook's KeyboardInterrupt) and an allocation failure keep their kind;
// every other failure is a RuntimeError.
[[noreturn]] void interrupt_aware_error(const BoundaryError& e) {
  if (e.kind() == ErrorKind::MemoryError || e.kind() == ErrorKind::KeyboardInterrupt) throw e;
  reword(e, ErrorKind::RuntimeError, e.message());
}

PyObject* stream_entry(Args& args, rsvd::StreamOutput what) {
  // The settings are read once, here; the passes run without the lock and answer Ctrl+C.
  const CallContext ctx{.pool = PoolPolicy::global(),
                        .hooks = {.interrupt = rate_limited(keyboard_interrupt_hook(rsvd::kInterruptedText),
                                                            std::chrono::milliseconds(50))},
                        .env = EnvSnapshot::capture()};
  rsvd::StreamConfig cfg;
  cfg.genotype_path = args.path("genotype_path");
  rsvd::StreamOptions o;
  o.k = static_cast<std::size_t>(args.u64("k"));
  o.seed = args.u64("seed", 42);
  o.power = static_cast<std::size_t>(args.u64("power", 5));
  o.tol = args.f32("tol", 0.1f);
  cfg.snps_only = args.boolean("snps_only", true);
  cfg.maf = args.f32("maf", 0.02f);
  cfg.missing_rate = args.f32("missing_rate", 0.05f);
  cfg.delimiter = args.opt_str("delimiter");
  cfg.mmap_window_mb = args.u64("mmap_window_mb", 0);

  if (o.k == 0) runtime_error("k must be > 0");
  if (!(cfg.maf >= 0.0f && cfg.maf <= 0.5f)) runtime_error("maf must be within [0, 0.5]");
  if (!(cfg.missing_rate >= 0.0f && cfg.missing_rate <= 1.0f)) runtime_error("missing_rate must be within [0, 1]");
  check_tol(o.tol);

  const rsvd::RsvdSettings settings = rsvd::read_rsvd_settings(ctx.env);
  const Pool pool(ctx.pool);
  rsvd::StreamResult r;
  try {
    run_without_python_lock([&] { r = rsvd::rsvd_stream(pool.threads(), settings, cfg, o, what, ctx.hooks); });
  } catch (const BoundaryError& e) {
    interrupt_aware_error(e);
  }
  Ref values = hand_over(std::move(r.values), {r.components});
  Ref vectors = hand_over(std::move(r.vectors), {r.rows, r.components});
  return own(PyTuple_Pack(2, values.get(), vectors.get())).release();
}

}  // namespace

VESKAR_FUNCTION(rsvd_packed_subset,
                "rsvd_packed_subset(packed, n_samples, k, sample_indices=None, seed=42, power=5, tol=1e-1)",
                "Leading principal components of a subset of samples of packed PLINK genotypes.\n"
                "\n"
                "A randomised SVD with a shifted power iteration on the packed 2-bit rows, which are\n"
                "never unpacked: it returns the leading eigenvalues and sample eigenvectors of the\n"
                "relationship matrix Aᵀ A / varsum of the selected samples, and the per-marker\n"
                "statistics it used. A is the genotype matrix of the selected samples turned to count\n"
                "the minor allele and centred (A[j, s] = dosage - 2 row_maf[j], 0 for a missing call);\n"
                "varsum is the sum over markers of 2 m (1 - m), m the minor-allele frequency.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "packed : numpy.ndarray of uint8, shape (n_snps, (n_samples + 3) // 4)\n"
                "    PLINK .bed rows, one per marker: four samples a byte, low bits first, codes 0\n"
                "    (dosage 0), 1 (missing), 2 (dosage 1), 3 (dosage 2), counting the allele of BIM\n"
                "    column 6. Any memory layout (copied when not C-contiguous).\n"
                "n_samples : int\n"
                "    Number of samples in each packed row.\n"
                "k : int\n"
                "    Number of components wanted; at least 1.\n"
                "sample_indices : numpy.ndarray of int64, shape (n_sel,), optional\n"
                "    The selected samples, 0-based, in the order of the result's rows (a repeated index\n"
                "    is a separate sample); contiguous and not empty. None selects every sample in order.\n"
                "seed : int, default 42\n"
                "    Seed of the random sketch; the same seed gives the same sketch.\n"
                "power : int, default 5\n"
                "    Most power iterations; 0 uses the sketch's basis alone.\n"
                "tol : float, default 0.1\n"
                "    Convergence threshold on the relative change of the singular-value estimates\n"
                "    between iterations; taken as float32, must be positive and finite.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "eigvals : numpy.ndarray of float32, shape (k',)\n"
                "    The leading eigenvalues of Aᵀ A / varsum, largest first;\n"
                "    k' = min(k, n_sel, n_snps).\n"
                "eigvecs : numpy.ndarray of float32, shape (n_sel, k')\n"
                "    The matching eigenvectors (column i for eigvals[i]), one row per selected sample.\n"
                "row_maf : numpy.ndarray of float32, shape (n_snps,)\n"
                "    Minor-allele frequency of each marker over the selected samples (0 for a marker\n"
                "    without a call there).\n"
                "row_flip : numpy.ndarray of bool, shape (n_snps,)\n"
                "    True where the allele of BIM column 6 is the more frequent one in the selection.\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    In this order: \"k must be > 0\", \"n_samples must be > 0\", \"tol must be positive and\n"
                "    finite\", \"packed second dimension mismatch: got {}, expected {}\", \"packed matrix\n"
                "    has zero SNP rows\", \"sample_indices[{}] must be >= 0, got {}\", \"sample_indices[{}]\n"
                "    out of range: {} >= {}\", \"sample_indices must not be empty\"; then \"invalid scaling\n"
                "    denominator in packed subset RSVD\" when no marker varies in the selection.\n"
                "TypeError\n"
                "    For an argument of the wrong type, dtype or number of dimensions, and \"The given\n"
                "    array is not contiguous\" for a strided `sample_indices`.\n"
                "OverflowError\n"
                "    For a negative or too large `n_samples`, `k`, `seed` or `power`.\n"
                "KeyboardInterrupt\n"
                "    \"Interrupted by user (Ctrl+C).\" when Ctrl+C is pressed during the run.\n"
                "MemoryError\n"
                "    When the working matrices cannot be allocated.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The sketch is Aᵀ Omega with Omega a standard normal matrix of n_snps x L (L =\n"
                "min(n_sel, n_snps, max(k' + 10, 20)) columns) drawn from `seed`. Each power iteration\n"
                "forms R = Aᵀ A Q - alpha Q with a running shift alpha, re-normalises the basis (LU,\n"
                "Gram-Schmidt in the last iteration) and stops early when the largest relative change\n"
                "of the leading estimates falls below `tol`. A final SVD of A Q gives the result.\n"
                "\n"
                "The work runs without the interpreter lock, on the process-wide pool; Ctrl+C is\n"
                "checked between blocks of markers and samples. VESKAR_ADMX_RSVD_TILE (default 1024)\n"
                "sets the samples per tile of the Aᵀ products. The signs of the eigenvectors are\n"
                "arbitrary.\n"
                "\n"
                "Examples\n"
                "--------\n"
                "Forty markers of six samples, packed four samples a byte:\n"
                "\n"
                ">>> rng = np.random.default_rng(1)\n"
                ">>> dosage = rng.integers(0, 3, size=(40, 6))\n"
                ">>> codes = np.array([0, 2, 3], dtype=np.uint8)[dosage]\n"
                ">>> packed = np.zeros((40, 2), dtype=np.uint8)\n"
                ">>> for s in range(6):\n"
                "...     packed[:, s // 4] |= codes[:, s] << (2 * (s % 4))\n"
                ">>> eigvals, eigvecs, row_maf, row_flip = veskar.rsvd_packed_subset(packed, 6, 3)\n"
                ">>> eigvals.shape, eigvecs.shape, row_maf.shape, row_flip.dtype\n"
                "((3,), (6, 3), (40,), dtype('bool'))\n"
                "\n"
                "The eigenvalues match a dense computation:\n"
                "\n"
                ">>> a = np.where(row_flip[:, None], 2 - dosage, dosage) - 2 * row_maf[:, None]\n"
                ">>> varsum = np.sum(2 * row_maf * (1 - row_maf))\n"
                ">>> dense = np.linalg.eigvalsh(a.T @ a / varsum)[::-1][:3]\n"
                ">>> bool(np.allclose(eigvals, dense, rtol=1e-3))\n"
                "True\n"
                "\n"
                "A subset of four samples, in the order given:\n"
                "\n"
                ">>> subset = np.array([5, 0, 2, 3])\n"
                ">>> result = veskar.rsvd_packed_subset(packed, 6, 2, sample_indices=subset)\n"
                ">>> result[0].shape, result[1].shape\n"
                "((2,), (4, 2))\n") {
  // The hook runs with the lock released; it takes the lock for the signal check, and the
  // signal handler's exception stays pending until its own KeyboardInterrupt replaces it once
  // the lock is back.
  const CallContext ctx{.pool = PoolPolicy::global(),
                        .hooks = {.interrupt = keyboard_interrupt_hook(rsvd::kInterruptedText)},
                        .env = EnvSnapshot::capture()};
  auto packed = args.array<const std::uint8_t, 2>("packed");
  const std::uint64_t n_samples = args.u64("n_samples");
  const std::uint64_t k = args.u64("k");
  auto sample_indices = args.opt_array<const std::int64_t, 1>("sample_indices");
  rsvd::PackedSubsetOptions o;
  o.seed = args.u64("seed", 42);
  o.power = static_cast<std::size_t>(args.u64("power", 5));
  o.tol = args.f32("tol", 0.1f);

  if (k == 0) runtime_error("k must be > 0");
  check_n_samples(n_samples);
  check_tol(o.tol);
  check_packed_width(packed, n_samples, WidthText::Plain);
  if (packed.shape(0) == 0) runtime_error("packed matrix has zero SNP rows");
  rsvd::PackedSubsetInput in;
  if (sample_indices) {
    in.samples = checked_indices(*sample_indices, n_samples);
    if (in.samples.empty()) runtime_error("sample_indices must not be empty");
  }
  const RowMajor<const std::uint8_t> rows(packed);
  in.packed = rows.data();
  in.n_snps = rows.rows();
  in.bytes_per_snp = rows.cols();
  in.n_samples = n_samples;
  o.k = static_cast<std::size_t>(k);
  o.tile = rsvd::read_rsvd_settings(ctx.env).tile;

  const Pool pool(ctx.pool);
  rsvd::PackedSubsetResult r;
  try {
    run_without_python_lock([&] { r = rsvd::rsvd_packed_subset(pool.threads(), in, o, ctx.hooks); });
  } catch (const BoundaryError& e) {
    interrupt_aware_error(e);
  }
  const std::size_t n_sel = in.samples.empty() ? static_cast<std::size_t>(n_samples) : in.samples.size();
  Ref eigvals = hand_over(std::move(r.eigvals), {r.components});
  Ref eigvecs = hand_over(std::move(r.eigvecs), {n_sel, r.components});
  Ref row_maf = hand_over(std::move(r.row_maf), {in.n_snps});
  Ref row_flip = new_zeros<bool>({in.n_snps});
  bool* flip = array_data<bool>(row_flip);
  for (std::size_t j = 0; j < in.n_snps; ++j) flip[j] = r.row_flip[j] != 0;
  return own(PyTuple_Pack(4, eigvals.get(), eigvecs.get(), row_maf.get(), row_flip.get())).release();
}

VESKAR_FUNCTION(
    admx_rsvd_stream,
    "admx_rsvd_stream(genotype_path, k, seed=42, power=5, tol=1e-1, snps_only=True, maf=0.02, "
    "missing_rate=0.05, delimiter=None, mmap_window_mb=0)",
    "Streaming randomised SVD of a genotype file: marker singular vectors.\n"
    "\n"
    "Computes the leading singular values and vectors of the quality-controlled, centred\n"
    "genotype matrix A (kept markers x samples) of a file without holding the genotypes in\n"
    "memory, typically to start an ADMIXTURE fit. A row of A is a kept marker turned to\n"
    "count its minor allele, with missing calls set to the row mean, centred by twice its\n"
    "minor-allele frequency. `admx_rsvd_stream_sample` gives the sample eigenvectors instead.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "genotype_path : str or os.PathLike\n"
    "    A PLINK prefix (or the path of its .bed, .bim or .fam file) when the three files\n"
    "    exist; otherwise a VCF (\".vcf\", \".vcf.gz\"), a HapMap (\".hmp\", \".hmp.gz\") or a\n"
    "    numeric matrix (.npy or delimited text, with its .id and .bim or .site files).\n"
    "k : int\n"
    "    Number of components wanted; at least 1.\n"
    "seed : int, default 42\n"
    "    Seed of the random sketch.\n"
    "power : int, default 5\n"
    "    Most power iterations; 0 uses the sketch's basis alone.\n"
    "tol : float, default 0.1\n"
    "    Convergence threshold on the relative change of the singular-value estimates;\n"
    "    taken as float32, must be positive and finite.\n"
    "snps_only : bool, default True\n"
    "    Keep only markers whose two alleles are single letters A, C, G or T.\n"
    "maf : float, default 0.02\n"
    "    Minor-allele-frequency floor, in [0, 0.5].\n"
    "missing_rate : float, default 0.05\n"
    "    Highest fraction of missing calls a kept marker may have, in [0, 1].\n"
    "delimiter : str, optional\n"
    "    Field separator of a delimited-text matrix; ignored for other formats.\n"
    "mmap_window_mb : int, default 0\n"
    "    Read a PLINK .bed through a sliding window of at most this many MiB at every pass;\n"
    "    0 maps it whole.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "eigvals : numpy.ndarray of float32, shape (k',)\n"
    "    The squared singular values of A, largest first; k' = min(k, n_kept, n_samples).\n"
    "eigvecs : numpy.ndarray of float32, shape (n_kept, k')\n"
    "    The matching left singular vectors of A, one row per kept marker in file order.\n"
    "\n"
    "Raises\n"
    "------\n"
    "FileNotFoundError\n"
    "    When an input file does not exist (also a RuntimeError); `filename` names it.\n"
    "RuntimeError\n"
    "    \"k must be > 0\", \"maf must be within [0, 0.5]\", \"missing_rate must be within\n"
    "    [0, 1]\", \"tol must be positive and finite\"; the reader's message when the file\n"
    "    cannot be opened or read; \"no SNPs passed filtering in streaming RSVD\" when no\n"
    "    marker is kept;\n"
    "    a \"pass row mismatch\" or \"streamed row count exceeded\" message when the file\n"
    "    changes between passes.\n"
    "TypeError\n"
    "    For an argument of the wrong type.\n"
    "OverflowError\n"
    "    For a negative or too large `k`, `seed`, `power` or `mmap_window_mb`.\n"
    "KeyboardInterrupt\n"
    "    \"Interrupted by user (Ctrl+C).\" when Ctrl+C is pressed during the run.\n"
    "\n"
    "Notes\n"
    "-----\n"
    "The same shifted power iteration as `rsvd_packed_subset`, with the basis\n"
    "re-orthonormalised by a thin SVD. For a PLINK prefix the kept markers' packed rows are\n"
    "read once and every product runs on them on the process-wide pool (set\n"
    "VESKAR_RSVD_BED_PACKED=0 to read the file at every pass instead); other formats are\n"
    "read again at every pass (the statistics, the sketch, each power iteration and the\n"
    "final product). The passes run without the interpreter lock, and Ctrl+C stops the\n"
    "call between rows and blocks of the products.\n"
    "VESKAR_ADMX_RSVD_TILE (default 1024) sets the samples per tile of the Aᵀ products.\n"
    "The signs of the singular vectors are arbitrary.\n"
    "\n"
    "Examples\n"
    "--------\n"
    "A VCF of 30 markers and 6 samples:\n"
    "\n"
    ">>> rng = np.random.default_rng(2)\n"
    ">>> dosage = rng.integers(0, 3, size=(30, 6))\n"
    ">>> calls = np.array([\"0/0\", \"0/1\", \"1/1\"])[dosage]\n"
    ">>> head = [\"#CHROM\", \"POS\", \"ID\", \"REF\", \"ALT\", \"QUAL\", \"FILTER\", \"INFO\", \"FORMAT\"]\n"
    ">>> with open(\"toy.vcf\", \"w\") as vcf:\n"
    "...     _ = vcf.write(\"\\t\".join(head + [f\"s{i}\" for i in range(6)]) + \"\\n\")\n"
    "...     for j, row in enumerate(calls):\n"
    "...         fields = [\"1\", str(100 + j), \".\", \"A\", \"G\", \".\", \".\", \".\", \"GT\", *row]\n"
    "...         _ = vcf.write(\"\\t\".join(fields) + \"\\n\")\n"
    ">>> eigvals, eigvecs = veskar.admx_rsvd_stream(\"toy.vcf\", 2)\n"
    ">>> eigvals.shape, eigvecs.shape, eigvecs.dtype\n"
    "((2,), (30, 2), dtype('float32'))\n"
    ">>> p = dosage.mean(axis=1) / 2\n"
    ">>> maf = np.minimum(p, 1 - p)\n"
    ">>> a = np.where(p[:, None] > 0.5, 2 - dosage, dosage) - 2 * maf[:, None]\n"
    ">>> s = np.linalg.svd(a, compute_uv=False)\n"
    ">>> bool(np.allclose(eigvals, s[:2] ** 2, rtol=1e-3))\n"
    "True\n") {
  return stream_entry(args, rsvd::StreamOutput::Markers);
}

VESKAR_FUNCTION(
    admx_rsvd_stream_sample,
    "admx_rsvd_stream_sample(genotype_path, k, seed=42, power=5, tol=1e-1, snps_only=True, maf=0.02, "
    "missing_rate=0.05, delimiter=None, mmap_window_mb=0)",
    "Streaming randomised SVD of a genotype file: sample eigenvectors.\n"
    "\n"
    "Computes the leading singular values and vectors of the quality-controlled, centred\n"
    "genotype matrix A (kept markers x samples) of a file without holding the genotypes in\n"
    "memory, typically to start an ADMIXTURE fit. A row of A is a kept marker turned to\n"
    "count its minor allele, with missing calls set to the row mean, centred by twice its\n"
    "minor-allele frequency. varsum is the sum over the kept markers of\n"
    "2 p (1 - p). `admx_rsvd_stream` gives the left singular vectors instead.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "genotype_path : str or os.PathLike\n"
    "    A PLINK prefix (or the path of its .bed, .bim or .fam file) when the three files\n"
    "    exist; otherwise a VCF (\".vcf\", \".vcf.gz\"), a HapMap (\".hmp\", \".hmp.gz\") or a\n"
    "    numeric matrix (.npy or delimited text, with its .id and .bim or .site files).\n"
    "k : int\n"
    "    Number of components wanted; at least 1.\n"
    "seed : int, default 42\n"
    "    Seed of the random sketch.\n"
    "power : int, default 5\n"
    "    Most power iterations; 0 uses the sketch's basis alone.\n"
    "tol : float, default 0.1\n"
    "    Convergence threshold on the relative change of the singular-value estimates;\n"
    "    taken as float32, must be positive and finite.\n"
    "snps_only : bool, default True\n"
    "    Keep only markers whose two alleles are single letters A, C, G or T.\n"
    "maf : float, default 0.02\n"
    "    Minor-allele-frequency floor, in [0, 0.5].\n"
    "missing_rate : float, default 0.05\n"
    "    Highest fraction of missing calls a kept marker may have, in [0, 1].\n"
    "delimiter : str, optional\n"
    "    Field separator of a delimited-text matrix; ignored for other formats.\n"
    "mmap_window_mb : int, default 0\n"
    "    Read a PLINK .bed through a sliding window of at most this many MiB at every pass;\n"
    "    0 maps it whole.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "eigvals : numpy.ndarray of float32, shape (k',)\n"
    "    The squared singular values of A divided by varsum (the eigenvalues of\n"
    "    Aᵀ A / varsum), largest first; k' = min(k, n_samples, n_kept).\n"
    "eigvecs : numpy.ndarray of float32, shape (n_samples, k')\n"
    "    The matching right singular vectors of A, one row per sample in file order.\n"
    "\n"
    "Raises\n"
    "------\n"
    "FileNotFoundError\n"
    "    When an input file does not exist (also a RuntimeError); `filename` names it.\n"
    "RuntimeError\n"
    "    \"k must be > 0\", \"maf must be within [0, 0.5]\", \"missing_rate must be within\n"
    "    [0, 1]\", \"tol must be positive and finite\"; the reader's message when the file\n"
    "    cannot be opened or read; \"no SNPs passed filtering in streaming RSVD\" when no\n"
    "    marker is kept;\n"
    "    \"invalid scaling denominator in streaming RSVD (varsum <= 0)\" when the kept\n"
    "    markers do not vary;\n"
    "    a \"pass row mismatch\" or \"streamed row count exceeded\" message when the file\n"
    "    changes between passes.\n"
    "TypeError\n"
    "    For an argument of the wrong type.\n"
    "OverflowError\n"
    "    For a negative or too large `k`, `seed`, `power` or `mmap_window_mb`.\n"
    "KeyboardInterrupt\n"
    "    \"Interrupted by user (Ctrl+C).\" when Ctrl+C is pressed during the run.\n"
    "\n"
    "Notes\n"
    "-----\n"
    "The same shifted power iteration as `rsvd_packed_subset`, with the basis\n"
    "re-orthonormalised by a thin SVD. For a PLINK prefix the kept markers' packed rows are\n"
    "read once and every product runs on them on the process-wide pool (set\n"
    "VESKAR_RSVD_BED_PACKED=0 to read the file at every pass instead); other formats are\n"
    "read again at every pass (the statistics, the sketch, each power iteration and the\n"
    "final product). The passes run without the interpreter lock, and Ctrl+C stops the\n"
    "call between rows and blocks of the products.\n"
    "VESKAR_ADMX_RSVD_TILE (default 1024) sets the samples per tile of the Aᵀ products.\n"
    "The signs of the singular vectors are arbitrary.\n"
    "\n"
    "Examples\n"
    "--------\n"
    "A VCF of 30 markers and 6 samples:\n"
    "\n"
    ">>> rng = np.random.default_rng(2)\n"
    ">>> dosage = rng.integers(0, 3, size=(30, 6))\n"
    ">>> calls = np.array([\"0/0\", \"0/1\", \"1/1\"])[dosage]\n"
    ">>> head = [\"#CHROM\", \"POS\", \"ID\", \"REF\", \"ALT\", \"QUAL\", \"FILTER\", \"INFO\", \"FORMAT\"]\n"
    ">>> with open(\"toy.vcf\", \"w\") as vcf:\n"
    "...     _ = vcf.write(\"\\t\".join(head + [f\"s{i}\" for i in range(6)]) + \"\\n\")\n"
    "...     for j, row in enumerate(calls):\n"
    "...         fields = [\"1\", str(100 + j), \".\", \"A\", \"G\", \".\", \".\", \".\", \"GT\", *row]\n"
    "...         _ = vcf.write(\"\\t\".join(fields) + \"\\n\")\n"
    ">>> eigvals, eigvecs = veskar.admx_rsvd_stream_sample(\"toy.vcf\", 2)\n"
    ">>> eigvals.shape, eigvecs.shape, eigvecs.dtype\n"
    "((2,), (6, 2), dtype('float32'))\n"
    ">>> p = dosage.mean(axis=1) / 2\n"
    ">>> maf = np.minimum(p, 1 - p)\n"
    ">>> a = np.where(p[:, None] > 0.5, 2 - dosage, dosage) - 2 * maf[:, None]\n"
    ">>> varsum = np.sum(2 * maf * (1 - maf))\n"
    ">>> s = np.linalg.svd(a, compute_uv=False)\n"
    ">>> bool(np.allclose(eigvals, s[:2] ** 2 / varsum, rtol=1e-3))\n"
    "True\n") {
  return stream_entry(args, rsvd::StreamOutput::Samples);
}

}  // namespace veskar::py
