/*
 * Assigns alignment columns to CAT rate categories for the ML search. read_cat_config gathers the
 * tuning values from the environment snapshot, with clamps. cat_setup builds K log-spaced category
 * rates and seeds each site's category from a smoothed per-column JC69 distance. cat_reassign
 * later moves a chosen subset of sites to the category with the highest prior-weighted likelihood
 * on a given tree, writing site_cat and site_rate in place. cat_category_weights turns category
 * counts into normalised weights of the shape cat_reassign's log prior reads.
 */
#include "stats/tree/ml/cat_rates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "common/error.hpp"
#include "common/float_order.hpp"
#include "stats/tree/ml/jc_engine.hpp"
#include "stats/tree/ml/nni.hpp"
#include "stats/tree/ml/settings.hpp"

namespace veskar::tree::ml {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

// 0..3 for A, C, G, T/U (either case), 4 for every other byte.
int base_index(std::uint8_t b) {
  switch (b) {
    case 'A':
    case 'a': return 0;
    case 'C':
    case 'c': return 1;
    case 'G':
    case 'g': return 2;
    case 'T':
    case 't':
    case 'U':
    case 'u': return 3;
    default: return 4;
  }
}

// The JC69 distance of a column's mismatch fraction, within [lo, hi].
double initial_rate(const AlignmentView& aln, std::size_t col, double lo, double hi) {
  // Gaps and ambiguity codes fall into slot 4 and are left out of n. Example: 7 A and 3 C give p =
  // 0.3, x = 0.6 and a rate of -0.75 ln 0.6 ≈ 0.383 before clamping.
  std::size_t cnt[5] = {0, 0, 0, 0, 0};
  for (std::size_t r = 0; r < aln.rows; ++r) ++cnt[base_index(aln.at(r, col))];
  const std::size_t n = cnt[0] + cnt[1] + cnt[2] + cnt[3];
  if (n <= 1) return lo;
  const std::size_t cmax = std::max(std::max(cnt[0], cnt[1]), std::max(cnt[2], cnt[3]));
  // Clamping p just under 0.75 keeps the log argument positive. A constant column, or one with at
  // most one base, gets lo.
  const double p = std::clamp(1.0 - static_cast<double>(cmax) / static_cast<double>(n), 0.0, 0.749999999999);
  if (p <= 0.0) return lo;
  const double x = 1.0 - 4.0 * p / 3.0;
  if (x <= 1e-15) return hi;
  return std::clamp(-0.75 * std::log(x), lo, hi);
}

}  // namespace

CatConfig read_cat_config(const EnvSnapshot& env, std::size_t n_sites) {
  CatConfig c;
  c.enabled = env.boolean("VESKAR_ML_COMPAT_CAT", true);
  // ncat stays within 2..255, so a category index fits the uint8_t site_cat entries.
  c.ncat = std::clamp<std::size_t>(setting_count(env, "VESKAR_ML_COMPAT_CAT_NCAT", 20), 2, 255);
  c.update_every = env.uint("VESKAR_ML_COMPAT_CAT_UPDATE_EVERY", 1);
  // Half the sites per round above 512 (at most 2,048): every round re-assigned all of them,
  // K likelihoods per site, a quarter of a 5,000-taxon search. A closing round re-assigns every
  // site (CAT_CLOSING_ROUND=0: none): without it a 47-taxon tree of 3,179 sites could end 31 log
  // units under FastTree's (JC+G4) and not NNI-optimal. n_sites gives every site every round.
  const std::size_t update_default = n_sites <= 512 ? n_sites : std::min<std::size_t>((n_sites + 1) / 2, 2048);
  // Examples: 300 sites give 300, 3,179 give 1,590 and 10,000 give 2,048. The floor of 32 lifts a
  // 10-site default to 32.
  c.update_sites = std::max<std::size_t>(setting_count(env, "VESKAR_ML_COMPAT_CAT_UPDATE_SITES", update_default), 32);
  c.closing_round = env.boolean("VESKAR_ML_COMPAT_CAT_CLOSING_ROUND", true);
  c.tau = setting_clamped(env, "VESKAR_ML_COMPAT_CAT_POST_TAU", 1.0, 0.1, 10.0);
  c.keep_pmin = setting_clamped(env, "VESKAR_ML_COMPAT_CAT_KEEP_PMIN", 0.55, 0.0, 1.0);
  c.soft_rate = env.boolean("VESKAR_ML_COMPAT_CAT_SOFT_RATE", false);
  c.prior_weight = setting_clamped(env, "VESKAR_ML_COMPAT_CAT_PRIOR_WEIGHT", 0.5, 0.0, 8.0);
  c.prior_alpha = setting_non_negative(env, "VESKAR_ML_COMPAT_CAT_PRIOR_ALPHA", 0.5);
  c.min_rate = setting_clamped(env, "VESKAR_ML_COMPAT_CAT_MIN_RATE", 0.05, 1e-6, 10.0);
  // max_rate is kept at least 1e-6 above min_rate and at most 1e6, so the log-spaced ladder in
  // cat_setup has a positive span.
  c.max_rate = std::min(std::max(setting_f64(env, "VESKAR_ML_COMPAT_CAT_MAX_RATE", 20.0), c.min_rate + 1e-6), 1e6);
  c.par_min_sites = setting_count(env, "VESKAR_ML_COMPAT_CAT_PAR_MIN_SITES", c.par_min_sites);
  return c;
}

