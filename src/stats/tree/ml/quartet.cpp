#include "stats/tree/ml/quartet.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "math/vlog.hpp"

namespace veskar::tree::ml {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

inline void carry(const JcSiteCache& cache, std::size_t v, std::size_t k, double u, double* out) {
  const double a = cache.at(v, k, 0), c = cache.at(v, k, 1), g = cache.at(v, k, 2), t = cache.at(v, k, 3);
  const double shared = (1.0 - u) / 4.0 * (((a + c) + g) + t);
  out[0] = u * a + shared;
  out[1] = u * c + shared;
  out[2] = u * g + shared;
  out[3] = u * t + shared;
  normalise_to_max(out);
}

// The per-site sums of pairing tau: sxy = sum_k X_k Y_k and sxsy = (sum X)(sum Y), so that
// L_i = 1/4 (u sxy + (1 - u)/4 sxsy).
void pairing_sums(QuartetVectors& q, int tau) {
  q.sxy.resize(q.n);
  q.sxsy.resize(q.n);
  static constexpr int kPair[3][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}};
  const int* pr = kPair[tau];
  for (std::size_t i = 0; i < q.n; ++i) {
    const double* v = q.v.data() + i * 16;
    const double *x1 = v + 4 * pr[0], *x2 = v + 4 * pr[1], *y1 = v + 4 * pr[2], *y2 = v + 4 * pr[3];
    double x[4], y[4];
    for (int k = 0; k < 4; ++k) x[k] = x1[k] * x2[k], y[k] = y1[k] * y2[k];
    q.sxy[i] = ((x[0] * y[0] + x[1] * y[1]) + x[2] * y[2]) + x[3] * y[3];
    q.sxsy[i] = (((x[0] + x[1]) + x[2]) + x[3]) * (((y[0] + y[1]) + y[2]) + y[3]);
  }
}

// The transition of internal length t at every site (one value per rate class, spread).
[[gnu::always_inline]] inline void site_u(QuartetVectors& q, double t) {
  q.u.resize(q.n);
  if (q.cls.empty()) {
    for (std::size_t i = 0; i < q.n; ++i) q.u[i] = quartet_u(t * q.rho[i]);
    return;
  }
  double cu[RateTable::kMaxRateClasses];
  for (std::size_t c = 0; c < q.class_rho.size(); ++c) cu[c] = quartet_u(t * q.class_rho[c]);
  for (std::size_t i = 0; i < q.n; ++i) q.u[i] = cu[q.cls[i]];
}

// out[i] = ln max(L_i, eps) for the pairing whose sums are in q.
[[gnu::target_clones("arch=icelake-server", "avx2", "default")]] void site_terms(QuartetVectors& q, double t,
                                                                                 double eps, double* out) {
  site_u(q, t);
  q.L.resize(q.n);
  const double* u = q.u.data();
  const double *sxy = q.sxy.data(), *sxsy = q.sxsy.data();
  double* L = q.L.data();
  for (std::size_t i = 0; i < q.n; ++i) {
    const double x = 0.25 * (u[i] * sxy[i] + (1.0 - u[i]) / 4.0 * sxsy[i]);
    L[i] = x < eps ? eps : x;
  }
  math::vlog_array(L, out, q.n);
}

// Sum of the terms in eight interleaved partial sums added in a fixed order: the same value
// on every machine, without a serial chain of additions.
[[gnu::target_clones("arch=icelake-server", "avx2", "default")]] double sum_terms(QuartetVectors& q, double t,
                                                                                  double eps) {
  q.terms.resize(q.n);
  site_terms(q, t, eps, q.terms.data());
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const double* x = q.terms.data();
  std::size_t i = 0;
  for (; i + 8 <= q.n; i += 8)
    for (std::size_t j = 0; j < 8; ++j) acc[j] += x[i + j];
  for (std::size_t j = 0; i < q.n; ++i, ++j) acc[j] += x[i];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

double clamp_len(double x) { return std::min(std::max(x, 1e-8), 10.0); }

// The lengths a search evaluated with their sums: a length met again (clamped grid points
// coincide on short branches) is not summed twice, and the chosen length's sum is at hand.
struct LengthMemo {
  static constexpr std::size_t kCap = 24;
  double x[kCap], f[kCap];
  std::size_t n = 0;
  const double* find(double len) const {
    for (std::size_t i = 0; i < n; ++i)
      if (x[i] == len) return f + i;
    return nullptr;
  }
  double eval(QuartetVectors& q, double len, double eps) {
    if (const double* hit = find(len)) return *hit;
    const double v = sum_terms(q, len, eps);
    if (n < kCap) x[n] = len, f[n] = v, ++n;
    return v;
  }
};

// Best internal length for the pairing whose sums are in q (see quartet_best_length). A length
// evaluated again gives the same sum, which never beats the best so far (the best only rises),
// so the memo leaves the choice as it is.
double best_length(QuartetVectors& q, double t, double eps, LengthMemo& memo) {
  const double t0 = std::isfinite(t) ? clamp_len(t) : 0.001;
  const double grid[] = {0.25 * t0, 0.5 * t0,  0.75 * t0, t0,        1.25 * t0, 1.5 * t0, 2.0 * t0,
                         t0 + 0.01, t0 + 0.05, t0 - 0.01, t0 - 0.05, 1e-6,      1e-4,     0.01};
  double best_x = t0, best = kNegInf;
  bool first = true;
  auto consider = [&](double x) {
    x = clamp_len(x);
    const double f = memo.eval(q, x, eps);
    if (first) {
      first = false;
      if (!std::isnan(f) && f != kNegInf) best_x = x, best = f;
      return;
    }
    if (f > best) best_x = x, best = f;
  };
  for (double x : grid) consider(x);
  const double N = std::max(0.35 * best_x, 0.01);
  for (double s : {N, N / 2.0}) {
    for (double off : {-s, -s / 2.0, s / 2.0, s}) {
      const double x = clamp_len(best_x + off);
      const double f = memo.eval(q, x, eps);
      if (f > best) best_x = x, best = f;
    }
  }
  return best_x;
}

double best_length(QuartetVectors& q, double t, double eps) {
  LengthMemo memo;
  return best_length(q, t, eps, memo);
}

}  // namespace

