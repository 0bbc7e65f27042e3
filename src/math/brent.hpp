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

// Minimises f over [min(low, high), max(low, high)] starting from x, whose value fx the caller
// has (x inside the interval). A point is settled within rel * |x| + abs, rel being |tol| with a
// floor of 1e-12 (a NaN tol takes the floor); at most max_iter evaluations.
template <class F>
BrentResult brent_minimize_from(F&& f, double low, double high, double x, double fx, double tol, double abs,
                                std::uint64_t max_iter) {
  constexpr double kGolden = 0.381966;
  double w = x, v = x;
  double fw = fx, fv = fx;
  double a = low < high ? low : high;
  double b = low < high ? high : low;
  double d = 0.0, e = 0.0;
  double rel = std::fabs(tol);
  if (!(rel >= 1e-12)) rel = 1e-12;
  for (std::uint64_t iter = 0; iter < max_iter; ++iter) {
    const double xm = (a + b) / 2.0;
    const double tol1 = rel * std::fabs(x) + abs;
    const double tol2 = 2.0 * tol1;
    if (std::fabs(x - xm) <= tol2 - (b - a) / 2.0) break;
    bool parabolic = false;
    if (std::fabs(e) > tol1) {
      const double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (std::fabs(q) > kBrentEps) {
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

// Minimises f over [min(low, high), max(low, high)] starting from the midpoint, points settled
// within rel * |x| + 2.2e-16.
template <class F>
BrentResult brent_minimize(F&& f, double low, double high, double tol, std::uint64_t max_iter) {
  const double x = (low + high) / 2.0;
  const double fx = f(x);
  return brent_minimize_from(f, low, high, x, fx, tol, kBrentEps, max_iter);
}

}  // namespace veskar::math
