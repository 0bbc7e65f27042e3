// Distance-tree bindings: genotype chunks to alignments, neighbour-joining Newick trees.
// The encoders keep the interpreter lock (they are short and hand back arrays); the tree build
// runs without it, on the borrowed alignment and copied names, and stops on Ctrl+C.
#include "common/call_context.hpp"
#include "module/binding.hpp"
#include "module/io_siteinfo.hpp"
#include "module/tree_args.hpp"
#include "stats/tree/alignment.hpp"
#include "stats/tree/nj/nj_entry.hpp"

namespace veskar::py {

namespace {

PyObject* alignment_result(const StridedView<float>& g, const std::vector<std::uint8_t>& ref,
                           const std::vector<std::uint8_t>& alt) {
  const Pool pool(PoolPolicy::global());
  auto cells = tree::encode_alignment_chunk(g, ref, alt, pool);
  if (cells.empty()) return new_zeros<std::uint8_t>({g.cols, g.rows}).release();
  return hand_over(std::move(cells), {g.cols, g.rows}).release();
}

}  // namespace

VESKAR_FUNCTION(geno_chunk_to_alignment_u8, "geno_chunk_to_alignment_u8(geno, ref_codes, alt_codes)",
                "Encode a genotype chunk as an alignment of IUPAC letters, alleles as byte codes.\n"
                "\n"
                "Each call becomes one upper-case letter: a dosage in [0, 0.5] the site's reference\n"
                "letter, in (0.5, 1.5) the IUPAC code of the heterozygous pair (A+G R, C+T Y, ...),\n"
                "1.5 or more the alternative letter, and a negative or non-finite dosage 'N'. Letters\n"
                "are upper-cased; a letter other than A, C, G, T is repaired (alt 'G', or 'T' when ref\n"
                "is 'G'; ref 'A', or 'C' when alt is 'A'; both invalid: 'A' and 'G'). The result is the\n"
                "`aln` of `nj_newick_from_alignment_u8` and `ml_newick_from_alignment_u8`.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "geno : numpy.ndarray\n"
                "    Dosages of the alternative allele, shape (n_sites, n_samples), float32, any\n"
                "    layout; row i is site i, a negative value a missing call.\n"
                "ref_codes : numpy.ndarray\n"
                "    Reference letter of each site as an ASCII code, shape (n_sites,), uint8.\n"
                "alt_codes : numpy.ndarray\n"
                "    Alternative letter of each site as an ASCII code, shape (n_sites,), uint8.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (n_samples, n_sites), uint8: row s is sample s, each cell one of the bytes\n"
                "    A, C, G, T, M, R, W, S, Y, K or N.\n"
                "\n"
                "Raises\n"
                "------\n"
                "TypeError\n"
                "    An argument of the wrong dtype or number of dimensions.\n"
                "ValueError\n"
                "    \"ref/alt length mismatch: expected ..., got .../...\" or \"matrix size overflow in\n"
                "    conversion\".\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> geno = np.array([[0, 1, 2, -9], [2, 2, 0, 0]], dtype=np.float32)\n"
                ">>> ref = np.frombuffer(b\"aC\", dtype=np.uint8)\n"
                ">>> alt = np.frombuffer(b\"gT\", dtype=np.uint8)\n"
                ">>> aln = veskar.geno_chunk_to_alignment_u8(geno, ref, alt)\n"
                ">>> aln.shape, aln.dtype\n"
                "((4, 2), dtype('uint8'))\n"
                ">>> [bytes(row).decode() for row in aln]\n"
                "['AT', 'RT', 'GC', 'NC']") {
  auto geno = args.array<const float, 2>("geno");
  auto ref = args.array<const std::uint8_t, 1>("ref_codes");
  auto alt = args.array<const std::uint8_t, 1>("alt_codes");
  std::vector<std::uint8_t> r(ref.shape(0)), a(alt.shape(0));
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = ref.at(i);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = alt.at(i);
  return alignment_result(strided_view(geno), r, a);
}

VESKAR_FUNCTION(geno_chunk_to_alignment_u8_sites, "geno_chunk_to_alignment_u8_sites(geno, ref_alleles, alt_alleles)",
                "Encode a genotype chunk as an alignment of IUPAC letters, alleles as strings.\n"
                "\n"
                "The encoding of `geno_chunk_to_alignment_u8` with each site's letters taken from\n"
                "allele strings: leading blanks are skipped and the first character counts, upper-cased\n"
                "(so \"AT\" gives 'A'); anything but A, C, G or T (\"<DEL>\", \"*\", an empty string) counts\n"
                "as invalid and is repaired as there.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "geno : numpy.ndarray\n"
                "    Dosages of the alternative allele, shape (n_sites, n_samples), float32, any\n"
                "    layout; a negative value is a missing call.\n"
                "ref_alleles : sequence of str\n"
                "    Reference allele of each site, n_sites strings.\n"
                "alt_alleles : sequence of str\n"
                "    Alternative allele of each site, n_sites strings.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (n_samples, n_sites), uint8, one IUPAC letter per call ('N' missing).\n"
                "\n"
                "Raises\n"
                "------\n"
                "TypeError\n"
                "    An argument of the wrong type (a single str for a sequence included).\n"
                "ValueError\n"
                "    \"ref_alleles/alt_alleles length mismatch: .../...\", \"ref/alt length mismatch:\n"
                "    expected ..., got .../...\" (allele lists not of n_sites entries), or \"matrix size\n"
                "    overflow in conversion\".\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> geno = np.array([[0, 1, 2, -9], [2, 2, 0, 0]], dtype=np.float32)\n"
                ">>> aln = veskar.geno_chunk_to_alignment_u8_sites(geno, [\"A\", \"C\"], [\"G\", \"T\"])\n"
                ">>> [bytes(row).decode() for row in aln]\n"
                "['AT', 'RT', 'GC', 'NC']") {
  auto geno = args.array<const float, 2>("geno");
  auto refs = args.strings("ref_alleles");
  auto alts = args.strings("alt_alleles");
  if (refs.size() != alts.size())
    value_error("ref_alleles/alt_alleles length mismatch: " + std::to_string(refs.size()) + "/" +
                std::to_string(alts.size()));
  std::vector<std::uint8_t> r(refs.size()), a(alts.size());
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = tree::allele_letter(refs[i]);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = tree::allele_letter(alts[i]);
  return alignment_result(strided_view(geno), r, a);
}

VESKAR_FUNCTION(geno_chunk_to_alignment_u8_siteinfo, "geno_chunk_to_alignment_u8_siteinfo(geno, sites)",
                "Encode a genotype chunk as an alignment of IUPAC letters, alleles from SiteInfo.\n"
                "\n"
                "The encoding of `geno_chunk_to_alignment_u8_sites` with each site's allele strings\n"
                "taken from the `ref_allele` and `alt_allele` of a `SiteInfo` (as the chunk readers\n"
                "return them); `chrom` and `pos` are ignored.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "geno : numpy.ndarray\n"
                "    Dosages of the alternative allele, shape (n_sites, n_samples), float32, any\n"
                "    layout; a negative value is a missing call.\n"
                "sites : sequence of SiteInfo\n"
                "    One record per site (row of `geno`).\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray\n"
                "    Shape (n_samples, n_sites), uint8, one IUPAC letter per call ('N' missing).\n"
                "\n"
                "Raises\n"
                "------\n"
                "TypeError\n"
                "    An argument of the wrong type, or an element of `sites` that is not a SiteInfo.\n"
                "ValueError\n"
                "    \"sites length mismatch: expected ..., got ...\" (rows of `geno`, then len(sites)),\n"
                "    or \"matrix size overflow in conversion\".\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> geno = np.array([[0, 1, 2, -9], [2, 2, 0, 0]], dtype=np.float32)\n"
                ">>> sites = [veskar.SiteInfo(\"1\", 100, \"A\", \"G\"), veskar.SiteInfo(\"1\", 200, \"C\", \"T\")]\n"
                ">>> aln = veskar.geno_chunk_to_alignment_u8_siteinfo(geno, sites)\n"
                ">>> [bytes(row).decode() for row in aln]\n"
                "['AT', 'RT', 'GC', 'NC']") {
  auto geno = args.array<const float, 2>("geno");
  auto sites = args.sequence("sites");
  if (sites.size() != geno.shape(0))
    value_error("sites length mismatch: expected " + std::to_string(geno.shape(0)) + ", got " +
                std::to_string(sites.size()));
  std::vector<std::uint8_t> r(sites.size()), a(sites.size());
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const gfcore::SiteInfo s = extract_site_info(sites[i].get());
    r[i] = tree::allele_letter(s.ref_allele);
    a[i] = tree::allele_letter(s.alt_allele);
  }
  return alignment_result(strided_view(geno), r, a);
}

