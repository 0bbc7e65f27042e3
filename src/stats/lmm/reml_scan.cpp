#include "stats/lmm/reml_scan.hpp"

#include <cmath>
#include <vector>

#include "math/brent.hpp"

namespace veskar::lmm {

RemlNullFit reml_null_search(const RotatedModel& model, const RemlSearch& search) {
  LikelihoodWork wk;
  const MarkerColumn none{};
  const auto best = math::brent_minimize([&](double x) { return -reml_loglike_rotated(model, none, x, wk); },
                                         search.low, search.high, search.tol, search.max_iter);
  const double ml = ml_loglike_rotated(model, none, best.x, wk);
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
    const double ml1 = ml_loglike_rotated(model, col, best.x, wk);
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
