/*
 * Improves a binary rooted tree by nearest-neighbour interchanges around internal edges, with
 * moves across the root's two children treated as a single unrooted edge. `nni_candidates` lists
 * the moves and `shortest_edge_candidates` keeps the shortest edges. `nni_apply` and `nni_undo`
 * edit the shared node vector in place and must be called in pairs with the same `s`.
 * `nni_hill_climb` works in rounds: it scores both alternatives of each kept candidate on a quick
 * site subset and checks the best quick scores by full log-likelihood. It then applies the winner,
 * refits the nearby branch lengths and keeps the move only if the full log-likelihood still rises.
 */
#include "stats/tree/ml/nni.hpp"

#include <algorithm>
#include <cmath>

#include "common/error.hpp"
#include "common/float_order.hpp"
#include "stats/tree/ml/jc_engine.hpp"
#include "stats/tree/ml/local_blen.hpp"
#include "stats/tree/ml/site_sampling.hpp"

namespace veskar::tree::ml {

namespace {

// Raises a zero reading to 1, so iteration, edge, top-k, stall and recheck counts are never zero;
// for example, `recheck_every` is later used as a modulus.
std::size_t at_least_one(std::uint64_t v) { return static_cast<std::size_t>(std::max<std::uint64_t>(v, 1)); }

double non_negative(double v) { return v >= 0.0 ? v : 0.0; }  // NaN too

// An alternative whose quick score beat the cache total: the candidate, the child of c that moves,
// and its quick log-likelihood.
struct Record {
  NniCandidate cand;
  std::size_t s;
  double score;
};

// x (a child of xp) and y (a child of yp) trade places; each keeps its own length.
void exchange(std::vector<MlNode>& nodes, std::size_t xp, std::size_t x, std::size_t yp, std::size_t y) {
  // Only child links and parents change; each node keeps its `length`, so every branch length
  // moves with its subtree.
  replace_child(nodes[xp], x, y);
  replace_child(nodes[yp], y, x);
  nodes[y].parent = xp;
  nodes[x].parent = yp;
}

}  // namespace

// In Approx mode, `verify_topk`, `stall_limit` and `recheck_every` are fixed at 1 and
// `full_recheck` is false, so only the top quick record is verified and the first stalled round
// ends the climb.
NniSettings read_nni_settings(const EnvSnapshot& env, NniMode mode) {
  NniSettings s;
  s.mode = mode;
  const bool exact = mode == NniMode::Exact;
  s.quick_sites = static_cast<std::size_t>(exact ? env.uint("VESKAR_ML_QUICK_SITES_EXACT", 4096)
                                                 : env.uint("VESKAR_ML_QUICK_SITES_APPROX", 512));
  s.max_iter =
      at_least_one(exact ? env.uint("VESKAR_ML_EXACT_MAX_ITER", 12) : env.uint("VESKAR_ML_APPROX_MAX_ITER", 4));
  s.edge_budget =
      at_least_one(exact ? env.uint("VESKAR_ML_EXACT_EDGE_BUDGET", 384) : env.uint("VESKAR_ML_APPROX_EDGE_BUDGET", 96));
  s.min_improve = non_negative(exact ? env.f64("VESKAR_ML_EXACT_MIN_IMPROVE", 1e-6)
                                     : env.f64("VESKAR_ML_APPROX_MIN_IMPROVE", 1e-5));
  s.verify_topk = exact ? at_least_one(env.uint("VESKAR_ML_EXACT_VERIFY_TOPK", 5)) : 1;
  s.stall_limit = exact ? at_least_one(env.uint("VESKAR_ML_EXACT_STALL_LIMIT", 2)) : 1;
  s.full_recheck = exact ? env.boolean("VESKAR_ML_EXACT_FULL_RECHECK", true) : false;
  s.recheck_every = exact ? at_least_one(env.uint("VESKAR_ML_EXACT_FULL_RECHECK_EVERY", 1)) : 1;
  s.blen_passes = static_cast<std::size_t>(exact ? env.uint("VESKAR_ML_LOCAL_BLEN_PASSES_EXACT", 2)
                                                 : env.uint("VESKAR_ML_LOCAL_BLEN_PASSES_APPROX", 1));
  s.blen_reuse = env.boolean("VESKAR_ML_LOCAL_BLEN_REUSE", true);
  // NJ on mismatch fractions shortens long branches and joins them wrongly: a dozen moves could
  // not bring the tree back to the JC69 NJ tree it might have started from.
  s.jc_start = env.boolean(exact ? "VESKAR_ML_EXACT_JC_INIT" : "VESKAR_ML_APPROX_JC_INIT", true);
  return s;
}

// A non-root edge gets `holder == d == p`, so `root_edge()` is false for it. For a root r whose
// left child 5 and right child 9 are both internal, the result is {r, 5, 9.left, 5.left, 5.right,
// 9, 9.right}.
std::vector<NniCandidate> nni_candidates(const std::vector<MlNode>& nodes) {
  std::vector<NniCandidate> out;
  for (std::size_t c = 0; c < nodes.size(); ++c) {
    const MlNode& nc = nodes[c];
    if (!nc.parent || !nc.internal()) continue;
    const std::size_t p = *nc.parent;
    const MlNode& np = nodes[p];
    if (!np.internal()) continue;
    if (np.parent) {
      // b is c's sibling, whichever side c is on.
      const std::size_t b = *np.left == c ? *np.right : *np.left;
      out.push_back({p, c, b, *nc.left, *nc.right, p, p});
      continue;
    }
    // Under the root: one candidate for the root edge, at the left child.
    if (*np.left != c) continue;
    const std::size_t h = *np.right;
    if (!nodes[h].internal()) continue;
    out.push_back({p, c, *nodes[h].left, *nc.left, *nc.right, h, *nodes[h].right});
  }
  return out;
}

double nni_edge_length(const std::vector<MlNode>& nodes, const NniCandidate& cand) {
  // The root's two branches form one unrooted edge, so their lengths add: 0.1 and 0.2 give 0.3.
  return cand.root_edge() ? nodes[cand.c].length + nodes[cand.holder].length : nodes[cand.c].length;
}

std::vector<NniCandidate> sort_by_edge_length(const MlTree& tree, std::vector<NniCandidate> cands) {
  std::stable_sort(cands.begin(), cands.end(), [&](const NniCandidate& x, const NniCandidate& y) {
    // The stable sort keeps candidates with equal lengths in their listed order, which is
    // increasing c.
    return total_order_key(nni_edge_length(tree.nodes, x)) < total_order_key(nni_edge_length(tree.nodes, y));
  });
  return cands;
}

std::vector<NniCandidate> shortest_edge_candidates(const MlTree& tree, std::vector<NniCandidate> cands,
                                                   std::size_t budget) {
  // No sort is done when the budget covers every candidate, so the order stays by c.
  if (budget >= cands.size()) return cands;
  cands = sort_by_edge_length(tree, std::move(cands));
  cands.resize(budget);
  return cands;
}

void replace_child(MlNode& node, std::size_t old_child, std::size_t new_child) {
  if (!node.internal()) value_error("failed NNI swap: parent is not binary internal node");
  if (*node.left == old_child) node.left = new_child;
  else if (*node.right == old_child) node.right = new_child;
  else value_error("failed NNI swap: old child not found");
}

// With p above {c, b} and c above {s, t}, the result is p above {c, s} and c above {b, t}. Calling
// it again with b in place of s restores the tree, which is what `nni_undo` relies on.
void nni_swap(std::vector<MlNode>& nodes, std::size_t p, std::size_t c, std::size_t s) {
  if (!nodes[p].internal() || !nodes[c].internal()) value_error("failed NNI swap: p/c must both be internal");
  std::size_t b;
  if (*nodes[p].left == c) b = *nodes[p].right;
  else if (*nodes[p].right == c) b = *nodes[p].left;
  else value_error("failed NNI swap: c is not child of p");
  if (*nodes[c].left != s && *nodes[c].right != s) value_error("failed NNI swap: chosen subtree is not child of c");
  replace_child(nodes[p], b, s);
  replace_child(nodes[c], s, b);
  nodes[s].parent = p;
  nodes[b].parent = c;
}

void nni_apply(std::vector<MlNode>& nodes, const NniCandidate& cand, std::size_t s) {
  if (!cand.root_edge()) return nni_swap(nodes, cand.p, cand.c, s);
  if (!nodes[cand.c].internal() || !nodes[cand.holder].internal())
    value_error("failed NNI swap: p/c must both be internal");
  if (*nodes[cand.c].left != s && *nodes[cand.c].right != s)
    value_error("failed NNI swap: chosen subtree is not child of c");
  // s goes under the holder and b goes under c; the root keeps both its children, so the root
  // stays on the same edge.
  exchange(nodes, cand.c, s, cand.holder, cand.b);
}

void nni_undo(std::vector<MlNode>& nodes, const NniCandidate& cand, std::size_t s) {
  // After the move b is c's child, so swapping b back up restores the original tree.
  if (!cand.root_edge()) return nni_swap(nodes, cand.p, cand.c, cand.b);
  // After `nni_apply`, b sits under c and s under the holder; exchanging them again restores the
  // tree.
  exchange(nodes, cand.c, cand.b, cand.holder, s);
}

// Each edge is named by its lower node. The root has no parent and is dropped, so p is left out on
// the root edge. c's children are read from the current tree, so the call must come after
// `nni_apply`.
std::vector<std::size_t> nni_affected_edges(const std::vector<MlNode>& nodes, const NniCandidate& cand, std::size_t s) {
  std::vector<std::size_t> out;
  auto add = [&](std::optional<std::size_t> v) {
    if (!v || !nodes[*v].parent) return;
    if (std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  };
  add(cand.c);
  add(cand.b);
  add(s);
  add(nodes[cand.c].left);
  add(nodes[cand.c].right);
  if (cand.root_edge()) add(cand.holder);
  add(cand.p);
  return out;
}

std::vector<std::size_t> nni_move_path(const std::vector<MlNode>& nodes, const NniCandidate& cand) {
  // Lists both changed root children, then the root.
  if (cand.root_edge()) return {cand.c, cand.holder, cand.p};
  std::vector<std::size_t> path{cand.c, cand.p};
  const auto up = ancestor_path(nodes, cand.p);
  path.insert(path.end(), up.begin(), up.end());
  return path;
}

std::vector<std::size_t> nni_candidate_nodes(const NniCandidate& cand) {
  if (cand.root_edge()) return {cand.p, cand.c, cand.b, cand.c_left, cand.c_right, cand.holder, cand.d};
  return {cand.p, cand.c, cand.b, cand.c_left, cand.c_right};
}

void nni_hill_climb(MlTree& tree, const AlignmentView& aln, const Pool& loops, const JcSiteLoops& sites,
                    const NniSettings& st, const CallHooks& hooks) {
  const NniMode mode = st.mode;
  const std::size_t m = aln.cols;
  std::vector<std::size_t> all(m);
  for (std::size_t i = 0; i < m; ++i) all[i] = i;
  const std::vector<std::size_t> quick = spread_site_subset(m, st.quick_sites);

  // Baseline over all sites; a non-finite value leaves the tree untouched.
  double current = ml_total_loglik(tree, aln, all, sites);
  if (!std::isfinite(current)) return;
  std::size_t iterations = 0, stalls = 0;
  CacheEvalScratch scratch;
  std::vector<std::size_t> path;
  std::vector<Record> records;
  while (true) {
    hooks.check_interrupt();
    // Rebuilt every round, because an accepted move changes the tree the cache describes.
    const JcSiteCache cache = build_jc_site_cache(tree, aln, quick, sites);
    if (!std::isfinite(cache.total)) return;
    auto cands = nni_candidates(tree.nodes);
    if (cands.empty()) return;
    cands = shortest_edge_candidates(tree, std::move(cands), st.edge_budget);

    // Quick scores of both alternatives of every kept edge. With a private pool, chunks of
    // candidates are scored on copies of the tree; each score is the same as on the calling
    // thread and the records keep candidate order.
    std::vector<double> scores(cands.size() * 2);
    // Each alternative is applied, scored through the cache along the changed path, and undone
    // before the next one. The cache describes the unmoved tree, so every score must start from
    // that tree.
    auto score_range = [&](MlTree& t, CacheEvalScratch& sc, std::vector<std::size_t>& pth, std::size_t b,
                           std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const auto& cd = cands[i];
        for (int side = 0; side < 2; ++side) {
          const std::size_t sub = side == 0 ? cd.c_left : cd.c_right;
          nni_apply(t.nodes, cd, sub);
          pth = nni_move_path(t.nodes, cd);
          scores[2 * i + side] = cache_eval_loglik(t, cache, pth, sc);
          nni_undo(t.nodes, cd, sub);
        }
      }
    };
    // Fewer than 8 candidates are scored serially. In parallel, each chunk edits its own tree copy
    // and writes only its own `2*i+side` slots.
    if (!loops.serial() && cands.size() >= 8) {
      loops.parallel_for(
          0, cands.size(),
          [&](std::size_t b, std::size_t e) {
            MlTree local = tree;
            CacheEvalScratch sc;
            std::vector<std::size_t> pth;
            score_range(local, sc, pth, b, e);
          },
          4);
    } else {
      score_range(tree, scratch, path, 0, cands.size());
    }
    records.clear();
    for (std::size_t i = 0; i < cands.size(); ++i)
      for (int side = 0; side < 2; ++side) {
        const double score = scores[2 * i + side];
        const auto& cd = cands[i];
        // Only a strict quick gain over the cache total, by more than 1e-12, is kept for
        // verification.
        if (std::isfinite(score) && score > cache.total + 1e-12)
          records.push_back({cd, side == 0 ? cd.c_left : cd.c_right, score});
      }

    bool accepted = false;
    if (!records.empty()) {
      // Best quick score first; the stable sort keeps candidate order among equal scores.
      std::stable_sort(records.begin(), records.end(),
                       [](const Record& x, const Record& y) { return x.score > y.score; });
      // With `recheck_every` = 2, rounds with iterations 0, 2, 4 verify up to `verify_topk`
      // records; the other rounds verify only the top one.
      const bool many = mode == NniMode::Exact && st.full_recheck && iterations % st.recheck_every == 0;
      const std::size_t verify = many ? std::min(records.size(), st.verify_topk) : 1;
      const Record* best = nullptr;
      // Each accepted record raises the bar, so a later record wins only by beating the previous
      // winner by more than `min_improve`.
      double bar = current;
      std::vector<double> full(verify);
      auto verify_one = [&](MlTree& t, std::size_t i) {
        const Record& r = records[i];
        nni_apply(t.nodes, r.cand, r.s);
        full[i] = ml_total_loglik(t, aln, all, sites);
        nni_undo(t.nodes, r.cand, r.s);
      };
      if (!loops.serial() && verify > 1) {
        loops.parallel_for(0, verify, [&](std::size_t b, std::size_t e) {
          MlTree local = tree;
          for (std::size_t i = b; i < e; ++i) verify_one(local, i);
        });
      } else {
        for (std::size_t i = 0; i < verify; ++i) verify_one(tree, i);
      }
      for (std::size_t i = 0; i < verify; ++i)
        if (std::isfinite(full[i]) && full[i] > bar + st.min_improve) best = &records[i], bar = full[i];
      if (best) {
        // The whole tree is copied so that both the move and its branch-length changes can be
        // dropped at once.
        MlTree backup = tree;
        nni_apply(tree.nodes, best->cand, best->s);
        // Computed after the move, as `nni_affected_edges` requires.
        const auto edges = nni_affected_edges(tree.nodes, best->cand, best->s);
        if (st.blen_reuse) local_blen_pass_reuse(tree, aln, quick, edges, st.blen_passes, loops, sites);
        else local_blen_pass(tree, aln, quick, edges, st.blen_passes, sites);
        // The move is judged after the branch pass, over all sites, against the same `min_improve`
        // margin.
        const double now = ml_total_loglik(tree, aln, all, sites);
        if (std::isfinite(now) && now > current + st.min_improve) {
          current = now;
          stalls = 0;
          ++iterations;
          accepted = true;
        } else {
          tree = std::move(backup);
        }
      }
    }
    if (accepted) {
      // Only accepted moves reset `stalls`.
      if (iterations >= st.max_iter) return;
      continue;
    }
    // A failed round leaves the tree unchanged. Exact mode still advances `iterations`, so the
    // next round may verify more records: a top-1 failure at iteration 1 with `recheck_every` 2
    // leads to a top-k check at iteration 2.
    ++stalls;
    if (mode == NniMode::Approx || stalls >= st.stall_limit) return;
    ++iterations;
    if (iterations >= st.max_iter) return;
  }
}

}  // namespace veskar::tree::ml
