// Jukes-Cantor likelihood of an MlTree by Felsenstein pruning.
//
// States A, C, G, T; uniform base frequencies; IUPAC letters as state sets, every other byte
// missing (all four states). Branch transition for rate r and length t: x = r t clamped to
// [1e-8, 10] (1e-8 when not finite), e = exp(-4/3 x), P_same = 1/4 + 3/4 e, P_diff = 1/4 - 1/4 e.
// Internal vectors are normalised by their largest entry with the natural-log scale carried;
// a site whose scale factor is not positive and finite is -inf, never an error.
//
// Every kernel computes a site with the same operations in the same order (logarithms through
// math::vlog), whether it runs one site, many sites side by side or several rates at once, so
// the scalar and the batched forms agree to the bit and no result depends on the worker count.
//
// Cache layout, node-major so that a node's values over the cached sites are contiguous. A
// leaf's vector is its letter's tip vector and its scale 0, so leaves keep only their letters
// (row[v] * K + k); internal node v keeps state s of cached site k at (row[v] * 4 + s) * K + k
// and its scale at row[v] * K + k. Values are stored as float32; all arithmetic is double.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/call_context.hpp"
#include "common/env.hpp"
#include "common/uninit_buffer.hpp"
#include "stats/tree/ml/ml_tree.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::tree::ml {

// The four state weights of an alignment byte.
const double* jc_tip_vector(std::uint8_t byte);

// A branch's transition at one rate: P_diff and P_same - P_diff. The message of a child vector
// L is pd * (L_A + L_C + L_G + L_T) + pspd * L_s.
struct JcTransition {
  double pd;
  double pspd;
};
JcTransition jc_transition(double length, double rate);

// A site's rate from a rate vector entry: the entry when positive and finite, else 1.
inline double jc_site_rate(double r) { return r > 0.0 && std::isfinite(r) ? r : 1.0; }

// Each node's transition at each distinct rate of a site list, so that a pass over the sites
// costs no exp per node and site. Lists with more than kMaxRateClasses distinct rates (soft
// CAT rates) have no table and compute transitions per site.
struct RateTable {
  static constexpr std::size_t kMaxRateClasses = 256;
  std::size_t N = 0;
  std::vector<std::uint32_t> cls;   // per listed site (empty without a table)
  std::vector<double> rates;        // per class
  std::vector<JcTransition> trans;  // node * classes + class: a node's transitions side by side
  std::vector<double> lengths;      // per node: the length its transitions were made from
  bool per_site = false;            // too many distinct rates: no classes, no table
  // The transitions of node v at every class.
  const JcTransition* node(std::size_t v) const { return trans.data() + v * rates.size(); }
  JcTransition at(std::size_t k, std::size_t v) const { return node(v)[cls[k]]; }
};
// site_rates: the rate of each listed site (already through jc_site_rate).
RateTable make_rate_table(const MlTree& tree, const std::vector<double>& site_rates);
// Fills the table's transitions for the tree's current lengths (same classes); only the nodes
// whose length changed since the last fill are recomputed.
void fill_rate_table(const MlTree& tree, RateTable& table);

// The post-order walk as steps over a small stack of work slots (a node's vector lives only
// until its parent uses it), for the batched kernels.
struct PrunePlan {
  struct Step {
    std::uint32_t node, left, right;  // leaf: left = its sample
    std::uint32_t slot, slot_left, slot_right;
    bool leaf;
  };
  std::vector<Step> steps;
  std::size_t slots = 0;
  std::size_t root_slot = 0;
  // The first leaf (in post-order) without a sample index or with one out of range, if any:
  // the kernels fail with it, after their site check, before computing anything.
  enum class LeafFault { None, MissingSample, SampleOutOfRange } fault = LeafFault::None;
};
PrunePlan make_prune_plan(const MlTree& tree, const std::vector<std::size_t>& post, std::size_t n_taxa);

// Log-likelihood of one site, in double precision; post = ml_postorder(tree).
double jc_site_loglik(const MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& post,
                      std::size_t site, double rate);

// The site counts from which the engine's loops run on a pool (VESKAR_ML_LOGLIK_PAR_MIN_SITES,
// VESKAR_ML_CACHE_PAR_MIN_SITES, VESKAR_ML_UP_PAR_MIN_SITES); below them a loop runs on the
// calling thread. The values never depend on where a loop runs.
struct JcParallel {
  std::size_t loglik_min_sites = 16384;  // ml_total_loglik
  std::size_t cache_min_sites = 128;     // build_jc_site_cache, refresh_jc_site_cache
  std::size_t up_min_sites = 128;        // jc_up_pass
};
JcParallel read_jc_parallel(const EnvSnapshot& env);

