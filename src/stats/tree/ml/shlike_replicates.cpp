/*
 * Counts RELL replicates for a list of target edges. One table of resampled cached-site positions
 * is drawn per call, uniformly or by cumulative weights, and every edge and batch reads that same
 * table. Edges go in batches of kEdgeBatch. Within a batch, each edge's per-site log-likelihoods
 * for the three arrangements are computed in parallel, and term errors are caught per edge and
 * rethrown in target order. The batch then walks the table in shared steps, with an interrupt
 * check between steps. In adaptive mode each edge first counts a pilot, then fixes its own total
 * from its pilot hit rate and its margin.
 */
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/error.hpp"
#include "common/random.hpp"
#include "stats/tree/ml/nni.hpp"
#include "stats/tree/ml/quartet.hpp"
#include "stats/tree/ml/shlike.hpp"

namespace veskar::tree::ml {

namespace {

// Edges whose site terms are held at once.
constexpr std::size_t kEdgeBatch = 64;
// Table cells drawn, and cells summed over the edges, between two interrupt checks: a few
// hundredths of a second of one thread's work each, so Ctrl+C is answered within a few
// thousand replicates (a weighted draw costs some 30 times a summed cell).
constexpr std::size_t kDrawCheckCells = std::size_t{1} << 20;
// Divided by D and by the batch size, this gives the replicate step in shlike_replicate_supports.
constexpr std::size_t kCheckCells = std::size_t{1} << 25;

std::size_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  // When the size is unknown, SIZE_MAX is returned so the memory check in make_replicate_table
  // passes.
  if (pages <= 0 || page <= 0) return SIZE_MAX;
  const unsigned __int128 b = static_cast<unsigned __int128>(pages) * static_cast<unsigned long>(page);
  return b > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(b);
}

// Per-edge margin: the mean absolute log-likelihood difference to the two alternatives.
double margin(const EdgeTerms& t) {
  // The count is floored at 1, so empty terms give a margin of 0. Example: d1 sums to −4 and d2 to
  // 12 over 8 sites, giving (0.5 + 1.5) / 2 = 1.0.
  const double n = static_cast<double>(std::max<std::size_t>(t.d1.size(), 1));
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = 0; i < t.d1.size(); ++i) s1 += t.d1[i], s2 += t.d2[i];
  return (std::abs(s1) / n + std::abs(s2) / n) / 2.0;
}

// The candidate of a target edge, or nothing for a root child whose sibling is a leaf (that
// is the leaf's own edge of the unrooted tree). Fails on a node that is no internal edge.
std::optional<NniCandidate> target_candidate(const MlTree& tree, std::size_t x) {
  const auto& nodes = tree.nodes;
  if (x >= nodes.size() || !nodes[x].parent) value_error("SH-like support target missing parent");
  if (!nodes[x].internal()) value_error("SH-like support target must be internal");
  const std::size_t p = *nodes[x].parent;
  if (!nodes[p].internal()) value_error("SH-like support parent must be internal");
  if (*nodes[p].left != x && *nodes[p].right != x)
    value_error("SH-like support found inconsistent parent-child linkage");
  // s is x's sibling under p.
  const std::size_t s = *nodes[p].left == x ? *nodes[p].right : *nodes[p].left;
  const std::size_t a = *nodes[x].left, b = *nodes[x].right;
  // Below a non-root parent, the candidate takes p, x, the sibling and x's two children, with p
  // filling the last two slots.
  if (nodes[p].parent) return NniCandidate{p, x, s, a, b, p, p};
  if (!nodes[s].internal()) return std::nullopt;
  // At the root, the sibling's two children fill the slots that p takes elsewhere, since the two
  // root children lie on one unrooted edge.
  return NniCandidate{p, x, *nodes[s].left, a, b, s, *nodes[s].right};
}

// Reused across the edges of one parallel chunk, so its buffers are not reallocated per edge.
struct EdgeScratch {
  QuartetVectors q;
  std::vector<double> l1, l2;
};