double quartet_u(double x) {
  if (!std::isfinite(x)) return 0.9999999866666668;
  return std::exp((-4.0 / 3.0) * clamp_len(x));
}

void quartet_vectors(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up, const NniCandidate& cand,
                     QuartetVectors& q) {
  q.n = cache.K;
  q.v.resize(q.n * 16);
  q.rho.resize(q.n);
  const auto& nodes = tree.nodes;
  const double la = nodes[cand.c_left].length, lb = nodes[cand.c_right].length, lc = nodes[cand.b].length;
  const double ld = cand.root_edge() ? nodes[cand.d].length : 0.0;
  // Transitions by rate class: 4 branches at each distinct rate.
  const bool classes = !cache.table.per_site;
  if (classes) {
    q.cls = cache.table.cls;
    q.class_rho = cache.table.rates;
  } else {
    q.cls.clear();
    q.class_rho.clear();
  }
  std::vector<double> cu(classes ? 4 * q.class_rho.size() : 0);
  for (std::size_t c = 0; c < q.class_rho.size(); ++c) {
    const double r = q.class_rho[c];
    cu[4 * c] = quartet_u(la * r), cu[4 * c + 1] = quartet_u(lb * r), cu[4 * c + 2] = quartet_u(lc * r);
    cu[4 * c + 3] = quartet_u(ld * r);
  }
  for (std::size_t i = 0; i < q.n; ++i) {
    const double r = cache.rates[i];
    q.rho[i] = r;
    double u[4];
    if (classes) {
      std::copy_n(cu.data() + 4 * q.cls[i], 4, u);
    } else {
      u[0] = quartet_u(la * r), u[1] = quartet_u(lb * r), u[2] = quartet_u(lc * r), u[3] = quartet_u(ld * r);
    }
    double* v = q.v.data() + i * 16;
    carry(cache, cand.c_left, i, u[0], v);
    carry(cache, cand.c_right, i, u[1], v + 4);
    carry(cache, cand.b, i, u[2], v + 8);
    if (cand.root_edge()) {
      carry(cache, cand.d, i, u[3], v + 12);
    } else {
      for (int s = 0; s < 4; ++s) v[12 + s] = up.at(cand.p, i, s);
      normalise_to_max(v + 12);
    }
  }
}

double quartet_loglik(QuartetVectors& q, int tau, double t, double eps) {
  if (q.n == 0) return 0.0;
  pairing_sums(q, tau);
  return sum_terms(q, t, eps);
}

void quartet_site_logliks(QuartetVectors& q, int tau, double t, double eps, double* out) {
  pairing_sums(q, tau);
  site_terms(q, t, eps, out);
}

double quartet_best_length(QuartetVectors& q, int tau, double t, double eps) {
  pairing_sums(q, tau);
  return best_length(q, t, eps);
}

std::optional<QuartetMove> quartet_nni_test(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up,
                                            const NniCandidate& cand, bool opt_t, double eps, QuartetVectors& q) {
  if (cache.K == 0) return std::nullopt;
  quartet_vectors(tree, cache, up, cand, q);
  const double tc = nni_edge_length(tree.nodes, cand);
  double L[3];
  for (int tau = 0; tau < 3; ++tau) {
    pairing_sums(q, tau);
    LengthMemo memo;
    const double t = opt_t && q.n >= 16 ? best_length(q, tc, eps, memo) : tc;
    L[tau] = memo.eval(q, t, eps);
  }
  return quartet_choice(L[0], L[1], L[2], cand);
}

std::optional<QuartetMove> quartet_choice(double L0, double L1, double L2, const NniCandidate& cand) {
  if (!std::isfinite(L0) || !std::isfinite(L1) || !std::isfinite(L2)) return std::nullopt;
  if (L0 < L1) {
    if (L1 >= L2) return QuartetMove{cand.c_right, L1 - L0};
    return QuartetMove{cand.c_left, L2 - L0};
  }
  if (L0 < L2) return QuartetMove{cand.c_left, L2 - L0};
  return std::nullopt;
}

}  // namespace veskar::tree::ml
