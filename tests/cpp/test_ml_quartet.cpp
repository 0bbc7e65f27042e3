// Quartet likelihoods and the minimum-evolution test around one edge, against direct
// computations written here from the model (matrix form, long double), and the tree moves they
// predict.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ml_trees.hpp"
#include "stats/tree/ml/jc_engine.hpp"
#include "stats/tree/ml/me_quartet.hpp"
#include "stats/tree/ml/nni.hpp"
#include "stats/tree/ml/quartet.hpp"

using namespace veskar::tree;
using namespace veskar::tree::ml;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// exp(-4/3 x) for a branch of rate-scaled length x, clamped as the model says.
long double jc_u(double x) {
  if (!std::isfinite(x)) return std::exp(-4.0L / 3.0L * 1e-8L);
  return std::exp(-4.0L / 3.0L * std::min(std::max(static_cast<long double>(x), 1e-8L), 10.0L));
}

// Site likelihood of pairing tau in the literal form 1/4 sum_k X_k (u Y_k + (1 - u)/4 sum Y).
long double ref_site(const double* v, int tau, double t, double rho) {
  static const int pair[3][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}};
  const int* p = pair[tau];
  const long double u = jc_u(t * rho);
  long double X[4], Y[4], sy = 0;
  for (int k = 0; k < 4; ++k) {
    X[k] = static_cast<long double>(v[4 * p[0] + k]) * v[4 * p[1] + k];
    Y[k] = static_cast<long double>(v[4 * p[2] + k]) * v[4 * p[3] + k];
    sy += Y[k];
  }
  long double L = 0;
  for (int k = 0; k < 4; ++k) L += X[k] * (u * Y[k] + (1 - u) / 4 * sy);
  return L / 4;
}

double ref_loglik(const QuartetVectors& q, int tau, double t, double eps) {
  long double s = 0;
  for (std::size_t i = 0; i < q.n; ++i)
    s += std::log(std::max(ref_site(q.v.data() + 16 * i, tau, t, q.rho[i]), static_cast<long double>(eps)));
  return static_cast<double>(s);
}

// The grid and refinement of the best internal length, over ref_loglik.
double ref_best_length(const QuartetVectors& q, int tau, double t, double eps) {
  auto cl = [](double x) { return std::min(std::max(x, 1e-8), 10.0); };
  const double t0 = std::isfinite(t) ? cl(t) : 0.001;
  const double grid[] = {0.25 * t0, 0.5 * t0,  0.75 * t0, t0,        1.25 * t0, 1.5 * t0, 2 * t0,
                         t0 + 0.01, t0 + 0.05, t0 - 0.01, t0 - 0.05, 1e-6,      1e-4,     0.01};
  double bx = t0, bf = -kInf;
  for (std::size_t i = 0; i < 14; ++i) {
    const double x = cl(grid[i]), f = ref_loglik(q, tau, x, eps);
    if (i == 0 ? !(std::isnan(f) || f == -kInf) : f > bf) bx = x, bf = f;
  }
  const double N = std::max(0.35 * bx, 0.01);
  for (double s : {N, N / 2})
    for (double off : {-s, -s / 2, s / 2, s}) {
      const double x = cl(bx + off), f = ref_loglik(q, tau, x, eps);
      if (f > bf) bx = x, bf = f;
    }
  return bx;
}

// Random normalised quartet vectors with three rate classes (or per-site rates).
QuartetVectors random_quartets(std::size_t n, unsigned seed, bool classes) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  QuartetVectors q;
  q.n = n;
  q.v.resize(16 * n);
  q.rho.resize(n);
  q.class_rho = {0.2, 1.0, 3.7};
  if (classes) q.cls.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (int j = 0; j < 4; ++j) {
      double* v = q.v.data() + 16 * i + 4 * j;
      double mx = 0;
      for (int s = 0; s < 4; ++s) v[s] = u(g) < 0.3 ? u(g) * 1e-3 : u(g), mx = std::max(mx, v[s]);
      for (int s = 0; s < 4; ++s) v[s] /= mx;
    }
    if (classes) q.cls[i] = static_cast<std::uint32_t>(g() % 3), q.rho[i] = q.class_rho[q.cls[i]];
    else q.rho[i] = 0.1 + 3 * u(g);
  }
  return q;
}

}  // namespace