// One target edge's replicate count in progress: `need` is the pilot until the adaptive total
// is fixed, then the total.
struct EdgeRun {
  bool has_support = false;
  EdgeTerms t;
  // Replicates counted from zero that favour the tree's arrangement; done counts replicates
  // examined so far.
  std::uint64_t hits = 0;
  std::size_t done = 0, need = 0;
  bool total_fixed = false;
};

// The site terms of the edge above x (winsorised when asked); false for a root child whose
// sibling is a leaf.
bool edge_terms(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up, std::size_t x,
                const ShlikeConfig& cfg, EdgeScratch& sc, EdgeTerms& e) {
  const auto cand = target_candidate(tree, x);
  if (!cand) return false;
  const std::size_t n = cache.K;
  quartet_vectors(tree, cache, up, *cand, sc.q);
  // Without optimised lengths, all three arrangements are judged at the tree's own internal
  // length.
  const double tx = nni_edge_length(tree.nodes, *cand);
  double t[3] = {tx, tx, tx};
  // Each arrangement is fitted to its own best length only when opt_t is set and at least 16 sites
  // are cached.
  if (cfg.opt_t && n >= 16)
    for (int tau = 0; tau < 3; ++tau) t[tau] = quartet_best_length(sc.q, tau, tx, cfg.eps);
  e.ll0.resize(n), e.d1.resize(n), e.d2.resize(n), sc.l1.resize(n), sc.l2.resize(n);
  quartet_site_logliks(sc.q, 0, t[0], cfg.eps, e.ll0.data());
  quartet_site_logliks(sc.q, 1, t[1], cfg.eps, sc.l1.data());
  quartet_site_logliks(sc.q, 2, t[2], cfg.eps, sc.l2.data());
  // A positive d means the tree's arrangement scores higher than that alternative at that site.
  for (std::size_t i = 0; i < n; ++i) e.d1[i] = e.ll0[i] - sc.l1[i], e.d2[i] = e.ll0[i] - sc.l2[i];

  // Only d1 and d2 are clamped; ll0 is left as is, so in the margin test the alternatives' values
  // ll0 − d follow the clamped differences.
  if (cfg.winsor) {
    const double mg = margin(e);
    double low = cfg.winsor_low, high = cfg.winsor_high;
    bool apply = true;
    if (cfg.winsor_continuous) {
      // X is 1 at or below margin_lo, where trimming is fullest, and 0 at or above margin_hi,
      // where there is none. With lo 0.005, hi 0.05, margin 0.0275 and gamma 1, Y = 0.5, giving
      // low 0.005 and high 0.995 from 0.01 and 0.99.
      const double X =
          std::clamp((cfg.winsor_margin_hi - mg) / (cfg.winsor_margin_hi - cfg.winsor_margin_lo), 0.0, 1.0);
      const double Y = std::pow(X, cfg.winsor_gamma);
      low = std::clamp(cfg.winsor_low * Y, 0.0, 0.49);
      high = std::clamp(1.0 - (1.0 - cfg.winsor_high) * Y, 0.51, 1.0);
      // Skips the clamp when both quantiles are effectively at the ends.
      apply = low > 1e-12 || high < 0.999999999999;
    } else if (cfg.winsor_lowconf_only && mg > cfg.winsor_margin_max) {
      apply = false;
    }
    if (apply) {
      winsorize_tails(e.d1, low, high);
      winsorize_tails(e.d2, low, high);
    }
  }
  return true;
}

