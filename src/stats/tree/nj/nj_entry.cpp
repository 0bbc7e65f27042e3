#include "stats/tree/nj/nj_entry.hpp"

#include <algorithm>
#include <string_view>

#include "common/error.hpp"
#include "stats/tree/nj/distance.hpp"
#include "stats/tree/nj/nj.hpp"

namespace veskar::tree {

namespace {

enum class Builder { Exact, Bionj, TopHits, Rapid, LtLazyQ, RapidCore };

struct Selector {
  std::string_view name;
  Builder builder;
  std::string_view label;  // how the builder is named in messages
};

constexpr Selector kSelectors[] = {
    {"exact", Builder::Exact, "exact"},
    {"bionj", Builder::Bionj, "BIONJ"},
    {"bio-nj", Builder::Bionj, "BIONJ"},
    {"bio_nj", Builder::Bionj, "BIONJ"},
    {"bionj-dist", Builder::Bionj, "BIONJ"},
    {"bionj_dist", Builder::Bionj, "BIONJ"},
    {"bionjdist", Builder::Bionj, "BIONJ"},
    {"bionj-jc", Builder::Bionj, "BIONJ"},
    {"bionj_jc", Builder::Bionj, "BIONJ"},
    {"bionjjc", Builder::Bionj, "BIONJ"},
    {"bionj-jc69", Builder::Bionj, "BIONJ"},
    {"bionj_jc69", Builder::Bionj, "BIONJ"},
    {"bionj-binom", Builder::Bionj, "BIONJ"},
    {"bionj_binom", Builder::Bionj, "BIONJ"},
    {"bionjbinom", Builder::Bionj, "BIONJ"},
    {"bionj-auto", Builder::Bionj, "BIONJ"},
    {"bionj_auto", Builder::Bionj, "BIONJ"},
    {"bionjauto", Builder::Bionj, "BIONJ"},
    {"top-hits", Builder::TopHits, "top-hits"},
    {"top_hits", Builder::TopHits, "top-hits"},
    {"tophits", Builder::TopHits, "top-hits"},
    {"rapidnj", Builder::Rapid, "rapid"},
    {"rapid-nj", Builder::Rapid, "rapid"},
    {"rapid_nj", Builder::Rapid, "rapid"},
    {"lt-lazyq", Builder::LtLazyQ, "lazy-Q"},
    {"lazyq-lt", Builder::LtLazyQ, "lazy-Q"},
    {"lazyq", Builder::LtLazyQ, "lazy-Q"},
    {"rapid-lt", Builder::LtLazyQ, "lazy-Q"},
    {"rapidlt", Builder::LtLazyQ, "lazy-Q"},
    {"nnc-lazyq", Builder::LtLazyQ, "lazy-Q"},
    {"rapid-core", Builder::RapidCore, "rapid-core"},
    {"rapid_core", Builder::RapidCore, "rapid-core"},
    {"rapidcore", Builder::RapidCore, "rapid-core"},
    {"lt-rapid-core", Builder::RapidCore, "rapid-core"},
    {"rapid-lt-core", Builder::RapidCore, "rapid-core"},
};

}  // namespace

std::string exact_nj(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap,
                     ThreadPool* pool) {
  const std::size_t n = aln.rows;
  NjMatrix D(n);
  fill_distance_matrix(aln, n, min_overlap, pool, DistanceKind::Jc69, D.data(), D.stride());
  std::vector<NjNode> nodes = nj_leaves_from_names(std::move(names));
  nj_join_all(D, nodes, pool, NjStyle::Exact);
  std::string text = nj_newick(nodes, nodes.size() - 1);
  text.push_back(';');
  return text;
}

std::string nj_newick_from_alignment(const AlignmentView& aln, std::vector<std::string> names, const NjOptions& opt) {
  const std::size_t n = aln.rows;
  check_tree_input(n, aln.cols, names.size(), opt.max_taxa, "NJ in phase-1 is O(N^3)");
  const std::string key = ascii_lower(opt.approx);
  const Selector* sel = nullptr;
  for (const auto& s : kSelectors)
    if (s.name == key) sel = &s;
  if (!sel)
    value_error("invalid nj_approx='" + opt.approx +
                "' (expected 'exact', 'bionj', 'bionj-dist', 'bionj-jc', 'bionj-binom', 'bionj-auto', 'top-hits', "
                "'rapidnj', 'lt-lazyq', or 'rapid-core')");
  if (sel->builder == Builder::TopHits && opt.top_hits_k == 0)
    value_error("top_hits_k must be > 0 when nj_approx='top-hits'");
  if (sel->builder != Builder::Exact)
    runtime_error("nj_approx='" + opt.approx + "': the " + std::string(sel->label) +
                  " builder is not available in this version");
  PoolHandle pool = tree_pool(opt.threads);
  const std::uint64_t min_overlap = std::max<std::uint64_t>(opt.min_overlap, 1);
  return exact_nj(aln, std::move(names), min_overlap, pool.get());
}

}  // namespace veskar::tree
