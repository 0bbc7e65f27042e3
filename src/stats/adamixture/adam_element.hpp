// The Adam element rule shared by the Adam step functions and the optimiser.
#pragma once

#include <cmath>
#include <cstdint>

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

}  // namespace veskar::admx