// The adaptive number of replicates of an edge once its pilot is counted.
std::size_t adaptive_total(const EdgeRun& r, std::uint64_t niter, const ShlikeConfig& cfg, std::uint64_t pilot,
                           std::size_t n_max) {
  // Reached with done equal to the pilot, so p is the pilot hit rate. 4p(1−p) is 1 at p = 0.5 and
  // 0 at p = 0 or 1.
  const double p = static_cast<double>(r.hits) / static_cast<double>(pilot);
  double Y = std::clamp(4.0 * p * (1.0 - p), 0.0, 1.0);
  // a is close to 1 for a small margin. Example: niter 100, 8/16 hits gives Y = 1; margin 0.1 with
  // k 8 gives a ≈ 0.556. With blend 0.65, Y ≈ 0.844, the multiplier is 0.5 + 0.85 · 0.844 ≈ 1.218,
  // and the target is 122, below n_max = 135.
  const double a = std::clamp(1.0 / (cfg.margin_k * margin(r.t) + 1.0), 0.0, 1.0);
  Y = std::min(std::max(cfg.blend * Y + (1.0 - cfg.blend) * a, 0.0), 1.0);
  const double target_d = std::round((cfg.min_mult + (cfg.max_mult - cfg.min_mult) * Y) * static_cast<double>(niter));
  const std::size_t target = target_d >= static_cast<double>(SIZE_MAX) ? SIZE_MAX : static_cast<std::size_t>(target_d);
  const std::size_t floor_reps = static_cast<std::size_t>(std::min<std::uint64_t>(cfg.min_reps, n_max));
  // The total is at least the pilot and min_reps, and at most n_max.
  return std::min(n_max, std::max({floor_reps, target, static_cast<std::size_t>(pilot)}));
}

// Counts the edge's replicates below `end` that it still needs, fixing the adaptive total
// once the pilot is in. The count is a sum of whole replicates: how the range is cut into
// steps does not change it.
void count_replicates(EdgeRun& r, const ReplicateTable& table, std::size_t end, std::uint64_t niter,
                      const ShlikeConfig& cfg, std::uint64_t pilot, std::size_t n_max) {
  // Runs at most twice. With pilot 16 and end 64, it counts replicates 0–16, fixes the total (say
  // 122), counts 16–64, and returns because done is still below need.
  for (;;) {
    const std::size_t stop = std::min(r.need, end);
    if (r.done < stop) r.hits = rell_support_count(r.t, table, r.done, stop, cfg.fasttree_formula, r.hits);
    r.done = std::max(r.done, stop);
    if (r.done < r.need || r.total_fixed) return;
    r.need = adaptive_total(r, niter, cfg, pilot, n_max);
    r.total_fixed = true;
  }
}

double support_of(const EdgeRun& r, std::uint64_t niter, bool adaptive) {
  // Outside adaptive mode, need equals niter, so hits are taken over niter; adaptive supports are
  // taken over each edge's own fixed total.
  if (!adaptive) return niter == 0 ? 0.0 : static_cast<double>(r.hits) / static_cast<double>(niter);
  return static_cast<double>(r.hits) / static_cast<double>(r.need);
}

}  // namespace

ReplicateCounts replicate_counts(const ShlikeConfig& cfg, std::uint64_t niter) {
  // Outside adaptive mode, the pilot and n_max are both niter, and each edge's total is fixed from
  // the start.
  if (!cfg.adaptive) return {false, niter, niter};
  const std::uint64_t pilot = std::min<std::uint64_t>(niter, std::max<std::uint64_t>(cfg.pilot, 8));
  const double r = std::round(cfg.max_mult * static_cast<double>(niter));
  // 2^64 as a double: values at or above it saturate instead of overflowing on conversion. With
  // max_mult 1.35 and niter 100, n_max is 135.
  const std::uint64_t scaled = r >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<std::uint64_t>(r);
  return {true, pilot, std::max(scaled, pilot)};
}

std::vector<std::uint32_t> draw_replicate_sites(std::size_t N, std::size_t R, std::size_t D, std::uint64_t seed,
                                                const CallHooks& hooks) {
  RandomStream rng(seed);
  std::vector<std::uint32_t> out(R * D);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first check comes after kDrawCheckCells cells, never before the first one.
    if (i % kDrawCheckCells == 0 && i > 0) hooks.check_interrupt();
    out[i] = static_cast<std::uint32_t>(rng.uniform_int(0, N));
  }
  return out;
}

