/*
 * Computes SH-like supports for the internal edges of a tree. It reads the settings, sizes a site
 * cache from a memory budget, builds per-site caches and an up pass on a stratified draw of
 * columns, and passes them to shlike_replicate_supports. Supports that fall in the recheck band
 * are counted again on a second, independently seeded sample, then averaged with the first pass in
 * proportion to each pass's replicate count. The second pass re-reads the settings with its own
 * replicate count, so the replicate-derived values follow that count.
 */
#include "stats/tree/ml/shlike.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/error.hpp"
#include "common/number_text.hpp"
#include "stats/tree/ml/ml_settings.hpp"
#include "stats/tree/ml/settings.hpp"
#include "stats/tree/ml/site_sampling.hpp"

namespace veskar::tree::ml {

namespace {

// The seed offsets of the second (recheck) sample.
constexpr std::uint64_t kRecheckStep = 0xd1b54a32d192ed03ULL;
// The bootstrap seed plus kRecheckStep seeds the second replicate table, and that sum XORed with
// kRecheckMix seeds its site draw, so neither stream repeats the first pass's.
constexpr std::uint64_t kRecheckMix = 0xa5a5a5a5a5a5a5a5ULL;

// NaN fails the first comparison, so zero, negatives, NaN and infinities are all rejected.
bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

// The site sample of one pass: cache, up pass and (optional) weights.
struct Sample {
  // Built over the drawn columns; its sites list is what the weights are computed for.
  JcSiteCache cache;
  UpPartials up;
  // Empty unless weighting is enabled.
  std::vector<double> weights;
  // Set only once the cache total is finite; an unusable sample keeps default members and makes
  // the caller return without supports.
  bool usable = false;
};

// Draws m columns stratified across the alignment with `seed`, then builds the cache. A non-finite
// cache total returns before the up pass is run, and weights are computed and reshaped only when
// cfg.weighted is set.
Sample take_sample(const MlTree& tree, const AlignmentView& aln, const ShlikeConfig& cfg, std::size_t m,
                   std::uint64_t seed, const JcSiteLoops& loops, const std::vector<double>* rates) {
  Sample s;
  s.cache = build_jc_site_cache(tree, aln, stratified_site_draw(aln.cols, m, seed), loops, rates);
  if (!std::isfinite(s.cache.total)) return s;
  s.up = jc_up_pass(tree, s.cache, loops);
  if (cfg.weighted) {
    s.weights = shlike_site_weights(aln, s.cache.sites);
    reshape_site_weights(s.weights, cfg.weight_power, cfg.weight_uniform_mix);
  }
  s.usable = true;
  return s;
}

}  // namespace

// Values that later code divides by, or compares as bounds, are clamped here; the weight power and
// mix are kept as read.
ShlikeConfig read_shlike_config(const EnvSnapshot& env, std::size_t n_sites, std::uint64_t niter) {
  ShlikeConfig c;
  // Every site by default: a short edge's signal sits in a few sites, which a subset drops. The
  // budget (72 bytes per node and site) still bounds the cache of very large trees.
  c.cache_mb = std::max<std::size_t>(setting_count(env, "VESKAR_ML_SHLIKE_CACHE_MB", 2048), 16);
  // Clamped up to 64 and then down to n_sites, so a short alignment caches every column: with
  // n_sites = 30, max(30, 64) = 64 and then min(64, 30) = 30.
  c.cache_sites =
      std::min(std::max<std::size_t>(setting_count(env, "VESKAR_ML_SHLIKE_CACHE_SITES", n_sites), 64), n_sites);
  // Left unset unless the variable is present; a value beyond SIZE_MAX saturates rather than
  // wrapping.
  if (const auto d = env.opt_uint("VESKAR_ML_SHLIKE_DRAW_SITES"))
    c.draw_sites = static_cast<std::size_t>(std::min<std::uint64_t>(*d, SIZE_MAX));
  // Checked at once, so a bad epsilon fails before any sample is taken.
  c.eps = env.f64("VESKAR_ML_SHLIKE_EPS", 1e-300);
  if (!positive_finite(c.eps))
    value_error("VESKAR_ML_SHLIKE_EPS must be a positive finite number, got " + shortest_text(c.eps));
  // Plain resampling of the sites by default: informativeness weights and winsorised tails
  // both shrink the few sites that carry a short true edge's signal, ranking it below false ones.
  c.weighted = env.boolean("VESKAR_ML_SHLIKE_WEIGHTED", false);
  // Each arrangement at its own best internal length, and the centred (SH-like) test: with the
  // tree's length the alternatives look worse than they are, and false splits score high.
  c.opt_t = env.boolean("VESKAR_ML_SHLIKE_OPT_T", true);
  // Lengths fitted under site rates and judged without them overstate the slow sites' changes.
  c.site_rates = env.boolean("VESKAR_ML_SHLIKE_SITE_RATES", true);
  c.weight_power = env.f64("VESKAR_ML_SHLIKE_WEIGHT_POWER", 0.8);
  c.weight_uniform_mix = env.f64("VESKAR_ML_SHLIKE_WEIGHT_UNIFORM_MIX", 0.15);
  c.recheck = env.boolean("VESKAR_ML_SHLIKE_RECHECK", true);
  c.recheck_low = setting_clamped(env, "VESKAR_ML_SHLIKE_RECHECK_LOW", 0.2, 0.0, 1.0);
  // The high bound is clamped into [recheck_low, 1], so the band is never inverted: with low 0.3
  // and high 0.1, high becomes 0.3.
  c.recheck_high = std::clamp(setting_f64(env, "VESKAR_ML_SHLIKE_RECHECK_HIGH", 0.95), c.recheck_low, 1.0);
  // Defaults to half the replicates and at least 1: niter = 100 gives 50.
  c.recheck_niter = env.uint("VESKAR_ML_SHLIKE_RECHECK_NITER", std::max<std::uint64_t>(niter / 2, 1));
  // Adaptive counting needs at least 32 replicates, whatever the setting says.
  c.adaptive = env.boolean("VESKAR_ML_SHLIKE_ADAPTIVE", true) && niter >= 32;
  c.min_mult = setting_clamped(env, "VESKAR_ML_SHLIKE_ADAPTIVE_MIN_MULT", 0.5, 0.05, 1.0);
  c.max_mult = setting_clamped(env, "VESKAR_ML_SHLIKE_ADAPTIVE_MAX_MULT", 1.35, 1.0, 4.0);
  // Defaults to max(niter/6, 12), then is held to at least 8 and at most niter. For niter = 120
  // this is 20, and for niter = 60 it is 12.
  c.pilot = std::min<std::uint64_t>(
      std::max<std::uint64_t>(env.uint("VESKAR_ML_SHLIKE_ADAPTIVE_PILOT", std::max<std::uint64_t>(niter / 6, 12)), 8),
      niter);
  // Defaults to a quarter of the replicates above 35, otherwise 8.
  c.min_reps = env.uint("VESKAR_ML_SHLIKE_ADAPTIVE_MIN_REPS", niter > 35 ? niter / 4 : 8);
  c.margin_k = setting_non_negative(env, "VESKAR_ML_SHLIKE_ADAPTIVE_MARGIN_K", 8.0);
  c.blend = setting_clamped(env, "VESKAR_ML_SHLIKE_ADAPTIVE_BLEND", 0.65, 0.0, 1.0);
  c.winsor = env.boolean("VESKAR_ML_SHLIKE_WINSOR", false);
  c.winsor_continuous = env.boolean("VESKAR_ML_SHLIKE_WINSOR_CONTINUOUS", false);
  c.winsor_lowconf_only = env.boolean("VESKAR_ML_SHLIKE_WINSOR_LOWCONF_ONLY", false);
  c.winsor_low = env.f64("VESKAR_ML_SHLIKE_WINSOR_LOW", 0.01);
  c.winsor_high = env.f64("VESKAR_ML_SHLIKE_WINSOR_HIGH", 0.99);
  c.winsor_margin_lo = setting_non_negative(env, "VESKAR_ML_SHLIKE_WINSOR_MARGIN_LO", 0.005);
  c.winsor_margin_hi =
      std::max(setting_f64(env, "VESKAR_ML_SHLIKE_WINSOR_MARGIN_HI", 0.05), c.winsor_margin_lo + 1e-12);
  c.winsor_gamma = setting_clamped(env, "VESKAR_ML_SHLIKE_WINSOR_GAMMA", 1.0, 0.25, 4.0);
  c.winsor_margin_max = setting_non_negative(env, "VESKAR_ML_SHLIKE_WINSOR_MARGIN_MAX", 0.005);
  // Passed to rell_support_count as its margin_test flag.
  c.fasttree_formula = env.boolean("VESKAR_ML_SHLIKE_FASTTREE_FORMULA", true);
  return c;
}

// With cache_mb = 2048 and 1000 nodes: 2^31 / 72000 = 29826 sites, then capped by cache_sites. The
// budget is never below 64, so very large trees still cache at least 64 sites unless cache_sites
// is smaller.
std::size_t shlike_cached_sites(const ShlikeConfig& cfg, std::size_t n_nodes) {
  // In 128 bits: a budget of many MiB over few nodes must not wrap.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(cfg.cache_mb) << 20;
  // A zero node count is treated as one, which keeps the division defined.
  const unsigned __int128 per_site = static_cast<unsigned __int128>(72) * std::max<std::size_t>(n_nodes, 1);
  const unsigned __int128 q = bytes / per_site;
  // The 128-bit quotient saturates at SIZE_MAX before it is narrowed.
  const std::size_t budget = std::max<std::size_t>(q > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(q), 64);
  return std::min(cfg.cache_sites, std::max<std::size_t>(budget, 1));
}

std::size_t shlike_draw_sites(const ShlikeConfig& cfg, std::size_t m) {
  // With m = 500, a setting of 0 gives 1 and a setting of 900 gives 500; unset gives 500.
  return std::min(cfg.draw_sites ? std::max<std::size_t>(*cfg.draw_sites, 1) : m, m);
}

// The root has no parent and leaves are not internal, so both are skipped. Ascending node order
// fixes the order of the output and of the edge batches.
std::vector<std::size_t> shlike_target_edges(const MlTree& tree) {
  std::vector<std::size_t> out;
  for (std::size_t v = 0; v < tree.nodes.size(); ++v)
    if (tree.nodes[v].parent && tree.nodes[v].internal()) out.push_back(v);
  return out;
}

std::vector<double> shlike_site_weights(const AlignmentView& aln, const std::vector<std::size_t>& sites) {
  // Every weight starts at the floor of 1e-8 and is kept there when the alignment has no rows or a
  // site has at most one A/C/G/T/U cell.
  std::vector<double> w(sites.size(), 1e-8);
  if (aln.rows == 0) return w;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    std::size_t cnt[4] = {0, 0, 0, 0};
    for (std::size_t r = 0; r < aln.rows; ++r) {
      // Gaps, ambiguity codes and any other characters fall to default and are not counted.
      switch (aln.at(r, sites[i])) {
        case 'A':
        case 'a': ++cnt[0]; break;
        case 'C':
        case 'c': ++cnt[1]; break;
        case 'G':
        case 'g': ++cnt[2]; break;
        case 'T':
        case 't':
        case 'U':
        case 'u': ++cnt[3]; break;
        default: break;
      }
    }
    const std::size_t c = cnt[0] + cnt[1] + cnt[2] + cnt[3];
    if (c <= 1) continue;
    const double cd = static_cast<double>(c);
    // h is one minus the sum of squared state frequencies. For 10 rows with A = 5 and G = 5, h = 1
    // − 0.25 − 0.25 = 0.5, coverage is 1, and two states occur at least twice, so w = 1.25 · 1 ·
    // 0.5 = 0.625.
    double h = 1.0;
    int twice = 0;
    for (std::size_t k : cnt) {
      const double f = static_cast<double>(k) / cd;
      h -= f * f;
      twice += k >= 2;
    }
    // Coverage is the fraction of rows with a counted state, floored at 0.05, so sparsely covered
    // sites still keep some weight.
    const double g = std::max(cd / static_cast<double>(aln.rows), 0.05);
    // The 1.25 factor applies when at least two states each occur in two or more rows.
    const double f = twice >= 2 ? 1.25 : 1.0;
    w[i] = std::max(f * g * std::max(h, 0.0), 1e-8);
  }
  return w;
}

