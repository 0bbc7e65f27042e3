#include "stats/lmm/reml_scan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "math/brent.hpp"
#include "stats/lmm/reml_lanes.hpp"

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

namespace reml_lanes {

const Kernels& best_kernels() {
  static const Kernels k = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return avx512_kernels();
    if (__builtin_cpu_supports("avx2")) return avx2_kernels();
#endif
    return generic_kernels();
  }();
  return k;
}

}  // namespace reml_lanes

namespace {

void write_row(const WaldResult& wald, double ml1, std::optional<double> nullml, double* row) {
  row[0] = wald.beta;
  row[1] = wald.se;
  row[2] = wald_p_value(wald.beta, wald.se);
  if (nullml) row[3] = std::isfinite(ml1) ? lrt_p_value(2.0 * (ml1 - *nullml)) : 1.0;
}

// One marker at a time: designs wider than the lane passes take, or too few samples.
void reml_marker_row(const RotatedModel& model, const RemlSearch& search, std::optional<double> nullml, const double* g,
                     LikelihoodWork& wk, double* row) {
  const MarkerColumn col{g, model.n};
  const auto best = math::brent_minimize([&](double x) { return -reml_loglike_rotated(model, col, x, wk); }, search.low,
                                         search.high, search.tol, search.max_iter);
  const WaldResult wald = wald_at_lambda(model, g, best.x, wk);
  double ml1 = 0.0;
  if (nullml)
    ml1 = search.ml_max ? ml_maximum_from(model, col, search, best.x, wk) : ml_loglike_rotated(model, col, best.x, wk);
  write_row(wald, ml1, nullml, row);
}

void copy_marker(const float* src, std::ptrdiff_t cs, std::size_t n, double* dst, std::size_t step) {
  if (cs == 1) {
    for (std::size_t j = 0; j < n; ++j) dst[j * step] = src[j];
  } else {
    for (std::size_t j = 0; j < n; ++j) dst[j * step] = src[static_cast<std::ptrdiff_t>(j) * cs];
  }
}

// Runs the searches of markers [b, e) kLanes at a time: every lane is its own Brent search,
// their evaluations share the sample passes, and a lane whose search ends takes the next
// marker. The fit at a lane's best point so far is kept, so the Wald and ML results need no
// evaluation of their own. An evaluation the lane passes cannot make (unusable lbd, an
// irregular lbd + s[i]) is made by the one-marker functions, whose results it then equals.
class LaneScan {
 public:
  LaneScan(const RotatedModel& model, const RemlSearch& search, std::optional<double> nullml)
      : m_(model),
        search_(search),
        nullml_(nullml),
        n_(model.n),
        p_(model.q0 + 1),
        k_(reml_lanes::best_kernels()),
        g_(n_ * L),
        w_(n_ * L),
        a_(p_ * p_ * L),
        c_(p_ * L),
        beta_(p_ * L, 0.0),
        factor_(p_ * p_ * L),
        best_factor_(p_ * p_ * L),
        col_(n_),
        fa_(p_ * p_),
        fc_(p_),
        fb_(p_) {}

  void run(std::size_t b, std::size_t e, const float* first, std::ptrdiff_t rs, std::ptrdiff_t cs, double* out) {
    const std::size_t cols = nullml_ ? 4 : 3;
    begin_ = b;
    std::size_t next = b, active = 0;
    for (std::size_t t = 0; t < L; ++t) {
      lanes_[t] = Lane{};
      if (next < e) {
        start(t, next++, first, rs, cs);
        ++active;
      }
    }
    while (active > 0) {
      evaluate();
      for (std::size_t t = 0; t < L; ++t) {
        Lane& ln = lanes_[t];
        if (!ln.live) continue;
        const double x = ln.search.point();
        ln.search.tell(-value_[t]);
        if (ln.search.result().x == x) keep_best(t);  // a new point is never the old best
        if (!ln.search.done()) continue;
        finish(t, out + ln.marker * cols);
        ln.live = false;
        --active;
        if (next < e) {
          start(t, next++, first, rs, cs);
          ++active;
        }
      }
    }
  }

 private:
  static constexpr std::size_t L = reml_lanes::kLanes;

  struct Lane {
    bool live = false;
    std::size_t marker = 0;
    math::BrentStepper search{0.0, 0.0, 0.0, 0};
    // The fit at the best point so far; from_lanes false: recompute one marker at a time.
    bool from_lanes = false;
    double r = 0.0, logdet = 0.0, lbd = 0.0, beta = 0.0;
  };

  void start(std::size_t t, std::size_t marker, const float* first, std::ptrdiff_t rs, std::ptrdiff_t cs) {
    lanes_[t] = Lane{true, marker, math::BrentStepper(search_.low, search_.high, search_.tol, search_.max_iter)};
    copy_marker(first + static_cast<std::ptrdiff_t>(marker - begin_) * rs, cs, n_, g_.data() + t, L);
  }

