// SH-like local supports of the internal edges of an ML tree (RELL style: per-site
// log-likelihoods of the three arrangements around an edge are computed once on a sample of
// cached sites, and only the sites are resampled).
//
// An edge's support is the fraction of replicates in which the tree's own arrangement of the
// four subtrees around the edge beats both NNI alternatives (or, with the margin test, keeps
// its observed margin). The root's two children are one edge of the unrooted tree: both carry
// the support of that edge (its four subtrees are the grandchildren); a root child whose
// sibling is a leaf sits on that leaf's edge and gets no support.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/call_context.hpp"
#include "common/env.hpp"
#include "stats/tree/ml/jc_engine.hpp"

namespace veskar::tree::ml {

// The VESKAR_ML_SHLIKE_* settings of a call's snapshot (a NaN reading of a real counts as its
// default unless a rule below says otherwise).
struct ShlikeConfig {
  std::size_t cache_mb;
  std::size_t cache_sites;                // effective: at least 64, at most n_sites
  std::optional<std::size_t> draw_sites;  // as set (unset: the cached sites)
  double eps;
  bool weighted, opt_t;
  bool site_rates;                          // the search's site rates, when it has them
  double weight_power, weight_uniform_mix;  // as read; reshape_site_weights applies their rules
  bool recheck;
  double recheck_low, recheck_high;
  std::uint64_t recheck_niter;
  // Replicates.
  bool adaptive;
  double min_mult, max_mult;
  std::uint64_t pilot, min_reps;
  double margin_k, blend;
  bool winsor, winsor_continuous, winsor_lowconf_only;
  double winsor_low, winsor_high, winsor_margin_lo, winsor_margin_hi, winsor_gamma, winsor_margin_max;
  bool fasttree_formula;
};
// ValueError when VESKAR_ML_SHLIKE_EPS is not a positive finite number: every site term would
// be NaN and every support 0.
ShlikeConfig read_shlike_config(const EnvSnapshot& env, std::size_t n_sites, std::uint64_t niter);

// Cached sites for a tree of n_nodes nodes: min(cache_sites, max(budget, 1)) with budget =
// max(floor(cache_mb MiB / (72 n_nodes)), 64).
std::size_t shlike_cached_sites(const ShlikeConfig& cfg, std::size_t n_nodes);
// Sites drawn per replicate out of m cached ones: the setting (at least 1) or m, at most m.
std::size_t shlike_draw_sites(const ShlikeConfig& cfg, std::size_t m);

// One optional support per node id; ValueError "cannot compute SH-like support on empty
// alignment" and the failures of the kernels it calls; the ValueError of read_shlike_config
// after the empty-alignment check. The samples' caches and the edges run on
// pools.loops. hooks.interrupt is called on the calling thread after each replicate table is
// drawn and every few thousand replicates of its draw and of the counting. site_rates: one rate
// per alignment column that the tree's lengths were fitted under (null or empty: none).
std::vector<std::optional<double>> shlike_support(const MlTree& tree, const AlignmentView& aln, const MlPools& pools,
                                                  const MlSettings& settings, std::uint64_t niter,
                                                  const CallHooks& hooks,
                                                  const std::vector<double>* site_rates = nullptr);

// Internal nodes with a parent, ascending.
std::vector<std::size_t> shlike_target_edges(const MlTree& tree);
// Informativeness of each listed site: diversity of its A/C/G/T(U) cells times their coverage,
// 1.25 times for parsimony-informative sites; at least 1e-8.
std::vector<double> shlike_site_weights(const AlignmentView& aln, const std::vector<std::size_t>& sites);
// w_i = max(w_i, 1e-12)^power (power in [0.1, 2], 1 when not finite), then mixed with the mean
// by `mix` (in [0, 1]; a non-finite mix leaves the weights).
void reshape_site_weights(std::vector<double>& w, double power, double mix);

// --- replicates -------------------------------------------------------------------------

// Replicates of a call: every edge gets niter (non-adaptive) or pilot first and then up to
// n_max = max(round(max_mult niter), pilot) (adaptive: on when set and niter >= 32).
struct ReplicateCounts {
  bool adaptive;
  std::uint64_t pilot, n_max;
};
ReplicateCounts replicate_counts(const ShlikeConfig& cfg, std::uint64_t niter);

// n_max replicates of D positions into the cached sites, replicate after replicate.
struct ReplicateTable {
  std::size_t n_max = 0, D = 0;
  std::vector<std::uint32_t> pos;
  const std::uint32_t* row(std::size_t r) const { return pos.data() + r * D; }
};
// R * D uniform draws in [0, N) from one stream seeded with `seed`.
std::vector<std::uint32_t> draw_replicate_sites(std::size_t N, std::size_t R, std::size_t D, std::uint64_t seed,
                                                const CallHooks& hooks = {});
// The table of a call: weighted draws by cumulative sums when the weights are usable, else
// draw_replicate_sites. ValueError before allocating when R * D overflows or exceeds memory.
ReplicateTable make_replicate_table(std::size_t n, std::size_t R, std::size_t D, std::uint64_t seed,
                                    const std::vector<double>* weights, std::uint64_t niter,
                                    const CallHooks& hooks = {});

// Per-site terms of one edge: ll0 and the two differences d1 = ll0 - ll1, d2 = ll0 - ll2.
struct EdgeTerms {
  std::vector<double> ll0, d1, d2;
};
// Replicates [first, end) of the table that favour the tree's arrangement, added to `count`.
std::uint64_t rell_support_count(const EdgeTerms& t, const ReplicateTable& table, std::size_t first, std::size_t end,
                                 bool margin_test, std::uint64_t count);
// Clamps the values below the low quantile and above the high one (no change for 7 values or
// fewer, or when the clamped quantiles span everything).
void winsorize_tails(std::vector<double>& v, double low, double high);

// (node, support) for every target in order; edges run on `loops`.
std::vector<std::pair<std::size_t, double>> shlike_replicate_supports(
    const MlTree& tree, const JcSiteCache& cache, const UpPartials& up, const std::vector<std::size_t>& targets,
    std::uint64_t niter, std::size_t D, std::uint64_t seed, const std::vector<double>* weights, const ShlikeConfig& cfg,
    const Pool& loops, const CallHooks& hooks);

}  // namespace veskar::tree::ml
