// The Adam element rule and row loop shared by the Adam step functions and the optimiser.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/threads.hpp"
#include "stats/adamixture/admx.hpp"

namespace veskar::adamixture {

// base^e by repeated squaring.
template <class T>
inline T int_power(T base, std::uint64_t e) {
  T r = 1;
  while (true) {
    if (e & 1) r *= base;
    e >>= 1;
    if (e == 0) break;
    base *= base;
  }
  return r;
}

// The constants of one Adam step: the rates, and the bias corrections from the powers
// b1 = beta1^t and b2 = beta2^t (computed here from a.t, or given by a caller that keeps
// running products).
template <class T>
struct AdamStep {
  AdamParams<T> a;
  T c1, c2, one_minus_beta1, one_minus_beta2;
  AdamStep(const AdamParams<T>& params, T b1, T b2)
      : a(params),
        c1(std::fabs(T(1) - b1) < Bounds<T>::adam_guard ? T(1) : T(1) / (T(1) - b1)),
        c2(std::fabs(T(1) - b2) < Bounds<T>::adam_guard ? T(1) : T(1) / (T(1) - b2)),
        one_minus_beta1(T(1) - params.beta1),
        one_minus_beta2(T(1) - params.beta2) {}
  explicit AdamStep(const AdamParams<T>& params)
      : AdamStep(params, int_power(params.beta1, params.t), int_power(params.beta2, params.t)) {}
};

// One element: reads all inputs before writing, so outputs may alias x0, m, v.
template <class T>
inline void adam_element(T x0, T x1, T m, T v, const AdamStep<T>& s, T& x_out, T& m_out, T& v_out) {
  const T d = x1 - x0;
  const T m1 = s.a.beta1 * m + d * s.one_minus_beta1;
  const T v1 = s.a.beta2 * v + d * (d * s.one_minus_beta2);
  const T x = x0 + s.a.alpha * (m1 * s.c1) / (s.a.epsilon + std::sqrt(v1 * s.c2));
  x_out = clamp_value(x);
  m_out = m1;
  v_out = v1;
}

// One Adam step of `rows` x `k` values, rows in parallel; Q rows (q_rows) are renormalised
// after the step. x_out/m_out/v_out may be x0/m/v (in place).
template <class T>
void adam_rows(ThreadPool& pool, const T* x0, const T* x1, const T* m, const T* v, T* x_out, T* m_out, T* v_out,
               std::size_t rows, std::size_t k, const AdamStep<T>& s, bool q_rows) {
  pool.parallel_for(0, rows, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      for (std::size_t c = j * k; c < (j + 1) * k; ++c)
        adam_element(x0[c], x1[c], m[c], v[c], s, x_out[c], m_out[c], v_out[c]);
      if (q_rows) normalise_q_row(x_out + j * k, k);
    }
  });
}

}  // namespace veskar::adamixture
