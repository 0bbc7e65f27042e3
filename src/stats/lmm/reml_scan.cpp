#include "stats/lmm/reml_scan.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "math/brent.hpp"

namespace veskar::lmm {

double ml_maximum_from(const RotatedModel& model, MarkerColumn marker, const RemlSearch& search, double x0,
                       LikelihoodWork& wk) {
  const double lo = std::min(search.low, search.high), hi = std::max(search.low, search.high);
  const double rel = std::isfinite(search.tol) ? std::max(std::fabs(search.tol), 1e-12) : 1e-12;
  double x = std::isnan(x0) ? (lo + hi) / 2.0 : std::clamp(x0, lo, hi);
  // The maximum lies in [a, b]; an end is a point whose slope was seen (not just a bound of
  // the interval) once the slope there points inwards.
  double a = lo, b = hi;
  bool a_seen = false, b_seen = false, settled = false;
  MlSlope sl{};
  for (std::uint64_t it = 0; it < search.max_iter && !settled; ++it) {
    if (!ml_loglike_slope(model, marker, x, wk, sl)) break;
    if (sl.d1 > 0.0) a = x, a_seen = true;
    else b = x, b_seen = true;
    if (a >= b) {  // on a bound with the slope outwards, or a zero slope
      settled = true;
      break;
    }
    // Newton's step where the likelihood is concave, else halfway to the far end.
    double next = sl.d2 < 0.0 ? x - sl.d1 / sl.d2 : (sl.d1 > 0.0 ? (x + b) / 2.0 : (x + a) / 2.0);
    if (!(next > a && next < b)) {
      // Beyond an end: onto a bound of the interval not yet looked at, else halfway between.
      if (next >= b && !b_seen) next = b;
      else if (next <= a && !a_seen) next = a;
      else next = (a + b) / 2.0;
    }
    settled = std::fabs(next - x) <= rel * (std::fabs(x) + 1.0);
    x = next;
  }
  double best;
  if (settled) {
    best = ml_loglike_rotated(model, marker, x, wk);
  } else {
    // The slopes failed somewhere, or did not settle: Brent's method inside what they bracket.
    const auto f = [&](double t) { return -ml_loglike_rotated(model, marker, t, wk); };
    best = -math::brent_minimize_from(f, a, b, x, f(x), rel, rel, search.max_iter).fx;
  }
  // The ends of the interval too: with a zero eigenvalue whose direction the covariates fit
  // (a centred kinship and an intercept), the likelihood grows without bound as lbd goes to 0,
  // a second maximum on the low end that a search from the REML point does not see.
  for (const double end : {lo, hi})
    if (end != x) best = std::max(best, ml_loglike_rotated(model, marker, end, wk));
  return best;
}

RemlNullFit reml_null_search(const RotatedModel& model, const RemlSearch& search) {
  LikelihoodWork wk;
  const MarkerColumn none{};
  const auto best = math::brent_minimize([&](double x) { return -reml_loglike_rotated(model, none, x, wk); },
                                         search.low, search.high, search.tol, search.max_iter);
  const double ml =
      search.ml_max ? ml_maximum_from(model, none, search, best.x, wk) : ml_loglike_rotated(model, none, best.x, wk);
  return {::exp10(best.x), ml, -best.fx};
}

namespace {

void reml_marker_row(const RotatedModel& model, const RemlSearch& search, std::optional<double> nullml, const double* g,
                     LikelihoodWork& wk, double* row) {
  const MarkerColumn col{g, model.n};
  const auto best = math::brent_minimize([&](double x) { return -reml_loglike_rotated(model, col, x, wk); }, search.low,
                                         search.high, search.tol, search.max_iter);
  const WaldResult wald = wald_at_lambda(model, g, best.x, wk);
  row[0] = wald.beta;
  row[1] = wald.se;
  row[2] = wald_p_value(wald.beta, wald.se);
  if (nullml) {
    const double ml1 =
        search.ml_max ? ml_maximum_from(model, col, search, best.x, wk) : ml_loglike_rotated(model, col, best.x, wk);
    row[3] = std::isfinite(ml1) ? lrt_p_value(2.0 * (ml1 - *nullml)) : 1.0;
  }
}

}  // namespace

void reml_chunk_scan(const RotatedModel& model, const RemlSearch& search, std::optional<double> nullml,
                     const MarkerSource& markers, const Pool& pool, std::size_t rotate_block_rows, double* out,
                     const CallHooks& hooks) {
  const std::size_t cols = nullml ? 4 : 3;
  const std::size_t n = model.n;
  for_each_marker_range(markers, pool, rotate_block_rows, hooks,
                        [&](std::size_t b, std::size_t e, const float* first, std::ptrdiff_t rs, std::ptrdiff_t cs) {
                          std::vector<double> g(n);
                          LikelihoodWork wk;
                          for (std::size_t i = b; i < e; ++i) {
                            const float* src = first + static_cast<std::ptrdiff_t>(i - b) * rs;
                            if (cs == 1) {
                              for (std::size_t j = 0; j < n; ++j) g[j] = src[j];
                            } else {
                              for (std::size_t j = 0; j < n; ++j) g[j] = src[static_cast<std::ptrdiff_t>(j) * cs];
                            }
                            reml_marker_row(model, search, nullml, g.data(), wk, out + i * cols);
                          }
                        });
}

}  // namespace veskar::lmm
