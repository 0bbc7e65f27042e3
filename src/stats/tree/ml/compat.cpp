#include "stats/tree/ml/compat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/error.hpp"
#include "common/float_order.hpp"
#include "stats/tree/ml/cat_rates.hpp"
#include "stats/tree/ml/jc_engine.hpp"
#include "stats/tree/ml/local_blen.hpp"
#include "stats/tree/ml/me_quartet.hpp"
#include "stats/tree/ml/ml_settings.hpp"
#include "stats/tree/ml/nni.hpp"
#include "stats/tree/ml/quartet.hpp"
#include "stats/tree/ml/site_sampling.hpp"
#include "stats/tree/ml/spr.hpp"

namespace veskar::tree::ml {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr std::size_t kParallelCandidates = 64;

// The links and lengths of a tree: what a move or a round changes, restored on rollback.
struct TreeShape {
  struct Links {
    std::optional<std::size_t> parent, left, right;
    double length;
  };
  std::vector<Links> nodes;
  std::size_t root;
};

TreeShape snapshot(const MlTree& t) {
  TreeShape s;
  s.root = t.root;
  s.nodes.reserve(t.nodes.size());
  for (const auto& n : t.nodes) s.nodes.push_back({n.parent, n.left, n.right, n.length});
  return s;
}

void restore(MlTree& t, const TreeShape& s) {
  t.root = s.root;
  for (std::size_t v = 0; v < s.nodes.size(); ++v) {
    t.nodes[v].parent = s.nodes[v].parent;
    t.nodes[v].left = s.nodes[v].left;
    t.nodes[v].right = s.nodes[v].right;
    t.nodes[v].length = s.nodes[v].length;
  }
}

struct ScoredMove {
  NniCandidate cand;
  std::size_t child;  // c's child exchanged with b
  double gain;
  double gap;
};

// Gain descending in IEEE total order; equal gains keep their order.
void sort_by_gain(std::vector<ScoredMove>& moves) {
  std::stable_sort(moves.begin(), moves.end(), [](const ScoredMove& x, const ScoredMove& y) {
    return total_order_key(x.gain) > total_order_key(y.gain);
  });
}

enum class Phase { Me, Nni, Spr };

class Search {
 public:
  Search(MlTree& tree, const AlignmentView& aln, const MlPools& pools, const MlSettings& settings, bool fit_lengths,
         const CompatObserver& observer)
      : tree_(tree),
        aln_(aln),
        pools_(pools),
        sites_{pools.loops, settings.jc},
        fit_lengths_(fit_lengths),
        n_sites_(aln.cols),
        cat_cfg_(settings.cat),
        cfg_(settings.compat),
        B_(settings.bootstrap_seed),
        observer_(observer) {
    all_.resize(n_sites_);
    for (std::size_t i = 0; i < n_sites_; ++i) all_[i] = i;
  }

  CompatResult result(std::uint64_t k, double ll) const {
    return {k, ll, cat_ ? cat_->site_rate : std::vector<double>{}};
  }