ReplicateTable make_replicate_table(std::size_t n, std::size_t R, std::size_t D, std::uint64_t seed,
                                    const std::vector<double>* weights, std::uint64_t niter, const CallHooks& hooks) {
  std::size_t cells, bytes;
  // Rejects the request before allocating when R·D or its byte size overflows or exceeds physical
  // memory. Site counts above 2^32 are also rejected, since positions are stored as 32-bit values.
  if (__builtin_mul_overflow(R, D, &cells) || __builtin_mul_overflow(cells, sizeof(std::uint32_t), &bytes) ||
      bytes > physical_memory_bytes() || n > std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1)
    value_error("bootstrap_niter=" + std::to_string(niter) + " is too large for SH-like supports: " +
                std::to_string(R) + " replicates of " + std::to_string(D) + " sites");
  ReplicateTable t;
  t.n_max = R;
  t.D = D;
  // Weights are used only when there is one per cached site.
  bool weighted = weights && weights->size() == n && n > 0;
  std::vector<double> cum;
  if (weighted) {
    cum.resize(n);
    double c = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double w = (*weights)[i];
      // Non-positive or non-finite weights add nothing, so their cumulative sum equals the
      // previous one and upper_bound never lands on them.
      c += w > 0.0 && std::isfinite(w) ? w : 0.0;
      cum[i] = c;
    }
    // When no weight contributes, the table falls back to uniform draws.
    weighted = c > 0.0 && std::isfinite(c);
  }
  if (!weighted) {
    t.pos = draw_replicate_sites(n, R, D, seed, hooks);
    return t;
  }
  RandomStream rng(seed);
  t.pos.resize(cells);
  const double top = cum.back();
  for (std::size_t k = 0; k < cells; ++k) {
    if (k % kDrawCheckCells == 0 && k > 0) hooks.check_interrupt();
    const double u = rng.uniform_real(0.0, top);
    // Weights {1, 3} give cum {1, 4}, and u = 2.5 picks site 1. The clamp to n − 1 covers a draw
    // at the top of the range.
    const auto i = static_cast<std::size_t>(std::upper_bound(cum.begin(), cum.end(), u) - cum.begin());
    t.pos[k] = static_cast<std::uint32_t>(std::min(i, n - 1));
  }
  return t;
}

std::uint64_t rell_support_count(const EdgeTerms& t, const ReplicateTable& table, std::size_t first, std::size_t end,
                                 bool margin_test, std::uint64_t count) {
  const std::size_t D = table.D;
  // Plain test: a replicate counts when its resampled sums of both d1 and d2 are non-negative, so
  // ties favour the tree.
  if (!margin_test) {
    for (std::size_t r = first; r < end; ++r) {
      const std::uint32_t* pos = table.row(r);
      double s1 = 0.0, s2 = 0.0;
      for (std::size_t j = 0; j < D; ++j) s1 += t.d1[pos[j]], s2 += t.d2[pos[j]];
      count += (s1 >= 0.0 && s2 >= 0.0) ? 1 : 0;
    }
    return count;
  }
  // Centred test: the totals over all cached sites give the observed lead delta over the better
  // alternative. A replicate counts when delta exceeds the gap between its top two centred sums.
  // With leads of 5 and 9, delta = 5, and centred values {−2, 1, 3} have a gap of 2, so it counts.
  double S0 = 0.0, S1 = 0.0, S2 = 0.0;
  for (std::size_t i = 0; i < t.ll0.size(); ++i) {
    S0 += t.ll0[i];
    S1 += t.ll0[i] - t.d1[i];
    S2 += t.ll0[i] - t.d2[i];
  }
  const double delta = std::min(S0 - S1, S0 - S2);
  for (std::size_t r = first; r < end; ++r) {
    const std::uint32_t* pos = table.row(r);
    double a = 0.0, b = 0.0, c = 0.0;
    for (std::size_t j = 0; j < D; ++j) {
      const std::uint32_t i = pos[j];
      a += t.ll0[i];
      b += t.ll0[i] - t.d1[i];
      c += t.ll0[i] - t.d2[i];
    }
    double v[3] = {a - S0, b - S1, c - S2};
    std::sort(v, v + 3);
    count += delta > v[2] - v[1] ? 1 : 0;
  }
  return count;
}

