// The body of reml_lanes.hpp's passes, included once per instruction set with
// VESKAR_RL_SET naming the Kernels getter. A vector of kLanes doubles holds one value of each
// lane; its operations are plain lane-wise IEEE ones (the build never contracts), which the
// compiler maps onto whatever registers the instruction set has.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "math/vlog.hpp"
#include "stats/lmm/reml_lanes.hpp"

// The helpers below pass whole vectors by value; they are internal and always inlined, so the
// calling convention this warning is about never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace veskar::lmm::reml_lanes {

namespace {

constexpr std::size_t L = kLanes;
using vd = double __attribute__((vector_size(sizeof(double) * L)));
using vm = std::int64_t __attribute__((vector_size(sizeof(double) * L)));

[[gnu::always_inline]] inline vd load(const double* p) {
  vd v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store(double* p, vd v) { std::memcpy(p, &v, sizeof v); }

// Lane-wise ln of values known regular; the loop over the lanes vectorises.
[[gnu::always_inline]] inline vd log_lanes(vd d) {
  alignas(64) double in[L], out[L];
  store(in, d);
  for (std::size_t t = 0; t < L; ++t) out[t] = math::log_regular(in[t]);
  return load(out);
}

template <std::size_t P>
void fit_sums_p(const RotatedModel& m, const double* lbd, const double* g, double* w, double* a_out, double* c_out,
                double* logdet, unsigned char* irregular) {
  constexpr std::size_t Q = P - 1;
  vd acc_a[P * P] = {};
  vd acc_c[P] = {};
  vd ld = {};
  vm bad = {};
  const vd lam = load(lbd);
  const std::size_t n = m.n;
  for (std::size_t i = 0; i < n; ++i) {
    const double si = m.s[i], yi = m.y_rot[i];
    const double* xi = m.xcov + i * Q;
    const vd gi = load(g + i * L);
    const vd d = lam + si;
    // Not a positive, normal, finite number (a NaN fails both tests).
    bad |= ~((d >= 2.2250738585072014e-308) & (d <= 1.7976931348623157e308));
    const vd wv = 1.0 / d;
    store(w + i * L, wv);
    ld += log_lanes(d);
    vd wx[P];
    for (std::size_t l = 0; l < Q; ++l) wx[l] = wv * xi[l];
    wx[Q] = wv * gi;
    for (std::size_t l = 0; l < P; ++l) acc_c[l] += yi * wx[l];
    for (std::size_t l = 0; l < P; ++l) {
      for (std::size_t k = 0; k < Q && k <= l; ++k) acc_a[l * P + k] += wx[l] * xi[k];
    }
    acc_a[Q * P + Q] += wx[Q] * gi;
  }
  for (std::size_t l = 0; l < P; ++l) {
    store(c_out + l * L, acc_c[l]);
    for (std::size_t k = 0; k <= l; ++k) store(a_out + (l * P + k) * L, acc_a[l * P + k]);
  }
  store(logdet, ld);
  for (std::size_t t = 0; t < L; ++t) irregular[t] = bad[t] != 0 ? 1 : 0;
}

template <std::size_t P>
void residual_p(const RotatedModel& m, const double* g, const double* w, const double* beta, double* r) {
  constexpr std::size_t Q = P - 1;
  vd acc = {};
  vd b[P];
  for (std::size_t l = 0; l < P; ++l) b[l] = load(beta + l * L);
  const std::size_t n = m.n;
  for (std::size_t i = 0; i < n; ++i) {
    const double yi = m.y_rot[i];
    const double* xi = m.xcov + i * Q;
    vd xb = {};
    for (std::size_t l = 0; l < Q; ++l) xb += xi[l] * b[l];
    xb += load(g + i * L) * b[Q];
    const vd res = yi - xb;
    acc += load(w + i * L) * (res * res);
  }
  store(r, acc);
}

void fit_sums(const RotatedModel& m, const double* lbd, const double* g, double* w, double* a, double* c,
              double* logdet, unsigned char* irregular) {
  switch (m.q0 + 1) {
    case 1: fit_sums_p<1>(m, lbd, g, w, a, c, logdet, irregular); break;
    case 2: fit_sums_p<2>(m, lbd, g, w, a, c, logdet, irregular); break;
    case 3: fit_sums_p<3>(m, lbd, g, w, a, c, logdet, irregular); break;
    case 4: fit_sums_p<4>(m, lbd, g, w, a, c, logdet, irregular); break;
    case 5: fit_sums_p<5>(m, lbd, g, w, a, c, logdet, irregular); break;
    case 6: fit_sums_p<6>(m, lbd, g, w, a, c, logdet, irregular); break;
    default: break;
  }
}

void residual(const RotatedModel& m, const double* g, const double* w, const double* beta, double* r) {
  switch (m.q0 + 1) {
    case 1: residual_p<1>(m, g, w, beta, r); break;
    case 2: residual_p<2>(m, g, w, beta, r); break;
    case 3: residual_p<3>(m, g, w, beta, r); break;
    case 4: residual_p<4>(m, g, w, beta, r); break;
    case 5: residual_p<5>(m, g, w, beta, r); break;
    case 6: residual_p<6>(m, g, w, beta, r); break;
    default: break;
  }
}

static_assert(kMaxColumns == 6, "the switches above cover 1 .. kMaxColumns columns");

}  // namespace

Kernels VESKAR_RL_SET() { return {fit_sums, residual}; }

}  // namespace veskar::lmm::reml_lanes