TEST(QuartetKernel, LoglikAndBestLengthMatchTheDirectFormula) {
  for (bool classes : {true, false}) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      QuartetVectors q = random_quartets(40 + 7 * seed, seed, classes);
      for (int tau = 0; tau < 3; ++tau) {
        for (double t : {1e-12, 0.004, 0.08, 0.7, 50.0, std::nan(""), kInf}) {
          const double ref = ref_loglik(q, tau, t, 1e-300);
          EXPECT_NEAR(quartet_loglik(q, tau, t, 1e-300), ref, 1e-9 * std::abs(ref)) << tau << " " << t;
        }
        std::vector<double> terms(q.n);
        quartet_site_logliks(q, tau, 0.05, 1e-300, terms.data());
        for (std::size_t i = 0; i < q.n; ++i)
          EXPECT_NEAR(terms[i], std::log(static_cast<double>(ref_site(q.v.data() + 16 * i, tau, 0.05, q.rho[i]))),
                      1e-12);
        for (double t : {0.002, 0.05, 0.6, std::nan("")}) {
          const double ref = ref_best_length(q, tau, t, 1e-300);
          EXPECT_NEAR(quartet_best_length(q, tau, t, 1e-300), ref, 1e-12 * std::max(1.0, ref)) << tau << " " << t;
        }
      }
    }
  }
  // A site whose two sides share no state has L = 0: it contributes ln eps.
  QuartetVectors z = random_quartets(3, 9, true);
  for (int s = 0; s < 4; ++s) z.v[s] = s == 0, z.v[4 + s] = s == 1;
  const double eps = 1e-30;
  EXPECT_NEAR(quartet_loglik(z, 0, 0.1, eps), ref_loglik(z, 0, 0.1, eps), 1e-9 * std::abs(ref_loglik(z, 0, 0.1, eps)));
  std::vector<double> terms(3);
  quartet_site_logliks(z, 0, 0.1, eps, terms.data());
  EXPECT_EQ(terms[0], std::log(eps));
  // No sites: the sum is 0.
  QuartetVectors none;
  EXPECT_EQ(quartet_loglik(none, 1, 0.1, 1e-300), 0.0);
  EXPECT_EQ(quartet_u(std::nan("")), 0.9999999866666668);
  EXPECT_EQ(quartet_u(0.0), quartet_u(1e-9));
}

TEST(QuartetKernel, ChoiceRules) {
  const NniCandidate c{10, 11, 12, 13, 14, 10, 10};
  struct Case {
    double L0, L1, L2;
    bool move;
    std::size_t child;
    double gain;
  };
  const Case cases[] = {
      {-10, -9, -8, true, 13, 2},       // tau 2 best: exchange c's left child
      {-10, -8, -9, true, 14, 2},       // tau 1 best: exchange c's right child
      {-10, -9, -9, true, 14, 1},       // equal alternatives: the right child
      {-10, -10, -9.5, true, 13, 0.5},  // L0 = L1 < L2
      {-10, -10, -10, false, 0, 0},     // a tie keeps the tree
      {-8, -9, -10, false, 0, 0},       // the tree is best
      {-10, std::nan(""), -9, false, 0, 0}, {-10, -kInf, -9, false, 0, 0},
  };
  for (const auto& cs : cases) {
    const auto r = quartet_choice(cs.L0, cs.L1, cs.L2, c);
    ASSERT_EQ(r.has_value(), cs.move) << cs.L0 << " " << cs.L1 << " " << cs.L2;
    if (!r) continue;
    EXPECT_EQ(r->child, cs.child);
    EXPECT_EQ(r->gain, cs.gain);
  }
}

TEST(QuartetKernel, PairingsPredictTheFullLikelihoodOfEachMove) {
  // The quartet vectors share their normalising constants across the three pairings, so the
  // difference of two pairings' sums is the difference of the whole tree's log-likelihood
  // after the move (with the internal branch at its current length); this pins the subtree
  // vectors, the up pass, the root edge and which child each pairing exchanges.
  const std::vector<double> classes = {0.3, 1.0, 2.5};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const std::size_t n = 6 + seed;
    MlTree t = ml_test::random_tree(n, seed);
    ml_test::Aln a = ml_test::simulate(t, 240, seed, classes, seed % 2 == 0);
    const auto view = a.view();
    std::vector<double> rates(view.cols);
    std::vector<std::size_t> all(view.cols);
    for (std::size_t k = 0; k < view.cols; ++k) rates[k] = classes[(k * 7) % 3], all[k] = k;
    const JcSiteCache cache = build_jc_site_cache(t, view, all, ml_test::global_sites(), &rates);
    const UpPartials up = jc_up_pass(t, cache, ml_test::global_sites());
    const double base = ml_total_loglik(t, view, all, ml_test::global_sites(), &rates);
    QuartetVectors q;
    bool saw_root_edge = false;
    for (const auto& cd : nni_candidates(t.nodes)) {
      saw_root_edge |= cd.root_edge();
      quartet_vectors(t, cache, up, cd, q);
      const double tc = nni_edge_length(t.nodes, cd);
      const double L0 = quartet_loglik(q, 0, tc, 1e-300);
      for (auto [tau, child] : {std::pair<int, std::size_t>{1, cd.c_right}, {2, cd.c_left}}) {
        MlTree moved = t;
        nni_apply(moved.nodes, cd, child);
        const double full = ml_total_loglik(moved, view, all, ml_test::global_sites(), &rates) - base;
        EXPECT_NEAR(quartet_loglik(q, tau, tc, 1e-300) - L0, full, 2e-3) << "seed " << seed << " c " << cd.c;
      }
      // Without length optimisation the test's verdict is that of the three sums.
      const auto r = quartet_nni_test(t, cache, up, cd, false, 1e-300, q);
      const auto want = quartet_choice(L0, quartet_loglik(q, 1, tc, 1e-300), quartet_loglik(q, 2, tc, 1e-300), cd);
      ASSERT_EQ(r.has_value(), want.has_value());
      if (r) {
        EXPECT_EQ(r->child, want->child);
        EXPECT_EQ(r->gain, want->gain);
      }
    }
    const auto& root = t.nodes[t.root];
    EXPECT_EQ(saw_root_edge, t.nodes[*root.left].internal() && t.nodes[*root.right].internal());
  }
}