  CompatResult run() {
    if (cat_cfg_.enabled) cat_ = cat_setup(aln_, cat_cfg_);
    // The first rounds run at rate 1 on every site when UNIFORM_ROUNDS > 0; the categories are
    // fitted to the tree they leave.
    uniform_ = cat_ && cfg_.uniform_rounds > 0;
    if (cat_cfg_.reassigns() && !uniform_) {
      const std::size_t want = std::min(n_sites_, cat_cfg_.update_sites);
      reassign(want < n_sites_ ? stratified_site_draw(n_sites_, want, B_ ^ 0xa24baed4963ee407ULL) : all_);
    }
    if (cfg_.me_rounds > 0) me_rounds();
    double ll = full_loglik();
    if (!std::isfinite(ll)) return result(0, ll);
    std::uint64_t k = 0;
    bool ok = true;
    std::size_t first = 0;
    if (uniform_) {
      first = std::min(cfg_.uniform_rounds, cfg_.nni_rounds);
      ok = nni_rounds(k, ll, 0, first, RateUpdate::None);
      uniform_ = false;
      if (ok) {
        fit_rates();
        ll = full_loglik();
        ok = std::isfinite(ll);
      }
    }
    if (ok) ok = nni_rounds(k, ll, first, std::max<std::size_t>(cfg_.nni_rounds - first, 1), RateUpdate::Schedule);
    if (ok && cfg_.spr_rounds > 0) ll = spr_rounds(k, ll);
    for (std::size_t r = 0; ok && std::isfinite(ll) && r < cfg_.ml_spr_rounds; ++r) {
      if (ml_spr_round(r, k, ll) == 0) break;
      ok = nni_rounds(k, ll, 0, std::min(cfg_.nni_rounds, cfg_.ml_spr_nni_rounds), RateUpdate::None);
    }
    // Rates re-assigned on part of the sites each round: a closing round re-assigns every site
    // first, so the moves it keeps rise under the rates the closing lengths are fitted with.
    if (ok && std::isfinite(ll) && cat_cfg_.closing_round && cat_cfg_.reassigns() &&
        std::min(n_sites_, cat_cfg_.update_sites) < n_sites_)
      ok = nni_rounds(k, ll, cfg_.nni_rounds, 1, RateUpdate::AllSites);
    if (fit_lengths_ && std::isfinite(ll)) {
      ll = final_lengths(ll);
      seen("final", 0, ll);
    }
    return result(k, ll);
  }

 private:
  // No rates during the uniform rounds: every site at rate 1.
  const std::vector<double>* rates() const { return cat_ && !uniform_ ? &cat_->site_rate : nullptr; }

  double full_loglik() const { return ml_total_loglik(tree_, aln_, all_, sites_, rates()); }

  void seen(const char* kind, std::size_t index, double ll) const {
    if (observer_) observer_(CompatRound{kind, index, tree_, ll, rates()});
  }

  std::vector<std::size_t> sample(std::size_t size, std::uint64_t seed) const {
    return size < n_sites_ ? stratified_site_draw(n_sites_, size, seed) : all_;
  }

  void reassign(const std::vector<std::size_t>& sites) {
    const CatReassignArgs args{&cat_->rates,          cat_->rates.size(), cat_cfg_.tau,       cat_cfg_.keep_pmin,
                               cat_cfg_.prior_weight, &cat_->weights,     cat_cfg_.soft_rate, cat_cfg_.par_min_sites};
    cat_reassign(tree_, aln_, args, cat_->site_cat, cat_->site_rate, sites, pools_.loops);
    cat_->weights = cat_category_weights(cat_->site_cat, cat_->rates.size(), cat_cfg_.prior_alpha);
  }

  bool reassign_due(std::size_t r) const { return !uniform_ && cat_cfg_.reassigns() && r % cat_cfg_.update_every == 0; }

  // Every site takes its best category on the tree as it is (the categories it started in came
  // from its column alone), whatever KEEP_PMIN says.
  void fit_rates() {
    if (!cat_) return;
    const CatReassignArgs args{&cat_->rates,          cat_->rates.size(), cat_cfg_.tau,       0.0,
                               cat_cfg_.prior_weight, &cat_->weights,     cat_cfg_.soft_rate, cat_cfg_.par_min_sites};
    cat_reassign(tree_, aln_, args, cat_->site_cat, cat_->site_rate, all_, pools_.loops);
    cat_->weights = cat_category_weights(cat_->site_cat, cat_->rates.size(), cat_cfg_.prior_alpha);
  }

  void local_fit(const ScoredMove& mv, const std::vector<std::size_t>& sites, std::size_t passes) {
    if (passes == 0) return;
    const auto edges = nni_affected_edges(tree_.nodes, mv.cand, mv.child);
    if (cfg_.local_blen_reuse) local_blen_pass_reuse(tree_, aln_, sites, edges, passes, pools_.loops, sites_, rates());
    else local_blen_pass(tree_, aln_, sites, edges, passes, sites_, rates());
  }

  // The nodes whose vectors a move (and the branch fits after it) may change.
  std::vector<std::size_t> move_nodes(const ScoredMove& mv) const {
    auto out = nni_affected_edges(tree_.nodes, mv.cand, mv.child);
    out.push_back(mv.cand.c);
    out.push_back(mv.cand.holder);
    return out;
  }