void winsorize_tails(std::vector<double>& v, double low, double high) {
  const std::size_t L = v.size();
  // Eight or more values are needed before any clamp is applied.
  if (L <= 7) return;
  const double lo = std::isfinite(low) ? std::clamp(low, 0.0, 0.49) : 0.0;
  const double hi = std::isfinite(high) ? std::clamp(high, 0.51, 1.0) : 1.0;
  if (lo <= 0.0 && hi >= 1.0) return;
  const double e = static_cast<double>(L - 1);
  const std::size_t i_lo = std::min(static_cast<std::size_t>(std::floor(lo * e)), L - 1);
  // With 9 values, low 0.25 and high 0.75, the indices are 2 and 6, so values clamp to the 3rd and
  // 7th smallest.
  const std::size_t i_hi = std::max(std::min(static_cast<std::size_t>(std::ceil(hi * e)), L - 1), i_lo);
  // Selection runs on a copy, so v keeps its site order.
  std::vector<double> copy = v;
  std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(i_lo), copy.end());
  const double q_lo = copy[i_lo];
  std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(i_hi), copy.end());
  const double q_hi = copy[i_hi];
  for (double& x : v) {
    if (x < q_lo) x = q_lo;
    if (x > q_hi) x = q_hi;
  }
}

std::vector<std::pair<std::size_t, double>> shlike_replicate_supports(
    const MlTree& tree, const JcSiteCache& cache, const UpPartials& up, const std::vector<std::size_t>& targets,
    std::uint64_t niter, std::size_t D, std::uint64_t seed, const std::vector<double>* weights, const ShlikeConfig& cfg,
    const Pool& loops, const CallHooks& hooks) {
  const ReplicateCounts counts = replicate_counts(cfg, niter);
  const std::uint64_t pilot = counts.pilot;
  const std::size_t n_max = static_cast<std::size_t>(std::min<std::uint64_t>(counts.n_max, SIZE_MAX));
  // Built once for the whole call; every batch reads the same rows.
  const ReplicateTable table = make_replicate_table(cache.K, n_max, D, seed, weights, niter, hooks);
  hooks.check_interrupt();

  std::vector<std::pair<std::size_t, double>> out;
  // Sized to one batch and reused, so each edge's fields are reset before use.
  std::vector<EdgeRun> runs(std::min(targets.size(), kEdgeBatch));
  std::vector<std::optional<BoundaryError>> errors(runs.size());
  for (std::size_t b = 0; b < targets.size(); b += kEdgeBatch) {
    const std::size_t e = std::min(targets.size(), b + kEdgeBatch), k = e - b;
    loops.parallel_for(0, k, [&](std::size_t lo, std::size_t hi) {
      EdgeScratch sc;
      for (std::size_t i = lo; i < hi; ++i) {
        EdgeRun& r = runs[i];
        r.has_support = false, r.hits = 0, r.done = 0, errors[i].reset();
        // Adaptive edges first count only the pilot; other edges count all n_max, which equals
        // niter.
        r.need = cfg.adaptive ? static_cast<std::size_t>(pilot) : n_max;
        r.total_fixed = !cfg.adaptive;
        try {
          r.has_support = edge_terms(tree, cache, up, targets[b + i], cfg, sc, r.t);
        } catch (const BoundaryError& err) {
          errors[i] = err;
        }
      }
    });
    for (std::size_t i = 0; i < k; ++i)
      if (errors[i]) throw *errors[i];  // the first failure in target order
    // Every edge walks the same replicate ranges, a step at a time, with a check between steps.
    const std::size_t step = std::max<std::size_t>(kCheckCells / std::max<std::size_t>(D, 1) / k, 1);
    for (std::size_t end = 0;;) {
      hooks.check_interrupt();
      bool pending = false;
      for (std::size_t i = 0; i < k; ++i) pending |= runs[i].has_support && runs[i].done < runs[i].need;
      if (!pending) break;
      // end never passes n_max.
      end += std::min(step, n_max - end);
      loops.parallel_for(0, k, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
          if (runs[i].has_support) count_replicates(runs[i], table, end, niter, cfg, pilot, n_max);
      });
    }
    // Edges without terms, such as a root child beside a leaf, are left out of the output.
    for (std::size_t i = 0; i < k; ++i)
      if (runs[i].has_support) out.emplace_back(targets[b + i], support_of(runs[i], niter, cfg.adaptive));
  }
  return out;
}

}  // namespace veskar::tree::ml
