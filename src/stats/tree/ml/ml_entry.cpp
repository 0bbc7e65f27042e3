/*
 * Builds the ML tree for an alignment and renders it as Newick. It checks options and sizes, reads
 * the settings once, and builds the tree. It then optionally adds supports, either by bootstrap or
 * by the SH-like routine. Bootstrap resamples columns, rebuilds a length-free tree per replicate,
 * and counts replicates containing each reference split. Splits are bitsets of sample indices,
 * reduced to a canonical side so both trees' keys compare directly.
 */
#include "stats/tree/ml/ml_entry.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <set>

#include "common/ascii_case.hpp"
#include "common/error.hpp"
#include "common/random.hpp"
#include "stats/tree/ml/compat.hpp"
#include "stats/tree/ml/ml_settings.hpp"
#include "stats/tree/ml/shlike.hpp"

namespace veskar::tree::ml {

// Leaf sets are ORed bottom-up in postorder. Each internal non-root node with a nontrivial split
// keeps its smaller side, or on a tie the lexicographically smaller of the set and its complement.
// Example: n = 5 with set {0,1,2} has k = 3 > 2, so the key is {3,4}.
std::vector<std::optional<SplitKey>> extract_splits(const MlTree& tree, std::size_t n) {
  const auto post = ml_postorder(tree);
  const std::size_t W = (n + 63) / 64;
  std::vector<SplitKey> keys(tree.nodes.size(), SplitKey(W, 0));
  for (std::size_t v : post) {
    const MlNode& nd = tree.nodes[v];
    if (nd.internal()) {
      for (std::size_t w = 0; w < W; ++w) keys[v][w] = keys[*nd.left][w] | keys[*nd.right][w];
      continue;
    }
    // Every leaf must carry a sample index below n, or its bit would fall outside the W words.
    if (!nd.sample) value_error("leaf node missing index in split extraction");
    if (*nd.sample >= n) value_error("leaf index out of range in split extraction");
    keys[v][*nd.sample / 64] |= std::uint64_t{1} << (*nd.sample % 64);
  }
  std::vector<std::optional<SplitKey>> out(tree.nodes.size());
  for (std::size_t v = 0; v < tree.nodes.size(); ++v) {
    const MlNode& nd = tree.nodes[v];
    if (!nd.parent || !nd.internal()) continue;
    std::size_t k = 0;
    for (auto w : keys[v]) k += static_cast<std::size_t>(std::popcount(w));
    if (k == 0 || k == n) continue;
    SplitKey comp(W);
    for (std::size_t w = 0; w < W; ++w) {
      // Masks the unused high bits of the last word. For n = 70, word 1 keeps bits 0..5. When n is
      // a multiple of 64, every word takes the full mask, so no shift by 64 occurs.
      const std::uint64_t mask = (w + 1) * 64 <= n ? ~std::uint64_t{0} : (std::uint64_t{1} << (n % 64)) - 1;
      comp[w] = ~keys[v][w] & mask;
    }
    if (n - k < k) out[v] = std::move(comp);
    else if (n - k > k) out[v] = keys[v];
    else out[v] = std::min(keys[v], comp);  // lexicographic from word 0
  }
  return out;
}

// Supports are count / niter per reference split; leaves and the root stay empty. The generator is
// seeded from settings, so a fixed seed repeats the replicates.
std::vector<std::optional<double>> bootstrap_supports(const MlTree& tree, const AlignmentView& aln,
                                                      const std::vector<std::string>& names, std::size_t n,
                                                      std::uint64_t min_overlap, const MlPools& pools,
                                                      const MlSettings& settings, const std::string& mode,
                                                      std::uint64_t niter, const CallHooks& hooks) {
  const auto ref = extract_splits(tree, n);
  std::map<SplitKey, std::uint64_t> counts;
  for (const auto& k : ref)
    if (k) counts.emplace(*k, 0);
  RandomStream rng(settings.bootstrap_seed);
  const std::size_t m = aln.cols;
  std::vector<std::uint8_t> rep(n * m);
  // The view points into rep, which is overwritten in place for each replicate.
  const AlignmentView rv = AlignmentView::dense(rep.data(), n, m);
  std::vector<std::size_t> cols(m);
  for (std::uint64_t r = 0; r < niter; ++r) {
    for (std::size_t j = 0; j < m; ++j) cols[j] = static_cast<std::size_t>(rng.uniform_int(0, m));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < m; ++j) rep[i * m + j] = aln.at(i, cols[j]);
    // Lengths are not fitted here, since only the replicate's topology is compared.
    const MlTree rt = build_ml_tree(rv, names, n, min_overlap, pools, settings, mode, false);
    // The two children of a root have complementary leaf sets and thus equal keys. `seen` stops
    // such a split from being counted twice in one replicate.
    std::set<SplitKey> seen;
    for (auto& k : extract_splits(rt, n)) {
      if (!k) continue;
      auto it = counts.find(*k);
      if (it != counts.end() && seen.insert(*k).second) ++it->second;
    }
    hooks.check_interrupt();
  }
  std::vector<std::optional<double>> out(tree.nodes.size());
  for (std::size_t v = 0; v < ref.size(); ++v)
    if (ref[v]) out[v] = static_cast<double>(counts[*ref[v]]) / static_cast<double>(niter);
  return out;
}

