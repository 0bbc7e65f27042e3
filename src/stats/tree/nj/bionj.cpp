/*
 * Builds a BIONJ tree from an alignment. Pairwise JC69 distances and a variance for each pair,
 * under the chosen model, fill two matrices. The shared NJ joiner then runs in exact style, with
 * the Bionj hooks supplying each new node's distances and variances. In auto mode the dist and jc
 * models both run on the same data, and the tree with the smaller summed branch length is
 * returned. Optional profile lines report each tree's length on standard error.
 */
#include "stats/tree/nj/bionj.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "stats/tree/nj/distance.hpp"
#include "stats/tree/nj/nj.hpp"

namespace veskar::tree::nj {

namespace {

// Lower bound for every variance, including the one in the mixing weight's denominator, so no
// variance reaches zero.
constexpr double kVarFloor = 1e-12;

// Any mode not listed, Environment included, is named dist; profile lines only receive modes that
// are already resolved.
const char* mode_name(BionjVarMode m) {
  switch (m) {
    case BionjVarMode::Binom: return "binom";
    case BionjVarMode::Jc: return "jc";
    case BionjVarMode::Auto: return "auto";
    default: return "dist";
  }
}

// The variance of a pair with mismatch fraction p over c comparable sites and distance d.
double pair_variance(BionjVarMode mode, double p, std::uint64_t c, double d) {
  // The mismatch fraction is clamped to [0, 1] before either formula uses it.
  const double e = std::min(std::max(p, 0.0), 1.0);
  if (mode == BionjVarMode::Dist) return std::max(d, kVarFloor);
  // c is at least 1 here, because pair_distance rejects pairs with no comparable sites; e.g. e =
  // 0.1 over c = 100 gives 0.1 * 0.9 / 100 = 0.0009.
  const double binom = std::max(e * (1.0 - e) / static_cast<double>(c), kVarFloor);
  if (mode == BionjVarMode::Binom) return binom;
  // f = 1 - 4e/3 with e capped just below 0.75 so f stays positive; e.g. e = 0.3, c = 100 gives f
  // = 0.6 and variance 0.0021 / 0.36 ≈ 0.00583.
  const double f = std::max(((std::min(e, 0.749999999999) * -4.0) / 3.0) + 1.0, kVarFloor);
  return std::max(binom / (f * f), kVarFloor);
}

// Distances (JC69) and variances of every pair, in the upper triangles of D and V.
void fill_distance_variance(const AlignmentView& aln, std::size_t n, std::uint64_t min_overlap, const Pool& pool,
                            BionjVarMode mode, NjMatrix& D, NjMatrix& V, const CallHooks& hooks) {
  const SampleBaseBits bits(aln, n, pool);
  for_each_pair_tiled(n, pool, hooks, [&](std::size_t a, std::size_t j0, std::size_t j1) {
    double* drow = D.row(a);
    double* vrow = V.row(a);
    for (std::size_t j = j0; j < j1; ++j) {
      const auto pd = pair_distance(bits, a, j, min_overlap);
      // Pairs with no comparable sites, or fewer than min_overlap, get distance 1 and variance 1
      // instead of a computed value.
      if (!pd) {
        drow[j] = vrow[j] = 1.0;
        continue;
      }
      drow[j] = jc69_distance(pd->p);
      vrow[j] = pair_variance(mode, pd->p, pd->comparable, drow[j]);
    }
  });
}

// The BIONJ reduction: the mixing weight from the variances, then the new node's distances
// and variances with their fallbacks to the plain NJ values.
class Bionj final : public NjHooks {
 public:
  // With four or more active nodes, lambda = 0.5 + sum over the other active slots of (V_jk -
  // V_ik) / (2(m-2) V_ij), clamped to [0, 1]; below four nodes it stays 0.5. For example, m = 4,
  // V_ij = 0.01 and a sum of 0.01 give 0.5 + 0.01/0.04 = 0.75.
  bool new_rows(const NjJoiner& J, std::size_t i, std::size_t j, double d, double left, double right, double* dnew,
                double* vnew) override {
    const std::size_t S = J.slots(), m = J.active_count();
    const double vij = J.companion_at(i, j);
    double lambda = 0.5;
    if (m >= 4) {
      double s = 0.0;
      for (std::size_t k = 0; k < S; ++k)
        if (J.node(k) != kNoNode && k != i && k != j) s += J.companion_at(j, k) - J.companion_at(i, k);
      const double w = static_cast<double>((m - 2) + (m - 2)) * std::max(vij, kVarFloor);
      // A near-zero or non-finite weight falls back to the even mix 0.5.
      lambda = w > 1e-18 ? s / w + 0.5 : 0.5;
      if (!std::isfinite(lambda)) lambda = 0.5;
      lambda = std::clamp(lambda, 0.0, 1.0);
    }
    for (std::size_t k = 0; k < S; ++k) {
      if (J.node(k) == kNoNode || k == i || k == j) continue;
      const double dik = J.at(i, k), djk = J.at(j, k);
      // The new node's distance mixes both members' distances less their branch lengths; a
      // negative or non-finite mix falls back to the plain NJ value (d_ik + d_jk - d_ij) / 2.
      double x = lambda * (dik - left) + (1.0 - lambda) * (djk - right);
      if (!std::isfinite(x) || x < 0.0) x = ((dik + djk) - d) * 0.5;
      dnew[k] = clamp_length(x);
      const double vik = J.companion_at(i, k), vjk = J.companion_at(j, k);
      // The BIONJ variance reduction; if it comes out negative or non-finite, the mean of the two
      // variances is used, and the result is floored at kVarFloor.
      double y = (lambda * vik + (1.0 - lambda) * vjk) - (lambda * (1.0 - lambda)) * vij;
      if (!std::isfinite(y) || y < 0.0) y = (vik + vjk) * 0.5;
      vnew[k] = std::isfinite(y) ? std::max(y, kVarFloor) : kVarFloor;
    }
    return true;
  }
  const char* no_pair_message() const override { return "failed to build BIONJ tree: no valid pair found"; }
};

struct BionjTree {
  std::string text;
  double length = 0.0;
};

BionjTree bionj_run(const AlignmentView& aln, const std::vector<std::string>& names, std::uint64_t min_overlap,
                    const Pool& pool, BionjVarMode mode, const CallHooks& call) {
  const std::size_t n = names.size();
  NjMatrix D(n), V(n);
  fill_distance_variance(aln, n, min_overlap, pool, mode, D, V, call);
  std::vector<NjNode> nodes = nj_leaves_from_names(names);
  Bionj hooks;
  // V is handed to the joiner as the companion matrix that new_rows reads through companion_at;
  // the joins rewrite nodes in place.
  NjJoiner(D, nodes, pool, NjStyle::Exact, &hooks, &V, &call).run();
  BionjTree t;
  // Tree length sums each internal node's two child branches, counting negative lengths as zero.
  for (const NjNode& v : nodes)
    if (!v.leaf) t.length += std::max(v.left_len, 0.0) + std::max(v.right_len, 0.0);
  // The Newick text is written from the last node in the list.
  t.text = nj_newick(nodes, nodes.size() - 1);
  t.text.push_back(';');
  return t;
}

void profile_line(const char* what, BionjVarMode mode, double length) {
  std::string line = std::string("bionj ") + what + ": var_mode=" + mode_name(mode) + ", tree_len=";
  append_fixed(line, length, 6);
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// The trimmed word is compared without regard to ASCII case: first against the dist spellings,
// then the binom spellings, then jc/jc69, then auto.
BionjVarMode read_bionj_var_mode(const EnvSnapshot& env) {
  const auto w = env.word("VESKAR_BIONJ_VAR_MODE");
  if (!w) return BionjVarMode::Dist;
  const std::string_view v = w->trimmed;
  // A variable that is set but blank selects jc, unlike an unset one, which selects dist.
  if (v.empty()) return BionjVarMode::Jc;
  for (std::string_view d : {"d", "dist", "vard", "var-d"})
    if (ascii_iequal(v, d)) return BionjVarMode::Dist;
  for (std::string_view b : {"p", "binom", "mismatch"})
    if (ascii_iequal(v, b)) return BionjVarMode::Binom;
  if (ascii_iequal(v, "jc") || ascii_iequal(v, "jc69")) return BionjVarMode::Jc;
  if (ascii_iequal(v, "auto")) return BionjVarMode::Auto;
  value_error("invalid VESKAR_BIONJ_VAR_MODE='" + w->raw + "' (expected one of: jc, dist, binom, auto)");
}

std::string bionj_newick(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap,
                         const Pool& pool, BionjVarMode mode, const EnvSnapshot& env, const CallHooks& hooks) {
  if (names.size() < 2) value_error("need at least 2 samples to build a tree");
  // Environment is resolved before the auto check, so an environment value of auto still runs both
  // candidates.
  if (mode == BionjVarMode::Environment) mode = read_bionj_var_mode(env);
  const bool profile = env.boolean("VESKAR_BIONJ_PROFILE", false);
  if (mode != BionjVarMode::Auto) {
    BionjTree t = bionj_run(aln, names, min_overlap, pool, mode, hooks);
    if (profile) profile_line("run", mode, t.length);
    return std::move(t.text);
  }
  // Auto builds the whole tree twice, distances included, once per variance model.
  BionjTree dist = bionj_run(aln, names, min_overlap, pool, BionjVarMode::Dist, hooks);
  if (profile) profile_line("auto candidate", BionjVarMode::Dist, dist.length);
  BionjTree jc = bionj_run(aln, names, min_overlap, pool, BionjVarMode::Jc, hooks);
  if (profile) profile_line("auto candidate", BionjVarMode::Jc, jc.length);
  // The tree with the shorter total length wins; on equal length the dist tree is kept.
  const bool keep_dist = dist.length <= jc.length;
  const BionjTree& kept = keep_dist ? dist : jc;
  if (profile) profile_line("auto selected", keep_dist ? BionjVarMode::Dist : BionjVarMode::Jc, kept.length);
  return kept.text;
}

}  // namespace veskar::tree::nj