void reshape_site_weights(std::vector<double>& w, double power, double mix) {
  if (w.empty()) return;
  // A non-finite power counts as 1, so the weights keep their size apart from the 1e-12 floor.
  const double p = std::isfinite(power) ? std::clamp(power, 0.1, 2.0) : 1.0;
  for (double& x : w) x = std::pow(std::max(x, 1e-12), p);
  if (!std::isfinite(mix)) return;
  const double m = std::clamp(mix, 0.0, 1.0);
  // After the clamp the mix is finite, so this test only skips a mix of zero.
  if (!(m > 0.0)) return;
  double sum = 0.0;
  for (double x : w) sum += x;
  const double mu = std::max(sum / static_cast<double>(w.size()), 1e-12);
  // The mix keeps the mean. With power 1 and mix 0.5, {1, 0} becomes {1, 1e-12} with a mean of
  // about 0.5, and the result is {0.75, 0.25}.
  for (double& x : w) x = m * mu + (1.0 - m) * x;
}

std::vector<std::optional<double>> shlike_support(const MlTree& tree, const AlignmentView& aln, const MlPools& pools,
                                                  const MlSettings& settings, std::uint64_t niter,
                                                  const CallHooks& hooks, const std::vector<double>* site_rates) {
  // Runs before the config is read, so an empty alignment reports this error rather than the EPS
  // error.
  if (aln.cols == 0) value_error("cannot compute SH-like support on empty alignment");
  std::vector<std::optional<double>> result(tree.nodes.size());
  // An empty tree gives an empty vector; otherwise there is one entry per node, all empty until
  // filled.
  if (tree.nodes.empty()) return result;
  const ShlikeConfig cfg = read_shlike_config(settings.env, aln.cols, niter);
  const std::size_t m = shlike_cached_sites(cfg, tree.nodes.size());
  const std::size_t d = shlike_draw_sites(cfg, m);
  const std::uint64_t B = settings.bootstrap_seed;
  const JcSiteLoops sites{pools.loops, settings.jc};
  // Site rates are used only when enabled and when there is exactly one rate per column; otherwise
  // they are ignored.
  const std::vector<double>* rates =
      cfg.site_rates && site_rates && site_rates->size() == aln.cols ? site_rates : nullptr;

  // The site draw is seeded with the bootstrap seed XORed with a fixed constant, while the
  // replicate table uses B itself, so the two streams differ.
  Sample first = take_sample(tree, aln, cfg, m, B ^ 0x9e3779b97f4a7c15ULL, sites, rates);
  // If the first cache total is not finite, every node keeps an empty support.
  if (!first.usable) return result;
  const auto targets = shlike_target_edges(tree);
  for (const auto& [v, s] : shlike_replicate_supports(tree, first.cache, first.up, targets, niter, d, B,
                                                      cfg.weighted ? &first.weights : nullptr, cfg, pools.loops, hooks))
    result[v] = s;
  // A recheck needs at least 50 first-pass replicates, even when the setting enables it.
  if (!cfg.recheck || niter < 50) return result;

  // Borderline supports get a second, independent sample of sites.
  std::vector<std::size_t> band;
  for (std::size_t v : targets)
    if (result[v] && cfg.recheck_low <= *result[v] && *result[v] <= cfg.recheck_high) band.push_back(v);
  const std::uint64_t r2 = cfg.recheck_niter;
  if (band.empty() || r2 == 0) return result;
  const std::uint64_t seed2 = B + kRecheckStep;  // wraps modulo 2^64
  Sample second = take_sample(tree, aln, cfg, m, seed2 ^ kRecheckMix, sites, rates);
  if (!second.usable) return result;
  // Keeps the per-replicate draw size within the second cache's site count.
  const std::size_t d2 = std::min(d, second.cache.K);
  // Rebuilt for r2 replicates, so the pilot, min_reps and adaptivity are set for the second pass
  // rather than the first.
  const ShlikeConfig cfg2 = read_shlike_config(settings.env, aln.cols, r2);  // the replicate settings of r2 replicates
  for (const auto& [v, s2] :
       shlike_replicate_supports(tree, second.cache, second.up, band, r2, d2, seed2,
                                 cfg.weighted ? &second.weights : nullptr, cfg2, pools.loops, hooks)) {
    if (result[v]) {
      const double s1 = *result[v];
      // Replicate-weighted mean: s1 = 0.6 from 100 replicates and s2 = 0.9 from 50 give (45 + 60)
      // / 150 = 0.7.
      result[v] = (s2 * static_cast<double>(r2) + s1 * static_cast<double>(niter)) /
                  (static_cast<double>(niter) + static_cast<double>(r2));
    } else {
      result[v] = s2;
    }
  }
  return result;
}

}  // namespace veskar::tree::ml