// Where the engine's site loops run: on `pool` from the site counts of `min_sites`.
struct JcSiteLoops {
  const Pool& pool;
  JcParallel min_sites;
};

// Sum over the listed sites (left to right), or -inf when one is not finite. `rates` is
// indexed by alignment column (entries that are not positive and finite count as 1).
double ml_total_loglik(const MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& sites,
                       const JcSiteLoops& loops, const std::vector<double>* rates = nullptr);

// Every node's transition at each of K rates (node-major: node * K + rate), and the
// log-likelihoods of n sites at all of them at once: out[i * K + k] equals jc_site_loglik of
// sites[i] at rates[k], bit for bit. `work` is caller scratch.
struct RateLadder {
  std::size_t K = 0, N = 0;
  std::vector<JcTransition> trans;
};
RateLadder make_rate_ladder(const MlTree& tree, const std::vector<double>& rates);
void jc_sites_loglik_rates(const PrunePlan& plan, const AlignmentView& aln, const std::size_t* sites, std::size_t n,
                           const RateLadder& ladder, std::vector<double>& work, double* out);

struct JcSiteCache {
  std::vector<std::size_t> post;
  std::vector<std::uint32_t> row;  // per node: its row among the leaves or among the internal nodes
  std::vector<bool> leaf;          // per node
  UninitVector<std::uint8_t> letters;
  UninitVector<float> partials;
  UninitVector<float> scales;
  std::size_t N = 0;
  std::size_t K = 0;
  std::vector<std::size_t> sites;
  std::vector<double> rates;  // per cached site (1 where the caller gave none)
  RateTable table;            // the rates' classes and the transitions of the cached tree
  double total = 0.0;
  float at(std::size_t v, std::size_t k, int s) const {
    if (leaf[v]) return static_cast<float>(jc_tip_vector(letters[row[v] * K + k])[s]);
    return partials[(row[v] * 4 + s) * K + k];
  }
  float scale(std::size_t v, std::size_t k) const { return leaf[v] ? 0.0f : scales[row[v] * K + k]; }
};

JcSiteCache build_jc_site_cache(const MlTree& tree, const AlignmentView& aln, std::vector<std::size_t> sites,
                                const JcSiteLoops& loops, const std::vector<double>* rates = nullptr);
// The same cache made in `c`, reusing its storage (a search rebuilds one cache per pass: fresh
// buffers of tens of MB each time cost their page faults again). Nothing of `c` is changed when
// the arguments fail their checks.
void rebuild_jc_site_cache(JcSiteCache& c, const MlTree& tree, const AlignmentView& aln, std::vector<std::size_t> sites,
                           const JcSiteLoops& loops, const std::vector<double>* rates = nullptr);

// Recomputes the cached values of the `changed` nodes and of all their ancestors for the tree's
// current links and lengths. When no other node changed since the cache was made, the cache is
// then the one build_jc_site_cache would make for the same sites and rates, bit for bit.
void refresh_jc_site_cache(JcSiteCache& cache, const MlTree& tree, const std::vector<std::size_t>& changed,
                           const JcSiteLoops& loops);

struct UpPartials {
  UninitVector<float> up;  // same layout as the cache's partials
  std::vector<std::size_t> pre;
  std::size_t K = 0;
  std::size_t N = 0;
  float at(std::size_t v, std::size_t k, int s) const { return up[(v * 4 + s) * K + k]; }
};

UpPartials jc_up_pass(const MlTree& tree, const JcSiteCache& cache, const JcSiteLoops& loops);
// The same up pass made in `u`, reusing its storage.
void jc_up_pass(const MlTree& tree, const JcSiteCache& cache, const JcSiteLoops& loops, UpPartials& u);

// Scratch of cache_eval_loglik, reusable across evaluations (the position map is all absent
// between calls).
struct CacheEvalScratch {
  std::vector<std::size_t> position;
  std::vector<double> vec, scale, w, lw, value;
  std::vector<JcTransition> trans;
};

// The cache's total after the nodes of `affected` changed (each after its affected children);
// only those nodes are recomputed.
double cache_eval_loglik(const MlTree& tree, const JcSiteCache& cache, const std::vector<std::size_t>& affected,
                         CacheEvalScratch& scratch);

}  // namespace veskar::tree::ml