namespace {

// The minimum-evolution test computed here: profiles by 4x4 transition matrices from the
// cache's and up pass's stored values, mismatches, JC69 distances, the three sums.
std::optional<MeResult> ref_me(const MlTree& t, const JcSiteCache& c, const UpPartials& up, const NniCandidate& cd) {
  if (c.K == 0) return std::nullopt;
  long double sums[6] = {};
  for (std::size_t k = 0; k < c.K; ++k) {
    long double P[4][4];
    auto carry = [&](std::size_t v, long double* out) {
      const long double e = jc_u(c.rates[k] * t.nodes[v].length);
      for (int x = 0; x < 4; ++x) {
        long double m = 0;
        for (int y = 0; y < 4; ++y) m += (x == y ? 0.25L + 0.75L * e : 0.25L - 0.25L * e) * c.at(v, k, y);
        out[x] = m;
      }
    };
    carry(cd.c_left, P[0]);
    carry(cd.c_right, P[1]);
    carry(cd.b, P[2]);
    if (cd.root_edge()) carry(cd.d, P[3]);
    else
      for (int x = 0; x < 4; ++x) P[3][x] = up.at(cd.p, k, x);
    for (auto& p : P) {
      const long double mx = std::max(std::max(p[0], p[1]), std::max(p[2], p[3]));
      for (int x = 0; x < 4; ++x) p[x] = mx > 0 ? p[x] / mx : 1;
    }
    const int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (int j = 0; j < 6; ++j) {
      long double dot = 0;
      for (int x = 0; x < 4; ++x) dot += P[pairs[j][0]][x] * P[pairs[j][1]][x];
      sums[j] += std::min(std::max(1 - dot, 0.0L), 0.749999999999L);
    }
  }
  double d[6];
  for (int j = 0; j < 6; ++j) {
    const long double p = std::min(std::max(sums[j] / c.K, 0.0L), 0.749999999999L);
    const long double x = 1 - 4 * p / 3;
    d[j] = p <= 0 ? 0.0 : x <= 1e-15L ? 3.0 : static_cast<double>(-0.75L * std::log(x));
  }
  return me_choice(d[0] + d[5], d[2] + d[3], d[1] + d[4], cd);
}

}  // namespace

TEST(MeQuartet, TestMatchesTheDirectComputation) {
  const std::vector<double> classes = {0.5, 1.0, 1.8};
  std::size_t moves = 0;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    MlTree t = ml_test::random_tree(7 + seed % 5, seed);
    // Scramble the lengths so that some edges are clearly wrong for the data.
    ml_test::Aln a = ml_test::simulate(ml_test::random_tree(7 + seed % 5, seed + 100), 300, seed, classes, true);
    const auto view = a.view();
    std::vector<double> rates(view.cols);
    std::vector<std::size_t> sites;
    for (std::size_t k = 0; k < view.cols; k += 2) sites.push_back(k);
    for (std::size_t k = 0; k < view.cols; ++k) rates[k] = classes[k % 3];
    const JcSiteCache cache = build_jc_site_cache(t, view, sites, ml_test::global_sites(), &rates);
    const UpPartials up = jc_up_pass(t, cache, ml_test::global_sites());
    const auto cands = nni_candidates(t.nodes);
    const auto batch = me_quartet_batch(t, cache, up, cands, 0.01);
    ASSERT_EQ(batch.size(), cands.size());
    for (std::size_t i = 0; i < cands.size(); ++i) {
      const auto want = ref_me(t, cache, up, cands[i]);
      const auto got = me_quartet_test(t, cache, up, cands[i]);
      ASSERT_EQ(got.has_value(), want.has_value()) << "seed " << seed << " c " << cands[i].c;
      EXPECT_EQ(batch[i].cand.c, cands[i].c);
      EXPECT_EQ(batch[i].accept, got && got->gain >= 0.01);
      if (!got) continue;
      ++moves;
      EXPECT_EQ(got->s, want->s);
      EXPECT_NEAR(got->gain, want->gain, 1e-9);
      EXPECT_NEAR(got->gap, want->gap, 1e-9);
      EXPECT_GT(got->gain, 0.0);
      EXPECT_GE(got->gap, 0.0);
    }
  }
  EXPECT_GT(moves, 0u);  // the comparison covered chosen moves, not only refusals
  // No cached sites: nothing.
  MlTree t = ml_test::five_leaf_tree();
  ml_test::Aln a{{"AC", "AG", "CC", "GT", "AA"}};
  const auto view = a.view();
  const JcSiteCache empty = build_jc_site_cache(t, view, {}, ml_test::global_sites());
  EXPECT_FALSE(me_quartet_test(t, empty, jc_up_pass(t, empty, ml_test::global_sites()), nni_candidates(t.nodes)[1]));
}