  // NNI rounds with reused local fits: the pass's own cache (same sites and rates), kept
  // matching the tree by refreshing the paths a move or a fit changes, stands in for the cache
  // each fit would build; the values are the same.
  bool reuse_pass_cache() const { return cfg_.local_blen_passes > 0 && cfg_.local_blen_reuse && pass_cache_; }

  // One pass: cache, up pass, candidates, selection and the phase's test of every selected
  // candidate. Returns the accepted moves in selection order, or nothing when the pass yields
  // nothing (no usable cache, no candidate).
  std::optional<std::vector<ScoredMove>> pass(Phase phase, const std::vector<std::size_t>& sites, std::size_t budget,
                                              std::size_t& cursor) {
    pools_.hooks.check_interrupt();
    if (!pass_cache_) pass_cache_.emplace();
    rebuild_jc_site_cache(*pass_cache_, tree_, aln_, sites, sites_, rates());
    const JcSiteCache& cache = *pass_cache_;
    if (!std::isfinite(cache.total)) return std::nullopt;
    jc_up_pass(tree_, cache, sites_, up_);
    const UpPartials& up = up_;
    const auto cands = nni_candidates(tree_.nodes);
    if (cands.empty()) return std::nullopt;
    std::vector<NniCandidate> sel = compat_select_edges(tree_, cands, budget, cursor, cfg_.edge_select);
    const std::size_t n_sel = sel.size();  // decides serial or parallel, before the low-confidence cut
    if (phase == Phase::Spr && cfg_.spr_lowconf_only) {
      const double frac = std::ceil(cfg_.spr_lowconf_edge_frac * static_cast<double>(n_sel));
      const std::size_t e =
          std::min(n_sel, std::max({static_cast<std::size_t>(frac), cfg_.spr_lowconf_edge_min, std::size_t{1}}));
      sel.resize(e);
    }
    std::vector<std::optional<ScoredMove>> results(sel.size());
    auto body = [&](std::size_t b, std::size_t e) {
      QuartetVectors q;
      for (std::size_t i = b; i < e; ++i) {
        const NniCandidate& cd = sel[i];
        if (phase == Phase::Nni) {
          const auto r = quartet_nni_test(tree_, cache, up, cd, cfg_.opt_t, cfg_.eps, q);
          if (r && r->gain >= cfg_.quartet_delta_min) results[i] = ScoredMove{cd, r->child, r->gain, 0.0};
        } else {
          const auto batch =
              me_quartet_batch(tree_, cache, up, {cd}, phase == Phase::Me ? cfg_.me_delta_min : cfg_.spr_delta_min);
          const auto& r = batch.front();
          if (r.accept) results[i] = ScoredMove{cd, r.result->s, r.result->gain, r.result->gap};
        }
      }
    };
    if (n_sel < kParallelCandidates) body(0, sel.size());
    else parallel_for_checked(pools_.loops, pools_.hooks, 0, sel.size(), 256 * pools_.loops.workers(), body);
    std::vector<ScoredMove> out;
    for (auto& r : results)
      if (r) out.push_back(*r);
    return out;
  }

  // The highest-gain moves whose node sets do not meet, up to `limit`.
  std::vector<ScoredMove> batch(std::vector<ScoredMove> moves, std::size_t limit) const {
    sort_by_gain(moves);
    std::vector<bool> marked(tree_.nodes.size(), false);
    std::vector<ScoredMove> out;
    for (const auto& mv : moves) {
      if (out.size() >= limit) break;
      const auto ids = nni_candidate_nodes(mv.cand);
      if (std::any_of(ids.begin(), ids.end(), [&](std::size_t v) { return marked[v]; })) continue;
      for (std::size_t v : ids) marked[v] = true;
      out.push_back(mv);
    }
    return out;
  }

