#include "stats/bsa/smooth.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/error.hpp"
#include "common/number_text.hpp"

namespace veskar::bsa {

namespace {

// More window positions than this is refused: the loop would run for hours and hold every
// line in memory.
constexpr double kMaxWindowPositions = 1e9;

// Repeated squaring, as for an integer power: a negative power gives the reciprocal.
double powi(double a, std::int32_t b) {
  const bool recip = b < 0;
  double r = 1;
  for (;;) {
    if (b & 1) r *= a;
    b /= 2;
    if (b == 0) break;
    a *= a;
  }
  return recip ? 1 / r : r;
}

}  // namespace

WindowParameters window_parameters(double window_mb, double step_mb, std::int32_t ed_power) {
  WindowParameters w;
  w.window = window_mb * 1e6;
  w.half = w.window * 0.5;
  w.step = step_mb * 1e6;
  const double need = std::floor(w.window * 0.0001);
  w.min_snps = need >= 1.8446744073709552e19 ? std::numeric_limits<std::uint64_t>::max()
                                             : std::max<std::uint64_t>(5, static_cast<std::uint64_t>(need));
  w.ed_power = ed_power;
  return w;
}

void check_window_steps(const WindowParameters& w, const std::vector<ChromosomeRows>& chromosomes) {
  double positions = 0;
  for (const auto& g : chromosomes) {
    const double first = g.pos.front(), last = g.pos.back();
    if (!(last - first >= w.window)) continue;  // gives no line
    const double m = std::max(std::fabs(first + w.step), std::fabs(last));
    if (!(m + w.step > m) || !(-m + w.step > -m))
      value_error("step_mb is too small to move the window at positions near " + std::to_string(m));
    positions += (last - first) / w.step;
  }
  if (positions > kMaxWindowPositions)
    value_error("step_mb gives more than " + std::to_string(static_cast<long long>(kMaxWindowPositions)) +
                " window positions");
}

std::vector<std::string> smooth_chromosome(const std::string& name, const std::vector<double>& pos,
                                           const std::vector<double>& idx1, const std::vector<double>& idx2,
                                           const std::vector<double>& delta, const std::vector<double>& ed,
                                           const std::vector<double>& g, double offset, const WindowParameters& w) {
  std::vector<std::string> lines;
  const std::size_t o = pos.size();
  if (o == 0 || !(pos[o - 1] - pos[0] >= w.window)) return lines;
  // Prefix sums of the four averaged columns. ED^p may be infinite (ED = 0 with a negative
  // power, or an overflow): such terms are counted apart, so that they make only the windows
  // holding them infinite instead of every later difference inf - inf.
  std::vector<double> p1(o + 1, 0.0), p2(o + 1, 0.0), pd(o + 1, 0.0), pe(o + 1, 0.0);
  std::vector<std::size_t> pe_inf(o + 1, 0);
  for (std::size_t k = 0; k < o; ++k) {
    p1[k + 1] = p1[k] + idx1[k];
    p2[k + 1] = p2[k] + idx2[k];
    pd[k + 1] = pd[k] + delta[k];
    const double e = powi(ed[k], w.ed_power);  // >= 0: ED is never negative
    const bool inf = std::isinf(e);
    pe[k + 1] = inf ? pe[k] : pe[k] + e;
    pe_inf[k + 1] = pe_inf[k] + inf;
  }
  // The mean of ED^p over [lo, hi). Once finite terms overflow the running total, later
  // windows are summed directly.
  auto ed_mean = [&](std::size_t lo, std::size_t hi, double cnt) {
    if (pe_inf[hi] != pe_inf[lo]) return std::numeric_limits<double>::infinity();
    if (std::isfinite(pe[hi])) return (pe[hi] - pe[lo]) / cnt;
    double sum = 0;
    for (std::size_t k = lo; k < hi; ++k) sum += powi(ed[k], w.ed_power);
    return sum / cnt;
  };
  // First index whose position is >= x (strict = false) or > x (strict = true); positions are
  // taken as ascending, and an unsorted chromosome still ends in range.
  auto first_index = [&](double x, bool strict) {
    std::size_t lo = 0, hi = o;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (strict ? pos[mid] <= x : pos[mid] < x) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  std::string line;
  for (double c = pos[0] + w.step; c < pos[o - 1]; c += w.step) {
    const std::size_t lo = first_index(c - w.half, false), hi = first_index(c + w.half, true);
    const std::size_t count = hi > lo ? hi - lo : 0;
    if (count < w.min_snps) continue;
    const double cnt = static_cast<double>(count);
    double sw = 0, swg = 0;
    for (std::size_t k = lo; k < hi; ++k) {
      const double r = std::fabs(pos[k] - c) / w.half;
      if (r > 1) continue;
      double t = 1 - r * (r * r);
      t = t * (t * t);
      sw += t;
      swg += t * g[k];
    }
    line.assign(name);
    line.push_back('\t');
    append_fixed(line, offset + c, 4);
    line.push_back('\t');
    append_fixed(line, c, 4);
    for (double v : {(p1[hi] - p1[lo]) / cnt, (p2[hi] - p2[lo]) / cnt, (pd[hi] - pd[lo]) / cnt, ed_mean(lo, hi, cnt),
                     sw > 0 ? swg / sw : std::numeric_limits<double>::quiet_NaN()}) {
      line.push_back('\t');
      append_fixed(line, v, 6);
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::vector<std::string>> smooth_chromosomes(const std::vector<ChromosomeRows>& chromosomes,
                                                         const ChromosomeAxis& axis, const WindowParameters& w,
                                                         const Pool& pool) {
  std::vector<std::vector<std::string>> smoothed(axis.order.size());
  pool.parallel_for(0, axis.order.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const ChromosomeRows& g = chromosomes[axis.order[r]];
      smoothed[r] = smooth_chromosome(g.name, g.pos, g.idx1, g.idx2, g.delta, g.ed, g.g, axis.offsets[r], w);
    }
  });
  return smoothed;
}

}  // namespace veskar::bsa
