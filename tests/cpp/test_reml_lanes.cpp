// The per-marker REML scan run several markers side by side: every build of the lane passes
// gives the bits of plain one-lane loops, the scan agrees with one Brent search per marker,
// and a marker's row depends neither on the markers beside it nor on the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "common/call_context.hpp"
#include "math/brent.hpp"
#include "math/vlog.hpp"
#include "stats/lmm/reml_lanes.hpp"
#include "stats/lmm/reml_scan.hpp"

using namespace veskar;
using namespace veskar::lmm;

namespace {

constexpr std::size_t L = reml_lanes::kLanes;

std::vector<std::pair<const char*, reml_lanes::Kernels>> runnable() {
  std::vector<std::pair<const char*, reml_lanes::Kernels>> v{{"generic", reml_lanes::generic_kernels()}};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) v.emplace_back("avx2", reml_lanes::avx2_kernels());
  if (__builtin_cpu_supports("avx512f")) v.emplace_back("avx512", reml_lanes::avx512_kernels());
  return v;
}

// A rotated cohort: eigenvalues spread over several decades, covariates, phenotype and markers
// (0/1/2 counts, as floats, some tied to the phenotype).
struct Cohort {
  std::size_t n, q0;
  std::vector<double> s, x, y;
  std::vector<float> g;  // m x n
  RotatedModel model() const { return {s.data(), x.data(), y.data(), n, q0}; }
};

Cohort make_cohort(std::size_t n, std::size_t q0, std::size_t m, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> norm;
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  Cohort c{
      n, q0, std::vector<double>(n), std::vector<double>(n * q0), std::vector<double>(n), std::vector<float>(m * n)};
  for (std::size_t i = 0; i < n; ++i) c.s[i] = std::pow(10.0, -3.0 + 5.0 * unif(rng));
  c.s[0] = 0.0;
  for (auto& v : c.x) v = norm(rng);
  for (std::size_t j = 0; j < m; ++j) {
    const double p = 0.05 + 0.45 * unif(rng);
    for (std::size_t i = 0; i < n; ++i)
      c.g[j * n + i] = static_cast<float>((unif(rng) < p) + (unif(rng) < p)) - static_cast<float>(2 * p);
  }
  for (std::size_t i = 0; i < n; ++i) {
    double v = norm(rng) * std::sqrt(0.5 + c.s[i]);
    for (std::size_t k = 0; k < q0; ++k) v += 0.3 * c.x[i * q0 + k];
    for (std::size_t j = 0; j < std::min<std::size_t>(m, 5); ++j) v += 0.4 * c.g[j * n + i];
    c.y[i] = v;
  }
  return c;
}

// The scan's rows for the cohort's markers on the given pool.
std::vector<double> scan(const Cohort& c, const RemlSearch& search, std::optional<double> nullml, const Pool& pool,
                         const std::vector<float>& g) {
  const std::size_t m = g.size() / c.n, cols = nullml ? 4 : 3;
  std::vector<double> out(m * cols, -7.0);
  const MarkerSource src{StridedView<float>::dense(g.data(), m, c.n), nullptr};
  reml_chunk_scan(c.model(), search, nullml, src, pool, 1, out.data());
  return out;
}

}  // namespace

