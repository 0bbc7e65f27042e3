#include "stats/lmm/wald_scan.hpp"

#include <cmath>
#include <limits>

#include "common/error.hpp"
#include "math/linalg/cholesky.hpp"
#include "math/linalg/dot.hpp"

namespace veskar::lmm {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

bool usable_log10_lambda(double log10_lbd) { return usable_lambda(::exp10(log10_lbd)); }

FixedLambdaNull fixed_lambda_null(const RotatedModel& m, double log10_lbd) {
  const std::size_t n = m.n, q0 = m.q0;
  const double lbd = ::exp10(log10_lbd);
  FixedLambdaNull f;
  // Full-precision weights: the caller's null likelihood uses them, and rounded ones would
  // shift the marker model's residual sum against it.
  f.w.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double d = lbd + m.s[i];
    if (d <= 0.0) runtime_error("non-positive s[i]+lbd");
    f.w[i] = 1.0 / d;
    f.logdet += std::log(d);
  }
  f.constant = ml_constant(n);

  f.l0.assign(q0 * q0, 0.0);
  std::vector<double> c0(q0, 0.0);
  double* a = f.l0.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double* xi = m.xcov + i * q0;
    const double wi = f.w[i];
    const double yi = m.y_rot[i];
    for (std::size_t j = 0; j < q0; ++j) {
      const double xw = wi * xi[j];
      c0[j] += yi * xw;
      for (std::size_t k = 0; k <= j; ++k) a[j * q0 + k] += xw * xi[k];
    }
  }
  for (std::size_t j = 0; j < q0; ++j) a[j * q0 + j] += 1e-6;
  for (std::size_t j = 0; j < q0; ++j)
    for (std::size_t k = 0; k < j; ++k) a[k * q0 + j] = a[j * q0 + k];
  if (!linalg::cholesky_in_place(a, q0)) runtime_error("X'WX not SPD");
  f.beta0.assign(q0, 0.0);
  linalg::cholesky_solve_into(a, q0, c0.data(), f.beta0.data());

  // The explicit residual, summed as the null likelihood sums it. The identity
  // y'Wy - c0'beta0 would carry the ridge's 1e-6*|beta0|^2, which a phenotype's mean or a
  // covariate's scale makes as large as the residual itself.
  f.e0.resize(n);
  std::vector<double> h(q0, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* xi = m.xcov + i * q0;
    double xb = 0.0;
    for (std::size_t j = 0; j < q0; ++j) xb += xi[j] * f.beta0[j];
    const double e = m.y_rot[i] - xb;
    f.e0[i] = e;
    f.r0 += f.w[i] * (e * e);
    for (std::size_t j = 0; j < q0; ++j) h[j] += e * (f.w[i] * xi[j]);
  }
  // The ridge leaves X0'We0 = 1e-6*beta0 rather than 0; projecting the marker against e0
  // with this correction takes the covariates out exactly where they are well determined.
  f.delta.assign(q0, 0.0);
  linalg::cholesky_solve_into(a, q0, h.data(), f.delta.data());
  // Signed: a shape with q0 + 1 >= n must give df <= 0, never a wrapped huge count.
  f.df = static_cast<std::int64_t>(n) - static_cast<std::int64_t>(q0) - 1;
  if (f.df <= 0) runtime_error("df <= 0");
  return f;
}

namespace {

void wald_marker_row(const RotatedModel& m, const FixedLambdaNull& f, std::optional<double> nullml, const float* g,
                     double* r, double* v, double* row) {
  const std::size_t n = m.n, q0 = m.q0;
  for (std::size_t j = 0; j < q0; ++j) r[j] = 0.0;
  double gwe = 0.0, gwg = 0.0;
  const double* w = f.w.data();
  const double* e0 = f.e0.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double gi = g[i];
    const double t = gi * w[i];
    const double* xi = m.xcov + i * q0;
    for (std::size_t j = 0; j < q0; ++j) r[j] += t * xi[j];
    gwe += e0[i] * t;
    gwg += t * gi;
  }
  linalg::cholesky_solve_into(f.l0.data(), q0, r, v);
  // r'(X0'WX0)^-1 r to first order in the ridge: r'v + 1e-6*v'v (never more than the exact
  // value, so gPg stays on the safe side where covariates are nearly collinear).
  const double gpg = gwg - (linalg::dot_pairwise(r, v, q0) + 1e-6 * linalg::dot_pairwise(v, v, q0));
  if (gpg <= 1e-12 || !std::isfinite(gpg)) {
    row[0] = row[1] = row[2] = kNaN;
    // The marker is never tested: its likelihood-ratio p-value is the undefined test's 1.
    if (nullml) row[3] = 1.0;
    return;
  }
  double rd = 0.0;
  for (std::size_t j = 0; j < q0; ++j) rd += r[j] * f.delta[j];
  const double gpy = gwe - rd;
  double r1 = f.r0 - gpy * gpy / gpg;
  if (!(r1 > 0.0)) r1 = 0.0;  // also a NaN difference
  const double var = (r1 / static_cast<double>(f.df)) / gpg;
  const double se = std::sqrt(var);
  const double beta = gpy / gpg;
  row[0] = beta;
  row[1] = se;
  row[2] = var > 0.0 ? wald_p_value(beta, se) : 1.0;
  if (nullml) {
    const double nf = static_cast<double>(n);
    const double ml1 = std::isfinite(r1) && r1 > 0.0 ? f.constant - 0.5 * (nf * std::log(r1) + f.logdet) : kNaN;
    row[3] = std::isfinite(ml1) ? lrt_p_value(2.0 * (ml1 - *nullml)) : 1.0;
  }
}

}  // namespace

void wald_chunk_scan(const RotatedModel& model, const FixedLambdaNull& null, std::optional<double> nullml,
                     const MarkerSource& markers, const Pool& pool, std::size_t rotate_block_rows, double* out,
                     const CallHooks& hooks) {
  const std::size_t cols = nullml ? 4 : 3;
  const std::size_t n = model.n, q0 = model.q0;
  for_each_marker_range(markers, pool, rotate_block_rows, hooks,
                        [&](std::size_t b, std::size_t e, const float* first, std::ptrdiff_t rs, std::ptrdiff_t cs) {
                          std::vector<double> r(q0, 0.0), v(q0, 0.0);
                          std::vector<float> copy(cs == 1 ? 0 : n);
                          for (std::size_t i = b; i < e; ++i) {
                            const float* src = first + static_cast<std::ptrdiff_t>(i - b) * rs;
                            if (cs != 1) {
                              for (std::size_t j = 0; j < n; ++j) copy[j] = src[static_cast<std::ptrdiff_t>(j) * cs];
                              src = copy.data();
                            }
                            wald_marker_row(model, null, nullml, src, r.data(), v.data(), out + i * cols);
                          }
                        });
}

}  // namespace veskar::lmm
