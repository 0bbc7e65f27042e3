/*
 * Fits the genetic and residual variances of the rotated null model by average-information REML.
 * evaluate turns a candidate (sg2, se2) into a State: the diagonal weights W, (X'WX)^-1, Py and
 * three log-likelihoods. trace_p_diag and apply_p build from that State the traces and products
 * the scores and the 2 x 2 average-information matrix need. ai_reml_null rescales y into FitUnits,
 * takes a Newton step (through floored_ai_step when a floor binds), halves it until step_accepted,
 * and swaps the accepted trial State in. Work is scratch that every helper overwrites, so nothing
 * in it outlives one call.
 */
#include "stats/lmm/ai_reml.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "math/linalg/blas.hpp"
#include "math/linalg/cholesky.hpp"
#include "math/linalg/dense.hpp"
#include "math/moments.hpp"

namespace veskar::lmm {
namespace {

// The fit at (sg2, se2). Matrices are q x q row-major.
struct State {
  std::vector<double> w;     // 1 / (se2 + sg2 * s_i)
  std::vector<double> minv;  // (X'WX + 1e-8 I)^-1
  std::vector<double> py;    // W r, r = y - X beta
  double ypy = 0.0, reml = 0.0, ml = 0.0, lik = 0.0;
};

// Scratch reused by every call, so buffers are sized once: a holds X'WX or a trace matrix, l its
// Cholesky factor, and t and u are apply_p's q-vectors.
struct Work {
  std::vector<double> a, l, rhs, beta, unit, col, t, u;
};

// Mirrors the lower triangle of a row-major q x q matrix into its upper one.
void mirror_rows(std::vector<double>& a, std::size_t q) {
  for (std::size_t i = 0; i < q; ++i)
    for (std::size_t j = 0; j < i; ++j) a[j * q + i] = a[i * q + j];
}

// False when (sg2, se2) gives no usable state.
bool evaluate(const RotatedModel& m, double sg2, double se2, State& st, Work& wk) {
  const std::size_t n = m.n, q = m.q0;
  // At least one residual degree of freedom is needed, since n - q feeds ml_constant and the
  // weight of log(ypy).
  if (!(std::isfinite(sg2) && sg2 > 0.0) || !(std::isfinite(se2) && se2 > 0.0) || q >= n) return false;
  st.w.resize(n);
  double sum_ln_d = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // After the rotation V is diagonal, so log|V| = sum ln d. Example: se2 = 1, sg2 = 0.5, s_i = 2
    // gives d = 2 and w_i = 0.5.
    const double d = se2 + sg2 * m.s[i];
    if (!(std::isfinite(d) && d > 0.0)) return false;
    st.w[i] = 1.0 / d;
    sum_ln_d += std::log(d);
  }
  wk.a.assign(q * q, 0.0);
  wk.rhs.assign(q, 0.0);
  // Only the lower triangle (b <= a) is accumulated; mirror_rows fills the upper one after the
  // ridge.
  for (std::size_t i = 0; i < n; ++i) {
    const double* xi = m.xcov + i * q;
    for (std::size_t a = 0; a < q; ++a) {
      const double wxa = st.w[i] * xi[a];
      for (std::size_t b = 0; b <= a; ++b) wk.a[a * q + b] += wxa * xi[b];
      wk.rhs[a] += wxa * m.y_rot[i];
    }
  }
  // The 1e-8 ridge is part of M everywhere below: in ld, beta and M^-1 alike.
  for (std::size_t a = 0; a < q; ++a) wk.a[a * q + a] += 1e-8;
  mirror_rows(wk.a, q);
  // Factor a copy: l serves both the solve for beta and the q solves for the columns of M^-1.
  wk.l = wk.a;
  if (!linalg::cholesky_in_place(wk.l.data(), q)) return false;
  double ld = 0.0;
  // log|M| = 2 sum ln L_jj for M = L L'.
  for (std::size_t j = 0; j < q; ++j) ld += std::log(wk.l[j * q + j]);
  ld *= 2.0;

  wk.beta.resize(q);
  linalg::cholesky_solve_into(wk.l.data(), q, wk.rhs.data(), wk.beta.data());
  st.py.resize(n);
  double ypy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double* xi = m.xcov + i * q;
    double fit = 0.0;
    for (std::size_t a = 0; a < q; ++a) fit += xi[a] * wk.beta[a];
    const double r = m.y_rot[i] - fit;
    st.py[i] = r * st.w[i];
    ypy += r * st.py[i];
  }
  // ypy is y'Py = r'Wr; it enters as a logarithm, so a zero or non-finite value leaves no state.
  if (!(std::isfinite(ypy) && ypy > 0.0)) return false;
  st.ypy = ypy;