  // value_[t] = the restricted log-likelihood of every live lane at its search's point.
  void evaluate() {
    std::array<bool, L> lanes_ok{};
    for (std::size_t t = 0; t < L; ++t) {
      lbd_[t] = 1.0;  // idle lanes compute on whatever they hold; nothing reads them
      lanes_ok[t] = false;
      if (!lanes_[t].live) continue;
      const double l = ::exp10(lanes_[t].search.point());
      if (usable_lambda(l)) {
        lbd_[t] = l;
        lanes_ok[t] = true;
      }
    }
    k_.fit_sums(m_, lbd_.data(), g_.data(), w_.data(), a_.data(), c_.data(), logdet_.data(), irregular_.data());
    for (std::size_t t = 0; t < L; ++t) {
      factored_[t] = false;
      direct_[t] = lanes_ok[t] && !irregular_[t];
      for (std::size_t l = 0; l < p_; ++l) beta_[l * L + t] = 0.0;
      if (!direct_[t]) continue;
      for (std::size_t l = 0; l < p_; ++l) {
        fc_[l] = c_[l * L + t];
        for (std::size_t k = 0; k <= l; ++k) fa_[l * p_ + k] = a_[(l * p_ + k) * L + t];
      }
      if (!factor_and_solve(fa_.data(), fc_.data(), p_, fb_.data())) continue;
      factored_[t] = true;
      for (std::size_t l = 0; l < p_; ++l) beta_[l * L + t] = fb_[l];
      for (std::size_t i = 0; i < p_ * p_; ++i) factor_[i * L + t] = fa_[i];
    }
    k_.residual(m_, g_.data(), w_.data(), beta_.data(), r_.data());
    for (std::size_t t = 0; t < L; ++t) {
      Lane& ln = lanes_[t];
      if (!ln.live) continue;
      if (direct_[t]) {
        if (!factored_[t]) {
          value_[t] = kLoglikeFailed;
          continue;
        }
        for (std::size_t i = 0; i < p_ * p_; ++i) fa_[i] = factor_[i * L + t];
        value_[t] = reml_from_fit(n_, p_, fa_.data(), r_[t], logdet_[t]);
      } else {
        value_[t] = reml_loglike_rotated(m_, MarkerColumn{column(t), n_}, ln.search.point(), wk_);
      }
    }
  }

  // The evaluation just made is the lane's best point: keep its fit.
  void keep_best(std::size_t t) {
    Lane& ln = lanes_[t];
    ln.from_lanes = direct_[t] && factored_[t];
    if (!ln.from_lanes) return;
    ln.r = r_[t];
    ln.logdet = logdet_[t];
    ln.lbd = lbd_[t];
    ln.beta = beta_[(p_ - 1) * L + t];
    for (std::size_t i = 0; i < p_ * p_; ++i) best_factor_[i * L + t] = factor_[i * L + t];
  }

  void finish(std::size_t t, double* row) {
    const Lane& ln = lanes_[t];
    const double x = ln.search.result().x;
    if (nullml_ && search_.ml_max) {
      // The likelihood-ratio test takes the ML likelihood at its own maximum: a search of its own.
      const double* g = column(t);
      const WaldResult wald = ln.from_lanes ? best_wald(t) : wald_at_lambda(m_, g, x, wk_);
      write_row(wald, ml_maximum_from(m_, MarkerColumn{g, n_}, search_, x, wk_), nullml_, row);
      return;
    }
    if (!ln.from_lanes) {
      const double* g = column(t);
      const WaldResult wald = wald_at_lambda(m_, g, x, wk_);
      write_row(wald, nullml_ ? ml_loglike_rotated(m_, MarkerColumn{g, n_}, x, wk_) : 0.0, nullml_, row);
      return;
    }
    write_row(best_wald(t), ml_from_fit(n_, ln.r, ln.logdet), nullml_, row);
  }

  // The Wald test from the fit kept at lane t's best point.
  WaldResult best_wald(std::size_t t) {
    const Lane& ln = lanes_[t];
    for (std::size_t i = 0; i < p_ * p_; ++i) fa_[i] = best_factor_[i * L + t];
    return wald_from_fit(n_, p_, fa_.data(), ln.beta, ln.r, ln.lbd, wk_);
  }

  // Lane t's marker as one contiguous column.
  const double* column(std::size_t t) {
    for (std::size_t j = 0; j < n_; ++j) col_[j] = g_[j * L + t];
    return col_.data();
  }

  const RotatedModel& m_;
  const RemlSearch& search_;
  std::optional<double> nullml_;
  std::size_t n_, p_;
  std::size_t begin_ = 0;
  const reml_lanes::Kernels& k_;
  std::array<Lane, L> lanes_{};
  std::vector<double> g_, w_, a_, c_, beta_, factor_, best_factor_, col_, fa_, fc_, fb_;
  std::array<double, L> logdet_{}, r_{}, lbd_{}, value_{};
  std::array<unsigned char, L> irregular_{};
  std::array<bool, L> factored_{}, direct_{};
  LikelihoodWork wk_;
};

}  // namespace

// Markers a lane scan is given at least: its lanes idle only while the last searches of a run end.
constexpr std::size_t kLaneRun = 8 * reml_lanes::kLanes;

void reml_chunk_scan(const RotatedModel& model, const RemlSearch& search, std::optional<double> nullml,
                     const MarkerSource& markers, const Pool& pool, std::size_t rotate_block_rows, double* out,
                     const CallHooks& hooks) {
  const std::size_t cols = nullml ? 4 : 3;
  const std::size_t n = model.n;
  const bool lanes = model.q0 + 1 <= reml_lanes::kMaxColumns && model.q0 + 1 < n;
  for_each_marker_range(
      markers, pool, rotate_block_rows, hooks,
      [&](std::size_t b, std::size_t e, const float* first, std::ptrdiff_t rs, std::ptrdiff_t cs) {
        if (lanes) {
          LaneScan scan(model, search, nullml);
          scan.run(b, e, first, rs, cs, out);
          return;
        }
        std::vector<double> g(n);
        LikelihoodWork wk;
        for (std::size_t i = b; i < e; ++i) {
          copy_marker(first + static_cast<std::ptrdiff_t>(i - b) * rs, cs, n, g.data(), 1);
          reml_marker_row(model, search, nullml, g.data(), wk, out + i * cols);
        }
      },
      lanes ? kLaneRun : 1);
}

}  // namespace veskar::lmm