VESKAR_FUNCTION(nj_newick_from_alignment_u8,
                "nj_newick_from_alignment_u8(aln, sample_ids, min_overlap=1, max_taxa=2000, threads=0, "
                "nj_approx=\"exact\", top_hits_k=64)",
                "Build a neighbour-joining tree of the samples of an alignment, as Newick text.\n"
                "\n"
                "Distances between samples are JC69-corrected mismatch fractions over the sites where\n"
                "both carry one of A, C, G, T (ambiguity codes and N are skipped; a pair with fewer\n"
                "than `min_overlap` such sites gets distance 1.0). The tree is joined by the builder\n"
                "that `nj_approx` names. Branch lengths are written with 10 decimals; a negative\n"
                "estimate is written as 0. Runs without the interpreter lock, so other Python threads\n"
                "go on meanwhile (`aln` must not be changed until it returns); parallel work runs on a\n"
                "pool built for the call. The text does not depend on `threads`.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "aln : numpy.ndarray\n"
                "    Alignment, shape (n_samples, n_sites), uint8, one letter per cell (as the\n"
                "    ``geno_chunk_to_alignment_u8*`` functions make it), any layout.\n"
                "sample_ids : sequence of str\n"
                "    One leaf name per row; names with characters other than letters, digits, '-',\n"
                "    '.' and '_' are written in single quotes (a quote inside becomes '_').\n"
                "min_overlap : int, default 1\n"
                "    Fewest comparable sites for a pair to have a distance (0 acts as 1).\n"
                "max_taxa : int, default 2000\n"
                "    Upper bound on n_samples (exact joining costs O(n^3)); must be > 0.\n"
                "threads : int, default 0\n"
                "    Workers of the call's pool; 0 means the machine's available parallelism, 1 runs\n"
                "    serially.\n"
                "nj_approx : str, default \"exact\"\n"
                "    Builder, any letter case: \"exact\" (neighbour joining); \"bionj\" (variance model\n"
                "    from VESKAR_BIONJ_VAR_MODE), \"bionj-dist\", \"bionj-jc\", \"bionj-binom\",\n"
                "    \"bionj-auto\"; \"top-hits\"; \"rapidnj\"; \"lt-lazyq\"; \"rapid-core\" (and the spellings\n"
                "    with '_' or without the hyphen).\n"
                "top_hits_k : int, default 64\n"
                "    Candidates kept per row by \"top-hits\" (must be > 0 there); others ignore it.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "str\n"
                "    The tree in Newick form, ``(a:len,b:len)`` per join, ending in \";\".\n"
                "\n"
                "Raises\n"
                "------\n"
                "TypeError\n"
                "    An argument of the wrong type (a single str for `sample_ids` included).\n"
                "OverflowError\n"
                "    A negative `min_overlap`, `max_taxa`, `threads` or `top_hits_k`.\n"
                "ValueError\n"
                "    \"need at least 2 samples to build a tree\", \"alignment has zero sites\",\n"
                "    \"sample_ids length mismatch: got ..., expected ...\", \"max_taxa must be > 0\",\n"
                "    \"n_samples=... exceeds max_taxa=...; NJ in phase-1 is O(N^3)\", \"invalid\n"
                "    nj_approx='...' (expected ...)\", \"top_hits_k must be > 0 when\n"
                "    nj_approx='top-hits'\", \"failed to create thread pool: ...\", or a builder's\n"
                "    failure such as \"failed to build NJ tree: no valid pair found\".\n"
                "KeyboardInterrupt\n"
                "    Ctrl+C, noticed between joins and groups of distance rows.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "Neighbour joining (Saitou & Nei 1987) on JC69 distances, as quicktree or R ape's\n"
                "``nj`` on the same matrix; BIONJ after Gascuel (1997); \"rapidnj\" and \"rapid-core\"\n"
                "after RapidNJ (Simonsen et al. 2008); \"top-hits\" after FastTree.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> aln = np.frombuffer(b\"ACGTACGTAC\" b\"ACGTACGTTC\" b\"TCGAACCTTG\" b\"TCGAACCTAG\",\n"
                "...                     dtype=np.uint8).reshape(4, 10)\n"
                ">>> tree = veskar.nj_newick_from_alignment_u8(aln, [\"s1\", \"s2\", \"s3\", \"s4\"])\n"
                ">>> print(tree)\n"
                "((s1:0.0536628164,s2:0.0536628164):0.2952282475,(s3:0.0536628164,...);\n"
                ">>> tree == veskar.nj_newick_from_alignment_u8(aln, [\"s1\", \"s2\", \"s3\", \"s4\"], threads=1)\n"
                "True") {
  EnvSnapshot env = EnvSnapshot::capture();
  auto aln = args.array<const std::uint8_t, 2>("aln");
  auto names = args.strings("sample_ids");
  tree::nj::NjOptions opt;
  opt.tree = read_tree_options(args);
  opt.approx = args.str("nj_approx", "exact");
  opt.top_hits_k = args.u64("top_hits_k", 64);
  const CallContext ctx{
      .pool = PoolPolicy::bounded_from_threads(opt.tree.threads), .hooks = tree_call_hooks(), .env = std::move(env)};
  std::string text;
  run_without_python_lock(
      [&] { text = tree::nj::nj_newick_from_alignment(strided_view(aln), std::move(names), opt, ctx); });
  return from_string(text).release();
}

}  // namespace veskar::py
