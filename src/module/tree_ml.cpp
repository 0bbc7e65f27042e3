// Maximum-likelihood tree binding. The call runs without the interpreter lock, on the borrowed
// alignment and copied names; it checks for Ctrl+C between joins, search rounds, support
// replicates and batches of edges.
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "module/tree_args.hpp"
#include "stats/tree/ml/ml_entry.hpp"

namespace veskar::py {

VESKAR_FUNCTION(ml_newick_from_alignment_u8,
                "ml_newick_from_alignment_u8(aln, sample_ids, min_overlap=1, max_taxa=2000, threads=0, "
                "ml_mode=\"compat\", bootstrap_niter=0, support_mode=\"bootstrap\")",
                "Build a maximum-likelihood tree of the samples of an alignment, as Newick text.\n"
                "\n"
                "Starts from a neighbour-joining tree of the samples, improves it under the JC69\n"
                "model by the search that `ml_mode` names, optionally adds branch supports from\n"
                "`bootstrap_niter` replicates, and writes it with branch lengths of 10 decimals and\n"
                "supports of 3 decimals after internal nodes. Runs without the interpreter lock, so\n"
                "other Python threads go on meanwhile (`aln` must not be changed until it returns);\n"
                "parallel work runs on a pool built for the call. The tree does not depend on\n"
                "`threads`.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "aln : numpy.ndarray\n"
                "    Alignment, shape (n_samples, n_sites), uint8, one IUPAC letter per cell (as the\n"
                "    ``geno_chunk_to_alignment_u8*`` functions make it), any layout.\n"
                "sample_ids : sequence of str\n"
                "    One leaf name per row (quoted in the text as by `nj_newick_from_alignment_u8`).\n"
                "min_overlap : int, default 1\n"
                "    Fewest comparable sites for a pair to have a distance (0 acts as 1).\n"
                "max_taxa : int, default 2000\n"
                "    Upper bound on n_samples; must be > 0.\n"
                "threads : int, default 0\n"
                "    Workers of the call's pool; 0 means the machine's available parallelism.\n"
                "ml_mode : str, default \"compat\"\n"
                "    Search, any letter case: \"compat\" (a search with SPR rounds and CAT rate\n"
                "    categories; ambiguity codes are read as N unless VESKAR_ML_COMPAT_STRICT_AMBIG is\n"
                "    off), or \"exact\" or \"approx\" (a short NNI hill-climb under JC69 with exact or\n"
                "    approximate settings, from NJ on JC69 distances).\n"
                "bootstrap_niter : int, default 0\n"
                "    Support replicates; 0 writes no supports.\n"
                "support_mode : str, default \"bootstrap\"\n"
                "    Support kind, any letter case: \"bootstrap\", or \"shlike\" (alias \"local\") for\n"
                "    SH-like supports. Checked even when `bootstrap_niter` is 0.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "str\n"
                "    The tree in Newick form, ``(a:len,b:len)support`` per join, ending in \";\".\n"
                "\n"
                "Raises\n"
                "------\n"
                "TypeError\n"
                "    An argument of the wrong type (a single str for `sample_ids` included).\n"
                "OverflowError\n"
                "    A negative `min_overlap`, `max_taxa`, `threads` or `bootstrap_niter`.\n"
                "ValueError\n"
                "    \"need at least 2 samples to build a tree\", \"alignment has zero sites\",\n"
                "    \"sample_ids length mismatch: got ..., expected ...\", \"max_taxa must be > 0\",\n"
                "    \"n_samples=... exceeds max_taxa=...; ML v1 uses NJ init (O(N^3))\", \"invalid\n"
                "    ml_mode='...' (expected 'exact', 'approx', or 'compat')\", \"invalid\n"
                "    support_mode='...' (expected 'bootstrap' or 'shlike')\", \"bootstrap_niter=... is\n"
                "    too large for an alignment of ... x ...\", \"failed to create thread pool: ...\", or\n"
                "    a failure of the search.\n"
                "KeyboardInterrupt\n"
                "    Ctrl+C, noticed between joins, search rounds and passes, support replicates\n"
                "    and batches of edges.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "JC69 maximum likelihood with NNI or SPR moves and bootstrap or SH-like supports, the\n"
                "approach of FastTree (Price et al. 2010) and IQ-TREE's JC model.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> aln = np.frombuffer(b\"ACGTACGTAC\" b\"ACGTACGTTC\" b\"TCGAACCTTG\" b\"TCGAACCTAG\",\n"
                "...                     dtype=np.uint8).reshape(4, 10)\n"
                ">>> names = [\"s1\", \"s2\", \"s3\", \"s4\"]\n"
                ">>> print(veskar.ml_newick_from_alignment_u8(aln, names))\n"
                "(s4:...,(s3:...,(s1:...,s2:...):...):...);\n"
                ">>> print(veskar.ml_newick_from_alignment_u8(aln, names, ml_mode=\"exact\", bootstrap_niter=10))\n"
                "((s1:...,s2:...)0.900:...,(s3:...,s4:...)0.900:...);") {
  auto aln = args.array<const std::uint8_t, 2>("aln");
  auto names = args.strings("sample_ids");
  tree::ml::MlOptions opt;
  opt.tree = read_tree_options(args);
  opt.mode = args.str("ml_mode", "compat");
  opt.bootstrap_niter = args.u64("bootstrap_niter", 0);
  opt.support_mode = args.str("support_mode", "bootstrap");
  // The settings are read from a snapshot taken here, so another thread changing the
  // environment while the build runs changes nothing; a pending Ctrl+C propagates as the
  // interpreter raised it.
  const CallContext ctx{.pool = PoolPolicy::bounded_from_threads(opt.tree.threads),
                        .hooks = tree_call_hooks(),
                        .env = EnvSnapshot::capture()};
  std::string text;
  run_without_python_lock([&] { text = tree::ml::ml_newick_from_alignment(strided_view(aln), names, opt, ctx); });
  return from_string(text).release();
}

}  // namespace veskar::py
