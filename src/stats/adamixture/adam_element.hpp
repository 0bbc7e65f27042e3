// The Adam element rule and row loop shared by the Adam step functions and the optimiser.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/threads.hpp"
#include "stats/adamixture/admx.hpp"

namespace veskar::admx {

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

// Bias-correction factors from the powers b1 = beta1^t and b2 = beta2^t.
template <class T>
struct AdamFactors {
  T c1, c2, one_minus_beta1, one_minus_beta2;
  AdamFactors(T beta1, T beta2, T b1, T b2, T guard)
      : c1(std::fabs(T(1) - b1) < guard ? T(1) : T(1) / (T(1) - b1)),
        c2(std::fabs(T(1) - b2) < guard ? T(1) : T(1) / (T(1) - b2)),
        one_minus_beta1(T(1) - beta1),
        one_minus_beta2(T(1) - beta2) {}
};

// One element: reads all inputs before writing, so outputs may alias x0, m, v.
template <class T>
inline void adam_element(T x0, T x1, T m, T v, T alpha, T beta1, T beta2, T epsilon, const AdamFactors<T>& f,
                         T& x_out, T& m_out, T& v_out) {
  const T d = x1 - x0;
  const T m1 = beta1 * m + d * f.one_minus_beta1;
  const T v1 = beta2 * v + d * (d * f.one_minus_beta2);
  const T x = x0 + alpha * (m1 * f.c1) / (epsilon + std::sqrt(v1 * f.c2));
  x_out = clamp_value(x);
  m_out = m1;
  v_out = v1;
}

// One Adam step of `rows` x `k` values, rows in parallel; Q rows (q_rows) are renormalised
// after the step. x_out/m_out/v_out may be x0/m/v (in place).
template <class T>
void adam_rows(ThreadPool& pool, const T* x0, const T* x1, const T* m, const T* v, T* x_out, T* m_out, T* v_out,
               std::size_t rows, std::size_t k, T alpha, T beta1, T beta2, T epsilon, const AdamFactors<T>& f,
               bool q_rows) {
  pool.parallel_for(0, rows, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      for (std::size_t c = j * k; c < (j + 1) * k; ++c)
        adam_element(x0[c], x1[c], m[c], v[c], alpha, beta1, beta2, epsilon, f, x_out[c], m_out[c], v_out[c]);
      if (q_rows) normalise_q_row(x_out + j * k, k);
    }
  });
}

}  // namespace veskar::admx
