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

// Minimises f over [min(low, high), max(low, high)] starting from the midpoint. The
// relative tolerance is |tol| with a floor of 1e-12 (a NaN tol takes the floor).
template <class F>
BrentResult brent_minimize(F&& f, double low, double high, double tol, std::uint64_t max_iter) {
  constexpr double kEps = 2.220446049250313e-16;
  constexpr double kGolden = 0.381966;
  double x = (low + high) / 2.0;
  double w = x, v = x;
  double fx = f(x);
  double fw = fx, fv = fx;
  double a = low < high ? low : high;
  double b = low < high ? high : low;
  double d = 0.0, e = 0.0;
  double rel = std::fabs(tol);
  if (!(rel >= 1e-12)) rel = 1e-12;
  for (std::uint64_t iter = 0; iter < max_iter; ++iter) {
    const double xm = (a + b) / 2.0;
    const double tol1 = rel * std::fabs(x) + kEps;
    const double tol2 = 2.0 * tol1;
    if (std::fabs(x - xm) <= tol2 - (b - a) / 2.0) break;
    bool parabolic = false;
    if (std::fabs(e) > tol1) {
      const double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (std::fabs(q) > kEps) {
        if (q > 0.0) p = -p;
        q = std::fabs(q);
        const double step = p / q;
        const double cand = x + step;
        if (cand - a >= tol2 && b - cand >= tol2 && std::fabs(step) < std::fabs(e) / 2.0) {
          e = d;
          d = step;
          parabolic = true;
        }
      }
    }
    if (!parabolic) {
      e = x < xm ? b - x : a - x;
      d = kGolden * e;
    }
    double u;
    if (std::fabs(d) < tol1) u = d >= 0.0 ? x + tol1 : x - tol1;
    else u = x + d;
    const double fu = f(u);
    if (fu <= fx) {
      if (u >= x) a = x;
      else b = x;
      v = w;
      w = x;
      x = u;
      fv = fw;
      fw = fx;
      fx = fu;
    } else {
      if (u < x) a = u;
      else b = u;
      if (fu <= fw || w == x) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u;
        fv = fu;
      }
    }
  }
  return {x, fx};
}

}  // namespace veskar::math
