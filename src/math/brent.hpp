// Bounded one-dimensional minimiser of the mixed-model searches: Brent's method (golden
// section with parabolic steps), all in float64, at most max_iter + 1 evaluations.
#pragma once

#include <cmath>
#include <cstdint>

namespace veskar::math {

struct BrentResult {
  double x;
  double fx;
};

inline constexpr double kBrentEps = 2.220446049250313e-16;

// The search as a stepper: point() is the next abscissa to evaluate, tell(f(point())) moves
// on, until done(). Many searches can then run side by side, their evaluations batched.
// Minimises over [min(low, high), max(low, high)] starting from the midpoint, or from start. A
// point is settled within rel * |x| + abs, rel being |tol| with a floor of 1e-12 (a NaN tol
// takes the floor).
class BrentStepper {
 public:
  BrentStepper(double low, double high, double tol, std::uint64_t max_iter)
      : BrentStepper(low, high, tol, max_iter, (low + high) / 2.0, kBrentEps) {}
  BrentStepper(double low, double high, double tol, std::uint64_t max_iter, double start, double abs)
      : x_(start),
        u_(x_),
        w_(x_),
        v_(x_),
        a_(low < high ? low : high),
        b_(low < high ? high : low),
        rel_(std::fabs(tol)),
        abs_(abs),
        max_iter_(max_iter) {
    if (!(rel_ >= 1e-12)) rel_ = 1e-12;
  }

  double point() const { return u_; }
  bool done() const { return done_; }
  BrentResult result() const { return {x_, fx_}; }

  void tell(double fu) {
    if (!started_) {
      started_ = true;
      fx_ = fw_ = fv_ = fu;
    } else {
      update(fu);
      ++iter_;
    }
    next();
  }

 private:
  static constexpr double kEps = kBrentEps;
  static constexpr double kGolden = 0.381966;

  // Chooses the next point, or ends the search.
  void next() {
    if (iter_ >= max_iter_) {
      done_ = true;
      return;
    }
    const double xm = (a_ + b_) / 2.0;
    const double tol1 = rel_ * std::fabs(x_) + abs_;
    const double tol2 = 2.0 * tol1;
    if (std::fabs(x_ - xm) <= tol2 - (b_ - a_) / 2.0) {
      done_ = true;
      return;
    }
    bool parabolic = false;
    if (std::fabs(e_) > tol1) {
      const double r = (x_ - w_) * (fx_ - fv_);
      double q = (x_ - v_) * (fx_ - fw_);
      double p = (x_ - v_) * q - (x_ - w_) * r;
      q = 2.0 * (q - r);
      if (std::fabs(q) > kEps) {
        if (q > 0.0) p = -p;
        q = std::fabs(q);
        const double step = p / q;
        const double cand = x_ + step;
        if (cand - a_ >= tol2 && b_ - cand >= tol2 && std::fabs(step) < std::fabs(e_) / 2.0) {
          e_ = d_;
          d_ = step;
          parabolic = true;
        }
      }
    }
    if (!parabolic) {
      e_ = x_ < xm ? b_ - x_ : a_ - x_;
      d_ = kGolden * e_;
    }
    if (std::fabs(d_) < tol1) u_ = d_ >= 0.0 ? x_ + tol1 : x_ - tol1;
    else u_ = x_ + d_;
  }

  void update(double fu) {
    const double u = u_;
    if (fu <= fx_) {
      if (u >= x_) a_ = x_;
      else b_ = x_;
      v_ = w_;
      w_ = x_;
      x_ = u;
      fv_ = fw_;
      fw_ = fx_;
      fx_ = fu;
    } else {
      if (u < x_) a_ = u;
      else b_ = u;
      if (fu <= fw_ || w_ == x_) {
        v_ = w_;
        fv_ = fw_;
        w_ = u;
        fw_ = fu;
      } else if (fu <= fv_ || v_ == x_ || v_ == w_) {
        v_ = u;
        fv_ = fu;
      }
    }
  }

  double x_, u_, w_, v_, a_, b_;
  double fx_ = 0.0, fw_ = 0.0, fv_ = 0.0;
  double d_ = 0.0, e_ = 0.0;
  double rel_, abs_;
  std::uint64_t max_iter_;
  std::uint64_t iter_ = 0;
  bool started_ = false;
  bool done_ = false;
};

template <class F>
BrentResult brent_minimize(F&& f, double low, double high, double tol, std::uint64_t max_iter) {
  BrentStepper s(low, high, tol, max_iter);
  while (!s.done()) s.tell(f(s.point()));
  return s.result();
}

// From x inside the interval, whose value fx the caller has; at most max_iter evaluations.
template <class F>
BrentResult brent_minimize_from(F&& f, double low, double high, double x, double fx, double tol, double abs,
                                std::uint64_t max_iter) {
  BrentStepper s(low, high, tol, max_iter, x, abs);
  s.tell(fx);
  while (!s.done()) s.tell(f(s.point()));
  return s.result();
}

}  // namespace veskar::math