  void me_rounds() {
    for (std::size_t r = 0; r < cfg_.me_rounds; ++r) {
      const std::uint64_t ru = r;
      if (reassign_due(r)) {
        const std::size_t want = std::min(n_sites_, cat_cfg_.update_sites);
        reassign(sample(want, (B_ ^ 0x9e3779b97f4a7c15ULL) ^ (ru << 31)));
      }
      const std::size_t budget = r < cfg_.me_fullscan_rounds ? 0 : cfg_.me_edge_budget;
      std::uint64_t a = 0;
      for (std::size_t q = 0; q < cfg_.me_passes_per_round; ++q) {
        const std::uint64_t qu = q;
        const auto sites = sample(cfg_.me_sites, B_ ^ (ru << 40) ^ (qu << 24) ^ a ^ 0x9e3779b97f4a7c15ULL);
        auto moves = pass(Phase::Me, sites, budget, cursor_me_);
        if (!moves) break;
        std::size_t applied = 0;
        for (const auto& mv : batch(std::move(*moves), cfg_.me_batch)) {
          pools_.hooks.check_interrupt();
          try {
            nni_apply(tree_.nodes, mv.cand, mv.child);
          } catch (const BoundaryError&) {
            continue;
          }
          local_fit(mv, sites, cfg_.me_local_blen_passes);
          ++a;
          ++applied;
        }
        if (applied == 0) break;
      }
      if (a == 0) return;
    }
  }

  // How the NNI rounds re-assign rate categories: never, on the CAT schedule, or every site
  // before the first of them.
  enum class RateUpdate { None, Schedule, AllSites };

  // Rounds first .. first + rounds - 1 (the index seeds their samples). Returns false when the
  // search must end now with (k, ll) (a likelihood that is not finite).
  bool nni_rounds(std::uint64_t& k, double& ll, std::size_t first, std::size_t rounds, RateUpdate update) {
    for (std::size_t r = first; r < first + rounds; ++r) {
      const std::uint64_t ru = r;
      const bool all_sites = update == RateUpdate::AllSites && r == first;
      if (all_sites || (update == RateUpdate::Schedule && reassign_due(r))) {
        const std::size_t want = all_sites ? n_sites_ : std::min(n_sites_, cat_cfg_.update_sites);
        reassign(seeded_site_subset(n_sites_, want, k ^ (ru << 33) ^ B_ ^ 0xd6e8feb86659fd93ULL));
        // New rates, new likelihood: the round compares and rolls back under the rates it runs with.
        ll = full_loglik();
        if (!std::isfinite(ll)) return false;
      }
      const TreeShape round_snapshot = snapshot(tree_);
      const double ll_start = ll;
      std::uint64_t j = 0;
      const std::size_t budget = r < cfg_.fullscan_rounds ? 0 : cfg_.edge_budget;
      const std::size_t limit = cfg_.strict_recheck ? 1 : cfg_.batch;
      for (std::size_t q = 0; q < cfg_.passes_per_round; ++q) {
        const std::uint64_t qu = q;
        const auto sites = sample(cfg_.quartet_sites, B_ ^ (ru << 48) ^ (qu << 32) ^ k ^ j);
        auto moves = pass(Phase::Nni, sites, budget, cursor_nni_);
        if (!moves) break;
        std::size_t accepted = 0;
        for (const auto& mv : batch(std::move(*moves), limit)) {
          pools_.hooks.check_interrupt();
          const TreeShape move_snapshot = snapshot(tree_);
          try {
            nni_apply(tree_.nodes, mv.cand, mv.child);
          } catch (const BoundaryError&) {
            restore(tree_, move_snapshot);
            continue;
          }
          if (reuse_pass_cache()) {
            refresh_jc_site_cache(*pass_cache_, tree_, {mv.cand.c, mv.cand.holder}, sites_);
            local_blen_pass_reuse(tree_, *pass_cache_, nni_affected_edges(tree_.nodes, mv.cand, mv.child),
                                  cfg_.local_blen_passes, pools_.loops, sites_);
          } else {
            local_fit(mv, sites, cfg_.local_blen_passes);
          }
          bool accept = true;
          if (cfg_.strict_recheck) {
            const double now = full_loglik();
            accept = std::isfinite(now) && now > ll + cfg_.min_improve;
            if (accept) ll = now;
          } else if (cfg_.audit_every > 0 && (k + 1) % cfg_.audit_every == 0) {
            const double now = full_loglik();
            accept = std::isfinite(now) && !(now + cfg_.audit_tol < ll);
            if (accept) ll = now;
          }
          if (!accept) {
            const auto touched = move_nodes(mv);
            restore(tree_, move_snapshot);
            if (reuse_pass_cache()) refresh_jc_site_cache(*pass_cache_, tree_, touched, sites_);
            continue;
          }
          ++k;
          ++j;
          ++accepted;
        }
        if (accepted == 0) break;
      }
      if (j == 0) {
        seen("nni", r, ll);
        return true;
      }
      const double now = full_loglik();
      if (!std::isfinite(now) || now + cfg_.round_drop_tol < ll_start) {
        restore(tree_, round_snapshot);
        ll = ll_start;
        seen("nni", r, ll);
        return true;
      }
      ll = now;
      seen("nni", r, ll);
      if (now <= ll_start + cfg_.min_improve) return true;
    }
    return true;
  }