TEST(RemlLanes, EveryBuildGivesThePlainLoopsBits) {
  for (const std::size_t q0 : {0u, 1u, 2u, 5u}) {
    const std::size_t n = 53;
    const Cohort c = make_cohort(n, q0, L, 11 + static_cast<unsigned>(q0));
    const RotatedModel m = c.model();
    const std::size_t p = q0 + 1;
    std::vector<double> g(n * L), lbd(L), beta(p * L);
    for (std::size_t t = 0; t < L; ++t) {
      for (std::size_t i = 0; i < n; ++i) g[i * L + t] = c.g[t * n + i];
      lbd[t] = std::pow(10.0, -4.0 + static_cast<double>(t));
      for (std::size_t l = 0; l < p; ++l)
        beta[l * L + t] = 0.1 * static_cast<double>(l + 1) - 0.05 * static_cast<double>(t);
    }
    lbd[3] = -10.0;                                    // some lbd + s[i] below zero: the lane is flagged
    lbd[6] = std::numeric_limits<double>::infinity();  // and one not finite
    // The plain loops, lane by lane, in the one-marker evaluation's order.
    std::vector<double> w_ref(n * L), a_ref(p * p * L, 0.0), c_ref(p * L, 0.0), ld_ref(L, 0.0), r_ref(L, 0.0);
    std::vector<unsigned char> bad_ref(L, 0);
    for (std::size_t t = 0; t < L; ++t) {
      auto col = [&](std::size_t i, std::size_t l) { return l < q0 ? c.x[i * q0 + l] : g[i * L + t]; };
      for (std::size_t i = 0; i < n; ++i) {
        const double d = lbd[t] + c.s[i];
        if (!math::log_is_regular(d)) bad_ref[t] = 1;
        const double wi = 1.0 / d;
        w_ref[i * L + t] = wi;
        ld_ref[t] += math::log_regular(d);
        for (std::size_t l = 0; l < p; ++l) {
          const double wx = wi * col(i, l);
          c_ref[l * L + t] += c.y[i] * wx;
          for (std::size_t k = 0; k <= l; ++k) a_ref[(l * p + k) * L + t] += wx * col(i, k);
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        double xb = 0.0;
        for (std::size_t l = 0; l < p; ++l) xb += col(i, l) * beta[l * L + t];
        const double res = c.y[i] - xb;
        r_ref[t] += w_ref[i * L + t] * (res * res);
      }
    }
    for (const auto& [name, k] : runnable()) {
      SCOPED_TRACE(testing::Message() << name << " q0=" << q0);
      std::vector<double> w(n * L), a(p * p * L, -1.0), cc(p * L), ld(L), r(L);
      std::vector<unsigned char> bad(L, 9);
      k.fit_sums(m, lbd.data(), g.data(), w.data(), a.data(), cc.data(), ld.data(), bad.data());
      k.residual(m, g.data(), w.data(), beta.data(), r.data());
      EXPECT_EQ(bad, bad_ref);
      for (std::size_t t = 0; t < L; ++t) {
        if (bad_ref[t]) continue;  // a flagged lane's sums are never read
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(w[i * L + t], w_ref[i * L + t]) << t << " " << i;
        for (std::size_t l = 0; l < p; ++l) {
          EXPECT_EQ(cc[l * L + t], c_ref[l * L + t]) << t << " " << l;
          for (std::size_t kk = 0; kk <= l; ++kk)
            EXPECT_EQ(a[(l * p + kk) * L + t], a_ref[(l * p + kk) * L + t]) << t << " " << l << " " << kk;
        }
        EXPECT_EQ(ld[t], ld_ref[t]) << t;
        EXPECT_EQ(r[t], r_ref[t]) << t;
      }
    }
  }
}

TEST(RemlLanes, ScanAgreesWithOneSearchPerMarker) {
  // q0 = 7 is wider than the lane passes take: one marker at a time, the same bits as the
  // searches written out here.
  // The second search reaches lbd = 10^x beyond the largest double: those evaluations go one
  // marker at a time (and fail as they do there).
  for (const auto& search : {RemlSearch{-5.0, 5.0, 50, 1e-6}, RemlSearch{300.0, 330.0, 50, 1e-6}})
    for (const std::size_t q0 : {0u, 2u, 7u}) {
      SCOPED_TRACE(testing::Message() << q0 << " " << search.low);
      const std::size_t n = 61, m = 29;  // several lane refills, a ragged last round
      const Cohort c = make_cohort(n, q0, m, 3 + static_cast<unsigned>(q0));
      const RotatedModel model = c.model();
      const double nullml = -90.0;
      const auto out = scan(c, search, nullml, Pool(PoolPolicy::serial()), c.g);
      LikelihoodWork wk;
      std::vector<double> col(n);
      for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = 0; i < n; ++i) col[i] = c.g[j * n + i];
        const MarkerColumn mc{col.data(), n};
        const auto best = math::brent_minimize([&](double x) { return -reml_loglike_rotated(model, mc, x, wk); },
                                               search.low, search.high, search.tol, search.max_iter);
        const WaldResult wald = wald_at_lambda(model, col.data(), best.x, wk);
        const double ml1 = ml_loglike_rotated(model, mc, best.x, wk);
        const double want[4] = {wald.beta, wald.se, wald_p_value(wald.beta, wald.se),
                                lrt_p_value(2.0 * (ml1 - nullml))};
        for (std::size_t k = 0; k < 4; ++k) {
          ASSERT_TRUE(std::isfinite(want[k])) << j << " " << k;
          if (q0 == 7) EXPECT_EQ(out[j * 4 + k], want[k]) << j << " " << k;
          // The lanes sum ln(lbd + s[i]) with their own logarithm: a search may end a rounding
          // away, inside its tolerance.
          else EXPECT_NEAR(out[j * 4 + k], want[k], 1e-6 * std::fabs(want[k])) << j << " " << k;
        }
      }
    }
}

TEST(RemlLanes, RowsIgnoreNeighboursAndThreads) {
  const std::size_t n = 47, m = 150, q0 = 1;  // more markers than one run takes
  const Cohort c = make_cohort(n, q0, m, 29);
  const RemlSearch search{-4.0, 4.0, 50, 1e-6};
  const auto ref = scan(c, search, std::nullopt, Pool(PoolPolicy::serial()), c.g);
  for (const std::size_t threads : {2u, 3u, 5u}) {
    EXPECT_EQ(scan(c, search, std::nullopt, Pool(PoolPolicy::per_call(threads)), c.g), ref) << threads;
  }
  // The markers reversed: each meets other neighbours and other lanes.
  std::vector<float> rev(c.g.size());
  for (std::size_t j = 0; j < m; ++j) std::copy_n(c.g.begin() + (m - 1 - j) * n, n, rev.begin() + j * n);
  const auto out = scan(c, search, std::nullopt, Pool(PoolPolicy::serial()), rev);
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(out[j * 3 + k], ref[(m - 1 - j) * 3 + k]) << j << " " << k;
}