std::vector<double> cat_category_weights(const std::vector<std::uint8_t>& site_cat, std::size_t K, double alpha) {
  // A negative alpha counts as zero. Example: K = 3, alpha = 0.5 and categories {0, 0, 2} give
  // {2.5, 0.5, 1.5}, which become {0.556, 0.111, 0.333} over 4.5. Categories K or above count in K
  // - 1, and a zero sum gives 1/K each.
  std::vector<double> w(K, alpha > 0.0 ? alpha : 0.0);
  if (K == 0) return w;
  for (std::uint8_t c : site_cat) w[std::min<std::size_t>(c, K - 1)] += 1.0;
  double s = 0.0;
  for (double x : w) s += x;
  if (positive_finite(s)) {
    for (double& x : w) x /= s;
  } else {
    std::fill(w.begin(), w.end(), 1.0 / static_cast<double>(K));
  }
  return w;
}

CatState cat_setup(const AlignmentView& aln, const CatConfig& cfg) {
  const double lo = cfg.min_rate, hi = cfg.max_rate;
  const std::size_t K = std::clamp<std::size_t>(cfg.ncat, 2, 255), n = aln.cols;
  CatState st;
  st.rates.resize(K);
  const double llo = std::log(lo), lhi = std::log(hi);
  double sum = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    // Rates are log-spaced from min_rate to max_rate and then scaled to mean 1. Example: with K =
    // 2, 0.05 and 20 have mean 10.025 and become about 0.005 and 1.995.
    st.rates[k] = std::exp(llo + static_cast<double>(k) / static_cast<double>(K - 1) * (lhi - llo));
    sum += st.rates[k];
  }
  const double mean = sum / static_cast<double>(K);
  if (positive_finite(mean)) {
    const double inv = 1.0 / mean;
    for (double& r : st.rates) r *= inv;
  }
  std::vector<double> init(n);
  for (std::size_t s = 0; s < n; ++s) init[s] = initial_rate(aln, s, lo, hi);
  // Quantile smoothing: sites in rate order, min(n, K) groups, each at its mean.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // stable_sort keeps columns of equal initial rate in column order, so the grouping does not
  // depend on the sort's internal order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return total_order_key(init[a]) < total_order_key(init[b]); });
  st.site_rate.resize(n);
  // With 100 sites and K = 20, each group holds 5 consecutive sites in rate order. With fewer
  // sites than K, each site is its own group. Group means are floored at min_rate.
  const std::size_t G = std::min(n, K);
  for (std::size_t g = 0; g < G; ++g) {
    const std::size_t start = n * g / G;
    std::size_t end = n * (g + 1) / G;
    if (end <= start) end = std::min(n, start + 1);
    double s = 0.0;
    for (std::size_t i = start; i < end; ++i) s += init[order[i]];
    double m = s / static_cast<double>(end - start);
    if (m < lo) m = lo;
    for (std::size_t i = start; i < end; ++i) st.site_rate[order[i]] = m;
  }
  double total = 0.0;
  for (double r : st.site_rate) total += r;
  const double site_mean = total / static_cast<double>(n);
  // Normalising the site rates to mean 1 puts them on the same scale as the category rates, which
  // also have mean 1.
  if (positive_finite(site_mean))
    for (double& r : st.site_rate) r /= site_mean;
  std::vector<double> lrate(K);
  for (std::size_t k = 0; k < K; ++k) lrate[k] = std::log(std::max(st.rates[k], 1e-8));
  st.site_cat.resize(n);
  for (std::size_t s = 0; s < n; ++s) {
    const double r = st.site_rate[s];
    // Each site joins the category nearest in log space, and ties keep the lower index. A
    // non-positive or non-finite rate is treated as rate 1. The site's rate then becomes its
    // category's rate.
    const double g = positive_finite(r) ? std::log(r) : 0.0;
    std::size_t best = 0;
    double bd = std::abs(g - lrate[0]);
    for (std::size_t k = 1; k < K; ++k) {
      const double dk = std::abs(g - lrate[k]);
      if (dk < bd) bd = dk, best = k;
    }
    st.site_cat[s] = static_cast<std::uint8_t>(best);
    st.site_rate[s] = st.rates[best];
  }
  st.weights = cat_category_weights(st.site_cat, K, cfg.prior_alpha);
  return st;
}