  // The rounds fit only the branches around a move: every other branch still has its NJ length,
  // and the site rates' mean has left 1 (at 2,000 taxa the printed lengths came out 12 % short
  // of the true tree's, each 0.016 off on average, twice FastTree's error). Every branch is
  // fitted under the final rates, LOCAL_BLEN_PASSES passes against one cache each (the form that
  // scales to every branch), kept only when the likelihood does not fall; then the lengths are
  // put in substitutions per site: rates divided by their mean, lengths multiplied by it.
  // Returns the new likelihood.
  double final_lengths(double ll) {
    std::vector<std::size_t> nodes;
    for (std::size_t v = 0; v < tree_.nodes.size(); ++v)
      if (tree_.nodes[v].parent) nodes.push_back(v);
    if (cfg_.final_newton_passes > 0) {
      ll = newton_lengths(nodes, ll);
    } else if (cfg_.local_blen_passes > 0) {
      const TreeShape before = snapshot(tree_);
      local_blen_pass_reuse(tree_, aln_, all_, nodes, cfg_.local_blen_passes, pools_.loops, sites_, rates());
      const double now = full_loglik();
      if (std::isfinite(now) && now >= ll) ll = now;
      else restore(tree_, before);
    }
    if (!cat_) return ll;
    double sum = 0.0;
    for (double r : cat_->site_rate) sum += r;
    const double mean = sum / static_cast<double>(n_sites_);
    if (!(mean > 0.0 && std::isfinite(mean)) || mean == 1.0) return ll;
    for (double& r : cat_->site_rate) r /= mean;
    for (double& r : cat_->rates) r /= mean;
    for (std::size_t v : nodes) tree_.nodes[v].length = std::max(tree_.nodes[v].length * mean, 1e-8);
    return full_loglik();
  }

  // Newton passes over every branch under the final rates until a pass gains less than the
  // tolerance: one grid pass left the printed lengths 1,313 log units below their optimum at
  // 2,000 taxa. A pass fits all branches from the same tree and is kept only when the whole
  // tree's likelihood does not fall.
  double newton_lengths(const std::vector<std::size_t>& nodes, double ll) {
    const double tol = std::max(cfg_.final_newton_tol, cfg_.final_newton_rel_tol * std::abs(ll));
    for (std::size_t pass = 0; pass < cfg_.final_newton_passes; ++pass) {
      if (!pass_cache_) pass_cache_.emplace();
      rebuild_jc_site_cache(*pass_cache_, tree_, aln_, all_, sites_, rates());
      const JcSiteCache& cache = *pass_cache_;
      if (!std::isfinite(cache.total)) break;
      jc_up_pass(tree_, cache, sites_, up_);
      const std::vector<double> fitted = newton_branch_lengths(tree_, cache, up_, nodes, pools_.loops);
      std::vector<double> before(nodes.size());
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        before[i] = tree_.nodes[nodes[i]].length;
        tree_.nodes[nodes[i]].length = fitted[i];
      }
      const double now = full_loglik();
      if (!(std::isfinite(now) && now >= ll)) {
        for (std::size_t i = 0; i < nodes.size(); ++i) tree_.nodes[nodes[i]].length = before[i];
        break;
      }
      const double gain = now - ll;
      ll = now;
      if (gain < tol) break;
    }
    return ll;
  }