  st.minv.assign(q * q, 0.0);
  wk.unit.assign(q, 0.0);
  wk.col.resize(q);
  // M^-1 column by column: each unit vector e_k is solved against the same factor.
  for (std::size_t k = 0; k < q; ++k) {
    wk.unit[k] = 1.0;
    linalg::cholesky_solve_into(wk.l.data(), q, wk.unit.data(), wk.col.data());
    wk.unit[k] = 0.0;
    for (std::size_t a = 0; a < q; ++a) st.minv[a * q + k] = wk.col[a];
  }
  const double nq = static_cast<double>(n) - static_cast<double>(q);
  // reml is profiled over the common scale and includes log|X'WX|; lik keeps the variances as they
  // are (ypy unlogged, no constant); ml drops log|X'WX| and uses n degrees of freedom.
  st.reml = ml_constant(n - q) - 0.5 * (ld + sum_ln_d + nq * std::log(ypy));
  st.lik = -0.5 * (ld + sum_ln_d + ypy);
  st.ml = ml_constant(n) - 0.5 * (sum_ln_d + static_cast<double>(n) * std::log(ypy));
  return true;
}

// tr(P F), F = diag(s) when use_s else I: sum f_i w_i - tr(M^-1 sum f_i w_i^2 x_i x_i').
double trace_p_diag(const RotatedModel& m, const State& st, bool use_s, Work& wk) {
  const std::size_t n = m.n, q = m.q0;
  double diag = 0.0;
  wk.a.assign(q * q, 0.0);
  // wk.a gathers X'W F W X row by row, lower triangle only, and is then mirrored; wk.a from
  // evaluate is no longer needed here.
  for (std::size_t i = 0; i < n; ++i) {
    const double f = use_s ? m.s[i] : 1.0;
    diag += f * st.w[i];
    const double c = f * st.w[i] * st.w[i];
    const double* xi = m.xcov + i * q;
    for (std::size_t a = 0; a < q; ++a) {
      const double cxa = c * xi[a];
      for (std::size_t b = 0; b <= a; ++b) wk.a[a * q + b] += cxa * xi[b];
    }
  }
  mirror_rows(wk.a, q);
  double tr = 0.0;
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = 0; b < q; ++b) tr += st.minv[a * q + b] * wk.a[b * q + a];
  return diag - tr;
}

// out = P v = W v - W X M^-1 X' W v.
void apply_p(const RotatedModel& m, const State& st, const std::vector<double>& v, std::vector<double>& out, Work& wk) {
  const std::size_t n = m.n, q = m.q0;
  out.resize(n);
  wk.t.assign(q, 0.0);
  // First out = W v and t = X'W v, then u = M^-1 t, and finally out -= W X u.
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = st.w[i] * v[i];
    const double* xi = m.xcov + i * q;
    for (std::size_t a = 0; a < q; ++a) wk.t[a] += xi[a] * out[i];
  }
  wk.u.assign(q, 0.0);
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = 0; b < q; ++b) wk.u[a] += st.minv[a * q + b] * wk.t[b];
  for (std::size_t i = 0; i < n; ++i) {
    const double* xi = m.xcov + i * q;
    double xu = 0.0;
    for (std::size_t a = 0; a < q; ++a) xu += xi[a] * wk.u[a];
    out[i] -= st.w[i] * xu;
  }
}

}  // namespace

FitUnits::FitUnits(double var) {
  if (!(std::isfinite(var) && var > 0.0)) return;
  // var in [2^e, 2^(e+1)): var / 4^k in [0.5, 2) for k = floor((e + 1) / 2).
  const int e = std::ilogb(var);
  k = std::clamp(static_cast<int>(std::floor((e + 1) / 2.0)), -256, 256);
}

