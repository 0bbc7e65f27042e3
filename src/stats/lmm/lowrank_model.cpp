/*
 * Builds the null-model state that the low-rank fits share. parse_genetic_model maps a word to a
 * model, or throws with the list of choices. complement_cross_products sums X2'X2 and X2'y2 over
 * the sample rows. make_lowrank_null_model stores the borrowed views and fills those owned
 * cross-products once, so every later evaluation reuses them.
 */
#include "stats/lmm/lowrank_model.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace veskar::lmm {

GeneticModel parse_genetic_model(std::string_view text) {
  if (const std::optional<GeneticModel> model = genetic_model_from_word(text)) return *model;
  runtime_error(std::string(kGeneticModelChoices));
}

void complement_cross_products(RowMajorView<double> u2tx, const double* u2ty, double* x2x2, double* x2y2) {
  const std::size_t n = u2tx.rows, p = u2tx.cols;
  for (std::size_t i = 0; i < p * p; ++i) x2x2[i] = 0.0;
  for (std::size_t j = 0; j < p; ++j) x2y2[j] = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const double* xt = u2tx.row(t);
    const double yt = u2ty[t];
    for (std::size_t j = 0; j < p; ++j) {
      x2y2[j] += yt * xt[j];
      // Only the lower triangle (l <= j) is summed here, and the loop below mirrors it. For
      // example, p = 2 sums entries (0,0), (1,0) and (1,1), then copies (1,0) to (0,1).
      for (std::size_t l = 0; l <= j; ++l) x2x2[j * p + l] += xt[j] * xt[l];
    }
  }
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t l = 0; l < j; ++l) x2x2[l * p + j] = x2x2[j * p + l];
}

LowRankNullModel make_lowrank_null_model(const double* s, RowMajorView<double> u1tx, RowMajorView<double> u2tx,
                                         const double* u1ty, const double* u2ty) {
  const std::size_t p = u1tx.cols;
  LowRankNullModel m;
  m.s = s;
  m.u1tx = u1tx;
  m.u2tx = u2tx;
  m.u1ty = u1ty;
  m.u2ty = u2ty;
  m.k = u1tx.rows;
  m.n = u2tx.rows;
  m.p = p;
  m.x2x2.assign(p * p, 0.0);
  m.x2y2.assign(p, 0.0);
  complement_cross_products(u2tx, u2ty, m.x2x2.data(), m.x2y2.data());
  return m;
}

bool usable_null_loglike(double ll) { return std::isfinite(ll) && ll != -1e8 && ll != -1e100; }

}  // namespace veskar::lmm