  // One round of likelihood SPR moves: the best place of every movable subtree from one cache
  // and up pass, then the highest-gain moves whose nodes do not meet, applied together and kept
  // only when the whole tree's likelihood rises. Returns the number of moves kept.
  std::size_t ml_spr_round(std::size_t r, std::uint64_t& k, double& ll) {
    pools_.hooks.check_interrupt();
    const std::uint64_t ru = r;
    const auto sites = sample(cfg_.quartet_sites, B_ ^ 0x5851f42d4c957f2dULL ^ (ru << 40) ^ k);
    if (!pass_cache_) pass_cache_.emplace();
    rebuild_jc_site_cache(*pass_cache_, tree_, aln_, sites, sites_, rates());
    const JcSiteCache& cache = *pass_cache_;
    if (!std::isfinite(cache.total)) return 0;
    jc_up_pass(tree_, cache, sites_, up_);
    std::vector<std::size_t> subtrees;
    for (std::size_t v = 0; v < tree_.nodes.size(); ++v)
      if (spr_movable(tree_, v)) subtrees.push_back(v);
    const SprSearch search{cfg_.ml_spr_radius, cfg_.ml_spr_fitted, cfg_.ml_spr_min_gain, cfg_.ml_spr_fit_margin};
    std::vector<std::optional<SprMove>> found(subtrees.size());
    auto body = [&](std::size_t b, std::size_t e) {
      SprScratch scratch;
      for (std::size_t i = b; i < e; ++i) found[i] = spr_best_move(tree_, cache, up_, subtrees[i], search, scratch);
    };
    if (subtrees.size() < kParallelCandidates) body(0, subtrees.size());
    else parallel_for_checked(pools_.loops, pools_.hooks, 0, subtrees.size(), 64 * pools_.loops.workers(), body);
    struct Found {
      SprMove mv;
      std::vector<std::size_t> nodes;
    };
    std::vector<Found> moves;
    for (const auto& f : found)
      if (f) moves.push_back({*f, spr_move_nodes(tree_, *f)});
    if (moves.empty()) {
      seen("ml_spr", r, ll);
      return 0;
    }
    std::stable_sort(moves.begin(), moves.end(), [](const Found& x, const Found& y) {
      return total_order_key(x.mv.gain) > total_order_key(y.mv.gain);
    });
    const TreeShape before = snapshot(tree_);
    std::vector<bool> marked(tree_.nodes.size(), false);
    std::size_t applied = 0;
    for (const auto& f : moves) {
      if (std::any_of(f.nodes.begin(), f.nodes.end(), [&](std::size_t v) { return marked[v]; })) continue;
      for (std::size_t v : f.nodes) marked[v] = true;
      spr_apply(tree_, f.mv);
      ++applied;
    }
    const double now = full_loglik();
    if (!std::isfinite(now) || now <= ll + cfg_.min_improve) {
      restore(tree_, before);
      seen("ml_spr", r, ll);
      return 0;
    }
    ll = now;
    k += applied;
    seen("ml_spr", r, ll);
    return applied;
  }

  // Returns the log-likelihood the SPR rounds end with.
  double spr_rounds(std::uint64_t k, double ll) {
    if (!std::isfinite(ll)) return ll;
    const std::uint64_t C = B_ ^ k ^ 0x94d049bb133111ebULL;
    const std::uint64_t S = B_ ^ 0xc2b2ae3d27d4eb4fULL;
    for (std::size_t r = 0; r < cfg_.spr_rounds; ++r) {
      const std::uint64_t ru = r;
      if (reassign_due(r)) {
        const std::size_t want = std::min(n_sites_, cat_cfg_.update_sites);
        reassign(seeded_site_subset(n_sites_, want, C ^ (ru << 29)));
        ll = full_loglik();  // the round's start and rollback under the new rates
        if (!std::isfinite(ll)) return ll;
      }
      const TreeShape round_snapshot = snapshot(tree_);
      const double ll_start = ll;
      std::uint64_t m = 0, h = 0;
      const std::size_t budget = r < cfg_.spr_fullscan_rounds ? 0 : cfg_.spr_edge_budget;
      do {
        if (!spr_chain(r, m, h, S, budget)) break;
      } while (h < cfg_.spr_chains_per_round);
      if (m == 0) {
        seen("spr", r, ll);
        return ll;
      }
      const double now = full_loglik();
      if (!std::isfinite(now) || now + cfg_.spr_round_drop_tol < ll_start) {
        restore(tree_, round_snapshot);
        seen("spr", r, ll_start);
        return ll_start;
      }
      ll = now;
      seen("spr", r, ll);
    }
    return ll;
  }

