// Jukes-Cantor likelihood of an MlTree by Felsenstein pruning.
//
// States A, C, G, T; uniform base frequencies; IUPAC letters as state sets, every other byte
// missing (all four states). Branch transition for rate r and length t: x = r t clamped to
// [1e-8, 10] (1e-8 when not finite), e = exp(-4/3 x), P_same = 1/4 + 3/4 e, P_diff = 1/4 - 1/4 e.
// Internal vectors are normalised by their largest entry with the natural-log scale carried;
// a site whose scale factor is not positive and finite is -inf, never an error.
//
// Cache layout: site-major, cached site k and node v at (k N + v) * 4 + s for partials and
// k N + v for scales. Vectors are stored as float32; all arithmetic is double.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/threads.hpp"
#include "stats/tree/ml/ml_tree.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::tree {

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
  std::vector<std::uint32_t> cls;    // per listed site (empty without a table)
  std::vector<double> rates;         // per class
  std::vector<JcTransition> trans;   // class * N + node, for the tree the table was made from
  bool per_site = false;             // too many distinct rates: no classes, no table
  const JcTransition* row(std::size_t k) const { return trans.data() + cls[k] * N; }
};
// site_rates: the rate of each listed site (already through jc_site_rate).
RateTable make_rate_table(const MlTree& tree, const std::vector<double>& site_rates);
// Fills the table's transitions for the tree's current lengths (same classes).
void fill_rate_table(const MlTree& tree, RateTable& table);

// Log-likelihood of one site, in double precision; post = ml_postorder(tree).
double jc_site_loglik(const MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& post,
                      std::size_t site, double rate);
// The same with every node's transition given (per_node[v], as jc_transition(length of v, rate)
// gives it) and the caller's work buffer (4 doubles per node): the same value, bit for bit.
double jc_site_loglik(const MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& post,
                      std::size_t site, const JcTransition* per_node, std::vector<double>& work);

// Sum over the listed sites (left to right), or -inf when one is not finite. `rates` is
// indexed by alignment column (entries that are not positive and finite count as 1).
double ml_total_loglik(const MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& sites,
                       ThreadPool* pool, const std::vector<double>* rates = nullptr);

struct JcSiteCache {
  std::vector<std::size_t> post;
  std::vector<float> partials;
  std::vector<float> scales;
  std::size_t N = 0;
  std::size_t K = 0;
  std::vector<std::size_t> sites;
  std::vector<double> rates;  // per cached site (1 where the caller gave none)
  RateTable table;            // the rates' classes and the transitions of the cached tree
  double total = 0.0;
  const float* vec(std::size_t v, std::size_t k) const { return partials.data() + (k * N + v) * 4; }
  float scale(std::size_t v, std::size_t k) const { return scales[k * N + v]; }
};

JcSiteCache build_jc_site_cache(const MlTree& tree, const AlignmentView& aln, std::vector<std::size_t> sites,
                                ThreadPool* pool, const std::vector<double>* rates = nullptr);

struct UpPartials {
  std::vector<float> up;  // same layout as the cache's partials
  std::vector<std::size_t> pre;
  std::size_t K = 0;
  std::size_t N = 0;
  const float* vec(std::size_t v, std::size_t k) const { return up.data() + (k * N + v) * 4; }
};

UpPartials jc_up_pass(const MlTree& tree, const JcSiteCache& cache, ThreadPool* pool);

// Scratch of cache_eval_loglik, reusable across evaluations (the position map is all absent
// between calls).
struct CacheEvalScratch {
  std::vector<std::size_t> position;
  std::vector<double> vec;
  std::vector<double> scale;
  std::vector<double> site_ll;
};

// The cache's total after the nodes of `affected` changed (each after its affected children);
// only those nodes are recomputed.
double cache_eval_loglik(const MlTree& tree, const JcSiteCache& cache, const std::vector<std::size_t>& affected,
                         CacheEvalScratch& scratch);

std::vector<std::size_t> spread_site_subset(std::size_t n_sites, std::size_t wanted);
std::vector<std::size_t> stratified_site_draw(std::size_t n_sites, std::size_t wanted, std::uint64_t seed);
std::vector<std::size_t> seeded_site_subset(std::size_t n_sites, std::size_t wanted, std::uint64_t seed);

}  // namespace veskar::tree
