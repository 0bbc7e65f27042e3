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

// Encodes on the process-wide pool and returns a uint8 array shaped (geno columns, geno rows), the
// transpose of geno's layout.
PyObject* alignment_result(const StridedView<float>& g, const std::vector<std::uint8_t>& ref,
                           const std::vector<std::uint8_t>& alt) {
  const Pool pool(PoolPolicy::global());
  auto cells = tree::encode_alignment_chunk(g, ref, alt, pool);
  // When the encoder returns no cells, a zero-filled array of the same shape is returned instead
  // of handing over an empty buffer.
  if (cells.empty()) return new_zeros<std::uint8_t>({g.cols, g.rows}).release();
  return hand_over(std::move(cells), {g.cols, g.rows}).release();
}

// The older text of a site count out of step with geno's rows.
std::string ref_alt_mismatch(const Array<const float, 2>& geno, std::size_t refs, std::size_t alts) {
  // Gives geno's row count as the expected value, then the ref and alt counts as "refs/alts".
  return "ref/alt length mismatch: expected " + std::to_string(geno.shape(0)) + ", got " + std::to_string(refs) + "/" +
         std::to_string(alts);
}

}  // namespace

VESKAR_FUNCTION(geno_chunk_to_alignment_u8) {
  auto geno = args.array<const float, 2>("geno");
  auto ref = args.array<const std::uint8_t, 1>("ref_codes");
  auto alt = args.array<const std::uint8_t, 1>("alt_codes");
  // ref and alt are each compared with geno's rows. The refusal names all three axes, so either
  // mismatch gets the same message.
  if (ref.shape(0) != geno.shape(0) || alt.shape(0) != geno.shape(0))
    shared_extent({axis_of(geno, 0), axis_of(ref, 0), axis_of(alt, 0)},
                  ref_alt_mismatch(geno, ref.shape(0), alt.shape(0)));
  // The codes are copied element by element into owned vectors for the encoder.
  std::vector<std::uint8_t> r(ref.shape(0)), a(alt.shape(0));
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = ref.at(i);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = alt.at(i);
  return alignment_result(strided_view(geno), r, a);
}

VESKAR_FUNCTION(geno_chunk_to_alignment_u8_sites) {
  auto geno = args.array<const float, 2>("geno");
  auto refs = args.strings("ref_alleles");
  auto alts = args.strings("alt_alleles");
  // The three axes are built once, so both refusals below name geno rows, ref_alleles and
  // alt_alleles.
  const std::vector<Axis> sites{axis_of(geno, 0), Axis{"ref_alleles", {refs.size()}, 0},
                                Axis{"alt_alleles", {alts.size()}, 0}};
  // This check runs first: with geno at 5 rows, 4 refs and 3 alts, the message is
  // "ref_alleles/alt_alleles length mismatch: 4/3".
  if (refs.size() != alts.size())
    shared_extent(sites, "ref_alleles/alt_alleles length mismatch: " + std::to_string(refs.size()) + "/" +
                             std::to_string(alts.size()));
  // Past the previous check refs and alts are equal, so comparing refs with geno's rows is enough.
  if (refs.size() != geno.shape(0)) shared_extent(sites, ref_alt_mismatch(geno, refs.size(), alts.size()));
  std::vector<std::uint8_t> r(refs.size()), a(alts.size());
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = tree::allele_letter(refs[i]);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = tree::allele_letter(alts[i]);
  return alignment_result(strided_view(geno), r, a);
}

VESKAR_FUNCTION(geno_chunk_to_alignment_u8_siteinfo) {
  auto geno = args.array<const float, 2>("geno");
  auto sites = args.sequence("sites");
  // One site object is needed per geno row.
  if (sites.size() != geno.shape(0))
    shared_extent(
        {axis_of(geno, 0), Axis{"sites", {sites.size()}, 0}},
        "sites length mismatch: expected " + std::to_string(geno.shape(0)) + ", got " + std::to_string(sites.size()));
  std::vector<std::uint8_t> r(sites.size()), a(sites.size());
  for (std::size_t i = 0; i < sites.size(); ++i) {
    // Each site supplies both its ref and alt allele, so the two code vectors always have the same
    // length.
    const gfcore::SiteInfo s = extract_site_info(sites[i].get());
    r[i] = tree::allele_letter(s.ref_allele);
    a[i] = tree::allele_letter(s.alt_allele);
  }
  return alignment_result(strided_view(geno), r, a);
}

VESKAR_FUNCTION(nj_newick_from_alignment_u8) {
  // The environment is captured before any argument is read and is later moved into the call
  // context.
  EnvSnapshot env = EnvSnapshot::capture();
  auto aln = args.array<const std::uint8_t, 2>("aln");
  auto names = args.strings("sample_ids");
  tree::nj::NjOptions opt;
  opt.tree = read_tree_options(args);
  opt.approx = args.str("nj_approx", "exact");
  opt.top_hits_k = args.u64("top_hits_k", 64);
  // Runs after every option is read, so a bad option is reported before a sample_ids mismatch.
  check_sample_ids(aln, names);
  const CallContext ctx{
      .pool = PoolPolicy::bounded_from_threads(opt.tree.threads), .hooks = tree_call_hooks(), .env = std::move(env)};
  std::string text;
  // The names are moved into the build, which runs without the lock. The Newick text is turned
  // into a Python string only after the lock is back.
  run_without_python_lock(
      [&] { text = tree::nj::nj_newick_from_alignment(strided_view(aln), std::move(names), opt, ctx); });
  return from_string(text).release();
}

}  // namespace veskar::py