  // One chain; false ends the round's chains.
  bool spr_chain(std::uint64_t r, std::uint64_t& m, std::uint64_t& h, std::uint64_t S, std::size_t budget) {
    const auto sites = sample(cfg_.spr_sites, S ^ m ^ (r << 44) ^ (h << 28));
    auto moves = pass(Phase::Spr, sites, budget, cursor_spr_);
    if (!moves || moves->empty()) return false;
    sort_by_gain(*moves);
    ++h;
    const ScoredMove* choice = nullptr;
    if (!cfg_.spr_lowconf_only) {
      choice = &moves->front();
    } else {
      std::vector<double> gaps;
      for (const auto& mv : *moves)
        if (mv.gap >= 0.0 && std::isfinite(mv.gap)) gaps.push_back(mv.gap);
      std::sort(gaps.begin(), gaps.end());
      double Q = 0.0;
      if (!gaps.empty()) {
        const double g1 = static_cast<double>(gaps.size() - 1);
        const auto pos = static_cast<std::size_t>(std::round(cfg_.spr_lowconf_gap_q * g1));
        Q = gaps[std::min(pos, gaps.size() - 1)];
      }
      const double T = cfg_.spr_lowconf_gap_cap > 0.0 ? std::min(Q, cfg_.spr_lowconf_gap_cap) : Q;
      for (const auto& mv : *moves)
        if (mv.gap <= T + 1e-12 && mv.gain >= cfg_.spr_lowconf_delta_min) {
          choice = &mv;
          break;
        }
      if (!choice && cfg_.spr_lowconf_fallback) choice = &moves->front();
    }
    if (!choice) return true;
    const TreeShape chain_snapshot = snapshot(tree_);
    const std::size_t n = me_spr_chain(tree_, aln_, sites, rates(), choice->cand, choice->child, cfg_.spr_delta_min,
                                       cfg_.spr_len, sites_);
    if (n > 0) m += n;
    else restore(tree_, chain_snapshot);
    return true;
  }

  MlTree& tree_;
  const AlignmentView& aln_;
  const MlPools& pools_;
  JcSiteLoops sites_;
  bool fit_lengths_;
  std::size_t n_sites_;
  CatConfig cat_cfg_;
  CompatConfig cfg_;
  std::uint64_t B_;
  std::optional<CatState> cat_;
  bool uniform_ = false;                   // the uniform rounds are running
  std::optional<JcSiteCache> pass_cache_;  // the cache of the current pass (its storage kept)
  UpPartials up_;                          // the up pass of the current pass (its storage kept)
  const CompatObserver& observer_;
  std::vector<std::size_t> all_;
  std::size_t cursor_me_ = 0, cursor_nni_ = 0, cursor_spr_ = 0;
};

}  // namespace

CompatResult compat_search(MlTree& tree, const AlignmentView& aln, const MlPools& pools, const MlSettings& settings,
                           bool fit_lengths, const CompatObserver& observer) {
  if (aln.cols == 0) return {0, kNegInf, {}};
  return Search(tree, aln, pools, settings, fit_lengths, observer).run();
}

std::vector<std::uint8_t> strict_ambiguity_copy(const AlignmentView& aln) {
  std::vector<std::uint8_t> out(aln.rows * aln.cols);
  for (std::size_t r = 0; r < aln.rows; ++r)
    for (std::size_t c = 0; c < aln.cols; ++c) {
      const std::uint8_t b = aln.at(r, c);
      const int up = (b >= 'a' && b <= 'z') ? b - 32 : b;
      const bool keep = up == 'A' || up == 'C' || up == 'G' || up == 'T' || up == 'U';
      out[r * aln.cols + c] = keep ? b : static_cast<std::uint8_t>('N');
    }
  return out;
}

}  // namespace veskar::tree::ml