bool floored_ai_step(std::span<const double> a, std::span<const double> g, std::span<const double> theta,
                     double min_var, std::span<double> d, std::vector<char>& held) {
  // A primal active-set search: every point visited stays on or above the floors, each move
  // raises the model, and the held set changes by one component a round.
  const std::size_t c = g.size();
  std::vector<double> lo(c), cand(c), sub, rhs;
  std::vector<std::size_t> free;
  held.assign(c, 0);
  for (std::size_t k = 0; k < c; ++k) {
    // lo[k] is the furthest the step may lower component k, down to step_floor and never upward.
    // Example: theta = 1, min_var = 1e-6 gives step_floor 1e-3 and lo = -0.999.
    lo[k] = std::min(step_floor(theta[k], min_var) - theta[k], 0.0);
    // Components already at or below the floor whose score does not push them up start held.
    held[k] = theta[k] <= min_var && g[k] <= 0.0;
  }
  std::fill(d.begin(), d.end(), 0.0);
  // Each round either holds one more blocked component or frees one; 4c + 1 rounds bound the
  // search.
  for (std::size_t round = 0; round <= 4 * c; ++round) {
    free.clear();
    for (std::size_t k = 0; k < c; ++k)
      if (!held[k]) free.push_back(k);
    const std::size_t m = free.size();
    sub.resize(m * m);
    rhs.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
      // Reduced system A_FF d_F = g_F - A_FH lo_H, with the held components fixed at their lo; sub
      // is column-major.
      rhs[i] = g[free[i]];
      for (std::size_t k = 0; k < c; ++k)
        if (held[k]) rhs[i] -= a[k * c + free[i]] * lo[k];
      for (std::size_t j = 0; j < m; ++j) sub[j * m + i] = a[free[j] * c + free[i]];
    }
    if (!linalg::lu_solve(sub.data(), m, rhs.data())) return false;
    for (std::size_t k = 0; k < c; ++k) cand[k] = lo[k];
    for (std::size_t i = 0; i < m; ++i) cand[free[i]] = rhs[i];

    // Move towards the candidate as far as the floors allow.
    double alpha = 1.0;
    std::size_t block = c;
    for (const std::size_t k : free)
      if (cand[k] < lo[k]) {
        // reach is the fraction of the way from d to cand at which component k meets lo[k].
        // Example: d_k = 0, lo_k = -0.5, cand_k = -2 gives 0.25.
        const double reach = (lo[k] - d[k]) / (cand[k] - d[k]);
        if (reach < alpha) alpha = reach, block = k;
      }
    if (block == c) {
      std::copy(cand.begin(), cand.end(), d.begin());
    } else {
      for (std::size_t k = 0; k < c; ++k) d[k] += alpha * (cand[k] - d[k]);
      // Set exactly, since the interpolation can round just past lo.
      d[block] = lo[block];
      held[block] = 1;
      continue;
    }
    // The model's maximum with this held set: free the component that gains most from rising.
    std::size_t worst = c;
    double most = 0.0;
    for (std::size_t k = 0; k < c; ++k) {
      if (!held[k]) continue;
      // lambda = (A d - g)_k is the held bound's multiplier: negative means the model's slope in
      // d_k is positive, so raising k off the floor gains.
      double lambda = -g[k];
      for (std::size_t j = 0; j < c; ++j) lambda += a[j * c + k] * d[j];
      if (lambda < most) most = lambda, worst = k;
    }
    // No held component gains from rising, so d is the maximum under the floors.
    if (worst == c) break;
    held[worst] = 0;
  }
  return std::all_of(d.begin(), d.end(), [](double v) { return std::isfinite(v); });
}