// Each internal node is visited three times: open and descend left, then write the left length and
// descend right, then write the right length and close. The step is updated before emplace_back
// because that push can reallocate and invalidate the v and step references. A node's own length
// is written by its parent, so v0's never appears.
std::string ml_newick(const MlTree& tree, std::size_t v0, const std::vector<std::optional<double>>* supports) {
  // Iterative: the text equals the recursive writer's, for any tree height.
  std::string out;
  std::vector<std::pair<std::size_t, int>> stack{{v0, 0}};
  while (!stack.empty()) {
    auto& [v, step] = stack.back();
    if (v >= tree.nodes.size()) value_error("ML render encountered invalid node id");
    const MlNode& nd = tree.nodes[v];
    if (!nd.internal()) {
      if (!nd.name) value_error("ML render leaf missing name");
      out += newick_label(*nd.name);
      stack.pop_back();
      continue;
    }
    if (step == 0) {
      out.push_back('(');
      step = 1;
      stack.emplace_back(*nd.left, 0);
    } else if (step == 1) {
      out.push_back(':');
      append_fixed(out, tree.nodes[*nd.left].length, 10);
      out.push_back(',');
      step = 2;
      stack.emplace_back(*nd.right, 0);
    } else {
      out.push_back(':');
      append_fixed(out, tree.nodes[*nd.right].length, 10);
      out.push_back(')');
      if (nd.parent && supports && v < supports->size() && (*supports)[v]) append_fixed(out, *(*supports)[v], 3);
      stack.pop_back();
    }
  }
  return out;
}

std::string ml_newick_from_alignment(const AlignmentView& aln, const std::vector<std::string>& names,
                                     const MlOptions& opt, const CallContext& ctx) {
  const std::size_t n = aln.rows, m = aln.cols;
  check_tree_input(n, m, names.size(), opt.tree.max_taxa, "ML v1 uses NJ init (O(N^3))");
  check_distinct_names(names);
  const std::string mode = option_key(opt.mode);
  if (mode != "exact" && mode != "approx" && mode != "compat")
    value_error("invalid ml_mode='" + opt.mode + "' (expected 'exact', 'approx', or 'compat')");
  const std::string support = option_key(opt.support_mode);
  if (support != "bootstrap" && support != "shlike" && support != "local")
    value_error("invalid support_mode='" + opt.support_mode + "' (expected 'bootstrap' or 'shlike')");
  // Each bootstrap replicate copies the whole alignment: refuse counts whose total work cannot
  // even be expressed, rather than wrapping around.
  std::size_t cells, total;
  // The check covers rows × columns × replicates, the work of copying every replicate.
  if (opt.bootstrap_niter > 0 && support == "bootstrap" &&
      (__builtin_mul_overflow(n, m, &cells) || __builtin_mul_overflow(cells, opt.bootstrap_niter, &total)))
    value_error("bootstrap_niter=" + std::to_string(opt.bootstrap_niter) + " is too large for an alignment of " +
                std::to_string(n) + " x " + std::to_string(m));
  const MlSettings settings = read_ml_settings(ctx.env, n, m);
  // The compatibility search reads ambiguity codes as missing unless told otherwise.
  std::vector<std::uint8_t> strict;
  AlignmentView use = aln;
  // `strict` owns the bytes that `use` views, so it must live as long as `use`.
  if (mode == "compat" && settings.compat_strict_ambiguity) {
    strict = strict_ambiguity_copy(aln);
    use = AlignmentView::dense(strict.data(), n, m);
  }
  const std::uint64_t min_overlap = effective_min_overlap(opt.tree);
  const MlPools pools = ml_pools(ctx.pool, ctx.hooks);
  std::vector<double> rates;  // the compat search's site rates, which its lengths are fitted under
  // Only the compat search fills rates; other modes leave the vector empty.
  const MlTree tree = build_ml_tree(use, names, n, min_overlap, pools, settings, mode, true, &rates);
  std::vector<std::optional<double>> supports;
  if (opt.bootstrap_niter > 0 && support == "bootstrap")
    supports =
        bootstrap_supports(tree, use, names, n, min_overlap, pools, settings, mode, opt.bootstrap_niter, ctx.hooks);
  else if (opt.bootstrap_niter > 0)
    supports = shlike_support(tree, use, pools, settings, opt.bootstrap_niter, ctx.hooks, &rates);
  // Supports are passed only when some were computed.
  std::string text = ml_newick(tree, tree.root, opt.bootstrap_niter > 0 ? &supports : nullptr);
  text.push_back(';');
  return text;
}

}  // namespace veskar::tree::ml
