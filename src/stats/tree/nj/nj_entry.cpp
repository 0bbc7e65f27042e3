/*
 * Turns an nj_approx option string into one of the neighbour-joining builders and runs it on an
 * alignment, returning Newick text. nj_newick_from_alignment checks the input and names first,
 * then looks the option up in a table of accepted spellings. Only after that does it build the
 * thread pool and settings and dispatch. exact_nj is the plain builder: JC69 distances, the shared
 * joining loop, then the text from the root.
 */
#include "stats/tree/nj/nj_entry.hpp"

#include <string_view>

#include "common/ascii_case.hpp"
#include "common/error.hpp"
#include "stats/tree/nj/bionj.hpp"
#include "stats/tree/nj/distance.hpp"
#include "stats/tree/nj/lazyq.hpp"
#include "stats/tree/nj/nj.hpp"
#include "stats/tree/nj/rapid.hpp"
#include "stats/tree/nj/rapid_core.hpp"
#include "stats/tree/nj/top_hits.hpp"

namespace veskar::tree::nj {

namespace {

enum class Builder { Exact, Bionj, TopHits, Rapid, LtLazyQ, RapidCore };

struct Selector {
  std::string_view name;
  Builder builder;
  // Read only by the BIONJ branch; entries for other builders keep the default and ignore it.
  BionjVarMode var_mode = BionjVarMode::Environment;  // BIONJ only
};

// Several spellings map to the same builder. The lookup passes both the stored name and the user's
// option through option_key before comparing them.
constexpr Selector kSelectors[] = {
    {"exact", Builder::Exact},
    {"bionj", Builder::Bionj},
    {"bio-nj", Builder::Bionj},
    {"bio_nj", Builder::Bionj},
    {"bionj-dist", Builder::Bionj, BionjVarMode::Dist},
    {"bionj_dist", Builder::Bionj, BionjVarMode::Dist},
    {"bionjdist", Builder::Bionj, BionjVarMode::Dist},
    {"bionj-jc", Builder::Bionj, BionjVarMode::Jc},
    {"bionj_jc", Builder::Bionj, BionjVarMode::Jc},
    {"bionjjc", Builder::Bionj, BionjVarMode::Jc},
    {"bionj-jc69", Builder::Bionj, BionjVarMode::Jc},
    {"bionj_jc69", Builder::Bionj, BionjVarMode::Jc},
    {"bionj-binom", Builder::Bionj, BionjVarMode::Binom},
    {"bionj_binom", Builder::Bionj, BionjVarMode::Binom},
    {"bionjbinom", Builder::Bionj, BionjVarMode::Binom},
    {"bionj-auto", Builder::Bionj, BionjVarMode::Auto},
    {"bionj_auto", Builder::Bionj, BionjVarMode::Auto},
    {"bionjauto", Builder::Bionj, BionjVarMode::Auto},
    {"top-hits", Builder::TopHits},
    {"top_hits", Builder::TopHits},
    {"tophits", Builder::TopHits},
    {"rapidnj", Builder::Rapid},
    {"rapid-nj", Builder::Rapid},
    {"rapid_nj", Builder::Rapid},
    {"lt-lazyq", Builder::LtLazyQ},
    {"lazyq-lt", Builder::LtLazyQ},
    {"lazyq", Builder::LtLazyQ},
    {"rapid-lt", Builder::LtLazyQ},
    {"rapidlt", Builder::LtLazyQ},
    {"nnc-lazyq", Builder::LtLazyQ},
    {"rapid-core", Builder::RapidCore},
    {"rapid_core", Builder::RapidCore},
    {"rapidcore", Builder::RapidCore},
    {"lt-rapid-core", Builder::RapidCore},
    {"rapid-lt-core", Builder::RapidCore},
};

}  // namespace

std::string exact_nj(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap,
                     const Pool& pool, const CallHooks& hooks) {
  const std::size_t n = aln.rows;
  NjMatrix D(n);
  // Distances are written straight into D's storage using its stride, so row i of the matrix
  // starts at i * stride.
  fill_distance_matrix(aln, n, min_overlap, pool, DistanceKind::Jc69, D.data(), D.stride(), hooks);
  std::vector<NjNode> nodes = nj_leaves_from_names(std::move(names));
  nj_join_all(D, nodes, pool, NjStyle::Exact, hooks);
  // nj_join_all appends one internal node per join, so the last node is the root. Its Newick text
  // lacks the ";", which is appended next.
  std::string text = nj_newick(nodes, nodes.size() - 1);
  text.push_back(';');
  return text;
}

std::string nj_newick_from_alignment(const AlignmentView& aln, std::vector<std::string> names, const NjOptions& opt,
                                     const CallContext& ctx) {
  const std::size_t n = aln.rows;
  // Validates the taxon count, column count, name count and max_taxa before any work is done, so
  // bad input fails before a pool exists.
  check_tree_input(n, aln.cols, names.size(), opt.tree.max_taxa, "NJ in phase-1 is O(N^3)");
  check_distinct_names(names);
  const std::string key = option_key(opt.approx);
  const Selector* sel = nullptr;
  // The loop does not stop at the first match, so if two entries normalise to the same key, the
  // later one is used.
  for (const auto& s : kSelectors)
    if (option_key(s.name) == key) sel = &s;
  if (!sel)
    value_error("invalid nj_approx='" + opt.approx +
                "' (expected 'exact', 'bionj', 'bionj-dist', 'bionj-jc', 'bionj-binom', 'bionj-auto', 'top-hits', "
                "'rapidnj', 'lt-lazyq', or 'rapid-core')");
  // A zero k is rejected only for top-hits. Other builders ignore top_hits_k.
  if (sel->builder == Builder::TopHits && opt.top_hits_k == 0)
    value_error("top_hits_k must be > 0 when nj_approx='top-hits'");
  const Pool pool = tree_call_pool(ctx.pool);
  const std::uint64_t min_overlap = effective_min_overlap(opt.tree);
  const CallHooks& hooks = ctx.hooks;
  switch (sel->builder) {
    case Builder::Bionj: return bionj_newick(aln, std::move(names), min_overlap, pool, sel->var_mode, ctx.env, hooks);
    case Builder::TopHits: return top_hits_nj(aln, std::move(names), min_overlap, pool, opt.top_hits_k, hooks);
    case Builder::Rapid: return rapid_nj(aln, std::move(names), min_overlap, pool, read_rapid_settings(ctx.env), hooks);
    case Builder::LtLazyQ:
      return lt_lazyq_nj(aln, std::move(names), min_overlap, pool, read_lazyq_settings(ctx.env), hooks);
    case Builder::RapidCore: {
      // Settings are read before the switch moves names, because they need names.size(). Moving
      // first would leave the count unspecified.
      const RapidCoreSettings settings = read_rapid_core_settings(ctx.env, names.size());
      return rapid_core_nj(aln, std::move(names), min_overlap, pool, settings, RapidCoreRows::compact, hooks);
    }
    // Covers Builder::Exact, the only enumerator without its own case.
    default: return exact_nj(aln, std::move(names), min_overlap, pool, hooks);
  }
}

}  // namespace veskar::tree::nj