TEST(MeQuartet, ChoiceRules) {
  const NniCandidate c{10, 11, 12, 13, 14, 10, 10};
  struct Case {
    double cur, sa, sb;
    bool move;
    std::size_t s;
    double gain, gap;
  };
  const Case cases[] = {
      {1.0, 1.0, 2.0, false, 0, 0, 0},    // an alternative that ties the current sum: nothing
      {1.0, 2.0, 3.0, false, 0, 0, 0},    // the current pairing is best
      {0.0, 0.0, 0.0, false, 0, 0, 0},    // equal profiles everywhere
      {3.0, 2.0, 2.0, true, 14, 1, 0},    // equal alternatives below current: c's right child
      {3.0, 1.0, 2.0, true, 13, 2, 1},    // swapA best
      {3.0, 2.5, 1.0, true, 14, 2, 1.5},  // swapB best
      {3.0, 2.0, 4.0, true, 13, 1, 1},    // only swapA below current
  };
  for (const auto& cs : cases) {
    const auto r = me_choice(cs.cur, cs.sa, cs.sb, c);
    ASSERT_EQ(r.has_value(), cs.move) << cs.cur << " " << cs.sa << " " << cs.sb;
    if (!r) continue;
    EXPECT_EQ(r->s, cs.s);
    EXPECT_EQ(r->gain, cs.gain);
    EXPECT_EQ(r->gap, cs.gap);
  }
}

TEST(MeQuartet, SprChainSteps) {
  MlTree t = ml_test::random_tree(14, 3);
  ml_test::Aln a = ml_test::simulate(ml_test::random_tree(14, 77), 400, 5);
  const auto view = a.view();
  std::vector<std::size_t> all(view.cols);
  for (std::size_t k = 0; k < view.cols; ++k) all[k] = k;
  std::size_t longer = 0;
  for (const auto& cd : nni_candidates(t.nodes)) {
    // One step: exactly the candidate's own move.
    MlTree one = t, want = t;
    EXPECT_EQ(me_spr_chain(one, view, all, nullptr, cd, cd.c_left, 0.0, 1, ml_test::global_sites()), 1u);
    nni_apply(want.nodes, cd, cd.c_left);
    for (std::size_t v = 0; v < t.nodes.size(); ++v) EXPECT_EQ(one.nodes[v].parent, want.nodes[v].parent);
    // Longer chains stay valid trees, move s up one edge a step and never cross the root.
    MlTree many = t;
    const std::size_t steps =
        me_spr_chain(many, view, all, nullptr, cd, cd.c_right, -1e300, 6, ml_test::global_sites());
    EXPECT_GE(steps, 1u);
    EXPECT_LE(steps, 6u);
    EXPECT_EQ(ml_postorder(many).size(), many.nodes.size());
    EXPECT_EQ(many.nodes[t.root].parent, std::nullopt);
    longer += steps > 1;
    if (cd.root_edge() || !t.nodes[cd.p].parent || !t.nodes[*t.nodes[cd.p].parent].parent) {
      EXPECT_EQ(steps, 1u);  // the next edge would be under the root
    }
  }
  EXPECT_GT(longer, 0u);
  // A first move that cannot be made: 0 and the tree as it was.
  const auto cd = nni_candidates(t.nodes).front();
  MlTree same = t;
  EXPECT_EQ(me_spr_chain(same, view, all, nullptr, cd, cd.b, 0.0, 3, ml_test::global_sites()), 0u);
  for (std::size_t v = 0; v < t.nodes.size(); ++v) EXPECT_EQ(same.nodes[v].left, t.nodes[v].left);
}