AiRemlNullFit ai_reml_null(const RotatedModel& given, AiRemlOptions opt, const CallHooks& hooks) {
  // Steps with a component on its floor are solved by LAPACK (floored_ai_step).
  const linalg::BlasSingleThread one_blas_thread;
  const double min_var_given = positive_or(opt.min_var, 1e-12);
  const double tol = positive_or(opt.tol, 1e-6);
  const std::size_t n = given.n;
  // Sample variance of y, with the divisor n - 1 kept at least 1.
  const double var =
      math::centred_sum_of_squares(given.y_rot, n) / static_cast<double>(std::max<std::size_t>(n - 1, 1));

  // The fit runs in FitUnits; the ratio and the scale do not change with them.
  const FitUnits units(var);
  std::vector<double> y_fit(n);
  for (std::size_t i = 0; i < n; ++i) y_fit[i] = units.value_to_fit(given.y_rot[i]);
  // The copy points at y_fit, which must outlive m.
  RotatedModel m = given;
  m.y_rot = y_fit.data();
  const double var_fit = units.variance_to_fit(var);
  const double min_var = fit_floor(min_var_given, var_fit);
  // var_fit lies in [0.5, 2), so each component starts in [0.25, 1), splitting var(y) evenly; 0.5
  // when var is unusable, never below the floor.
  const double sigma0 = std::max(std::isfinite(var) && var > 0.0 ? var_fit / 2.0 : 0.5, min_var);
  double sg2 = sigma0, se2 = sigma0;

  State st, trial;
  Work wk;
  if (!evaluate(m, sg2, se2, st, wk)) runtime_error("AIREML init failed");

  std::vector<double> u(n), pspy, ppy;
  std::vector<char> held;
  std::uint64_t iter = 0;
  bool converged = false;
  while (iter < opt.max_iter) {
    if (iter > 0) hooks.check_interrupt();
    ++iter;
    // t_s = tr(P S) and t_p = tr(P) with S = diag(s), the traces in the scores for sg2 and se2.
    const double t_s = trace_p_diag(m, st, true, wk);
    const double t_p = trace_p_diag(m, st, false, wk);
    double ypspy = 0.0, yppy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      ypspy += m.s[i] * st.py[i] * st.py[i];
      yppy += st.py[i] * st.py[i];
    }
    // u = S Py. A_kl = a_k' P a_l / 2 with a_g = S Py and a_e = Py; the ridges below keep the
    // diagonal positive.
    for (std::size_t i = 0; i < n; ++i) u[i] = m.s[i] * st.py[i];
    apply_p(m, st, u, pspy, wk);
    apply_p(m, st, st.py, ppy, wk);
    double a_gg = 0.0, a_ee = 0.0, a_ge = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      a_gg += u[i] * pspy[i];
      a_ee += ppy[i] * st.py[i];
      a_ge += u[i] * ppy[i];
    }
    a_gg = 0.5 * a_gg + 1e-10;
    a_ee = 0.5 * a_ee + 1e-10;
    a_ge = 0.5 * a_ge;
    const double det = a_gg * a_ee - a_ge * a_ge;
    // A singular 2 x 2 system ends the fit unconverged.
    if (!std::isfinite(det) || std::fabs(det) < 1e-18) break;
    // Scores: -(tr(PS) - y'PSPy) / 2 for sg2 and -(tr(P) - y'PPy) / 2 for se2.
    const double g_g = -0.5 * (t_s - ypspy);
    const double g_e = -0.5 * (t_p - yppy);
    // Cramer's rule on the 2 x 2 system A d = g.
    double d_g = (g_g * a_ee - g_e * a_ge) / det;
    double d_e = (g_e * a_gg - g_g * a_ge) / det;
    if (!std::isfinite(d_g) || !std::isfinite(d_e)) break;
    // A component on the floor that the scores push down, or a step across the floor: the
    // step is taken with that component held on the floor.
    held.assign(2, 0);
    if ((sg2 <= min_var && g_g <= 0.0) || (se2 <= min_var && g_e <= 0.0) || sg2 + d_g < step_floor(sg2, min_var) ||
        se2 + d_e < step_floor(se2, min_var)) {
      const double ai[4] = {a_gg, a_ge, a_ge, a_ee}, g[2] = {g_g, g_e}, theta[2] = {sg2, se2};
      double d[2];
      if (!floored_ai_step(ai, g, theta, min_var, d, held)) break;
      d_g = d[0];
      d_e = d[1];
    }

    double step = 1.0, sg2_new = sg2, se2_new = se2;
    bool accepted = false;
    // The full step first, then halves, at most kAiRemlStepTrials trials; floored_trial keeps
    // every trial on or above step_floor.
    for (int t = 0; t < kAiRemlStepTrials && !accepted; ++t, step /= 2.0) {
      sg2_new = floored_trial(sg2, d_g, step, held[0], min_var);
      se2_new = floored_trial(se2, d_e, step, held[1], min_var);
      accepted = evaluate(m, sg2_new, se2_new, trial, wk) && step_accepted(trial.reml, trial.lik, st.reml, st.lik);
    }
    if (!accepted) break;
    // Largest change relative to the old value, the divisor floored at min_var. Example: sg2 from
    // 0.5 to 0.5005 gives 1e-3.
    const double change =
        std::max(std::fabs(sg2_new - sg2) / std::max(sg2, min_var), std::fabs(se2_new - se2) / std::max(se2, min_var));
    sg2 = sg2_new;
    se2 = se2_new;
    // A swap rather than a copy: the old State becomes the next search's scratch.
    std::swap(st, trial);
    if (change < tol) {
      converged = true;
      break;
    }
  }

  const double nq = static_cast<double>(n) - static_cast<double>(m.q0);
  // The ratio se2 / sg2 is the same in fit units and in the units of y.
  const double r = std::max(se2 / sg2, min_var_given);
  const double scale = std::max(st.ypy / nq, min_var_given);
  // loglik_from_fit takes away m k ln 2, the log Jacobian of y / 2^k over m degrees of freedom.
  return AiRemlNullFit{std::max((r * scale) / scale, min_var_given),
                       units.loglik_from_fit(st.ml, static_cast<double>(n)),
                       units.loglik_from_fit(st.reml, nq),
                       scale,
                       r * scale,
                       iter,
                       converged};
}

}  // namespace veskar::lmm
