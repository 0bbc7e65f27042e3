// Adam steps toward an EM target, element by element, rows in parallel.
#include <cmath>

#include "stats/adamixture/adam_element.hpp"
#include "stats/adamixture/admx.hpp"

namespace veskar::admx {

template <class T>
void adam_step(ThreadPool& pool, const T* x0, const T* x1, const T* m, const T* v, T* x_out, T* m_out, T* v_out,
               std::size_t rows, std::size_t k, const AdamParams<T>& a, bool q_rows) {
  const AdamFactors<T> f(a.beta1, a.beta2, int_power(a.beta1, a.t), int_power(a.beta2, a.t), Bounds<T>::adam_guard);
  pool.parallel_for(0, rows, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      for (std::size_t c = j * k; c < (j + 1) * k; ++c)
        adam_element(x0[c], x1[c], m[c], v[c], a.alpha, a.beta1, a.beta2, a.epsilon, f, x_out[c], m_out[c], v_out[c]);
      if (q_rows) normalise_q_row(x_out + j * k, k);
    }
  });
}

template void adam_step<float>(ThreadPool&, const float*, const float*, const float*, const float*, float*, float*,
                               float*, std::size_t, std::size_t, const AdamParams<float>&, bool);
template void adam_step<double>(ThreadPool&, const double*, const double*, const double*, const double*, double*,
                                double*, double*, std::size_t, std::size_t, const AdamParams<double>&, bool);

}  // namespace veskar::admx