std::pair<std::size_t, double> cat_reassign(const MlTree& tree, const AlignmentView& aln, const CatReassignArgs& a,
                                            std::vector<std::uint8_t>& site_cat, std::vector<double>& site_rate,
                                            const std::vector<std::size_t>& sites, const Pool& pool) {
  const std::size_t n_sites = aln.cols;
  // Returns the number of sites whose category changed and the mean best-category posterior over
  // the updated sites. An empty list, an empty alignment or K = 0 change nothing.
  if (sites.empty() || n_sites == 0) return {0, 0.0};
  if (site_cat.size() != n_sites || site_rate.size() != n_sites)
    value_error("CAT reassignment received mismatched site buffers");
  const std::size_t K = a.K;
  if (K == 0) return {0, 0.0};
  const auto& rates = *a.rates;
  const auto post = ml_postorder(tree);
  const double tau = std::max(a.tau, 1e-6);
  const double keep = std::clamp(a.keep_pmin, 0.0, 1.0);
  const double w = std::clamp(a.prior_weight, 0.0, 8.0);
  // The prior is uniform unless weights of exactly K entries are given. Each weight is floored at
  // 1e-12 so its log stays finite.
  std::vector<double> logprior(K, std::log(1.0 / static_cast<double>(K)));
  if (a.weights && a.weights->size() == K)
    for (std::size_t k = 0; k < K; ++k) logprior[k] = std::log(std::max((*a.weights)[k], 1e-12));
  // Every node's transition at every category's rate, shared by all sites.
  std::vector<double> floored(K);
  for (std::size_t k = 0; k < K; ++k) floored[k] = std::max(rates[k], 1e-8);
  // Rates are floored at 1e-8 before the ladder is built, so no category enters it with a zero or
  // negative rate.
  const RateLadder ladder = make_rate_ladder(tree, floored);
  const PrunePlan plan = make_prune_plan(tree, post, aln.rows);
  // The first failure in list order: a site out of range, else (at the first site) a faulty
  // leaf; nothing is computed or applied then.
  for (std::size_t i = 0; i < sites.size(); ++i) {
    if (sites[i] >= n_sites) value_error("CAT reassignment site index out of range");
    if (i == 0 && plan.fault == PrunePlan::LeafFault::MissingSample) value_error("ML leaf node missing sample index");
    if (i == 0 && plan.fault == PrunePlan::LeafFault::SampleOutOfRange)
      value_error("ML leaf sample index out of range");
  }

  // One site's update from its K log-likelihoods (prior added here).
  auto update = [&](std::size_t s, double* ll, double* q) -> CatSiteUpdate {
    const std::size_t c0 = std::min<std::size_t>(site_cat[s], K - 1);
    // Prior weight w scales the log prior, and w = 0 leaves the pure likelihoods. A non-finite
    // likelihood becomes -infinity, so it never wins.
    for (std::size_t k = 0; k < K; ++k) ll[k] = std::isfinite(ll[k]) ? ll[k] + w * logprior[k] : kNegInf;
    std::size_t best = 0;
    for (std::size_t k = 1; k < K; ++k)
      if (ll[k] > ll[best]) best = k;
    const double M = ll[best];
    // With no finite likelihood, the site keeps its category and rate and adds a score of 0 to the
    // mean.
    if (!std::isfinite(M)) return {s, rates[c0], 0.0, static_cast<std::uint8_t>(c0), false};
    double S = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      // tau tempers the posterior, and exponents are clamped to [-60, 0]. Example: K = 2 with
      // {-100, -101} and tau = 1 gives pbest ≈ 0.731, which passes a keep_pmin of 0.55 and moves
      // the site. With tau = 10 it gives ≈ 0.525, so the site keeps its old category.
      q[k] = std::isfinite(ll[k]) ? std::exp(std::min(std::max((ll[k] - M) / tau, -60.0), 0.0)) : 0.0;
      S += q[k];
    }
    if (!positive_finite(S)) return {s, rates[best], 1.0, static_cast<std::uint8_t>(best), best != c0};
    const double pbest = q[best] / S;
    const std::size_t chosen = pbest >= keep ? best : c0;
    double rate = rates[chosen];
    // soft_rate replaces the chosen category's rate by the posterior-mean rate; the category
    // itself is still the hard choice.
    if (a.soft_rate) {
      double mean = 0.0;
      for (std::size_t k = 0; k < K; ++k) mean += (q[k] / S) * rates[k];
      rate = positive_finite(mean) ? mean : rates[chosen];
    }
    return {s, rate, pbest, static_cast<std::uint8_t>(chosen), chosen != c0};
  };

  std::vector<CatSiteUpdate> updates(sites.size());
  constexpr std::size_t kBatch = 8;  // sites whose K likelihoods are computed side by side
  auto body = [&](std::size_t b, std::size_t e) {
    // Each worker owns its scratch buffers. The likelihoods of m sites land in ll with stride K,
    // site j at ll + j * K.
    std::vector<double> work, ll(kBatch * K), q(K);
    for (std::size_t i = b; i < e; i += kBatch) {
      const std::size_t m = std::min(kBatch, e - i);
      jc_sites_loglik_rates(plan, aln, sites.data() + i, m, ladder, work, ll.data());
      for (std::size_t j = 0; j < m; ++j) updates[i + j] = update(sites[i + j], ll.data() + j * K, q.data());
    }
  };
  // Lists shorter than par_min_sites run on the calling thread.
  if (sites.size() < a.par_min_sites) body(0, sites.size());
  else pool.parallel_for(0, sites.size(), body, kBatch);

  std::size_t changed = 0, finite = 0;
  double score_sum = 0.0;
  // Updates are written back only after every site is computed, serially in list order. A site
  // listed twice therefore ends with its last entry's result, and a non-positive rate is stored as
  // 1.
  for (const auto& u : updates) {
    site_cat[u.site] = u.category;
    site_rate[u.site] = positive_finite(u.rate) ? u.rate : 1.0;
    changed += u.changed ? 1 : 0;
    if (std::isfinite(u.score)) score_sum += u.score, ++finite;
  }
  return {changed, finite ? score_sum / static_cast<double>(finite) : 0.0};
}

}  // namespace veskar::tree::ml
