// Adam steps toward an EM target, element by element, rows in parallel.
#include "stats/adamixture/adam_element.hpp"
#include "stats/adamixture/admx.hpp"

namespace veskar::adamixture {

// AdamStep derives its bias corrections from beta1^t and beta2^t computed from a.t (for example, t
// = 2 and beta1 = 0.8 give 0.64), then passes the rule to the shared row loop.
template <class T>
void adam_step(ThreadPool& pool, const T* x0, const T* x1, const T* m, const T* v, T* x_out, T* m_out, T* v_out,
               std::size_t rows, std::size_t k, const AdamParams<T>& a, bool q_rows) {
  adam_rows(pool, x0, x1, m, v, x_out, m_out, v_out, rows, k, AdamStep<T>(a), q_rows);
}

// The template is defined only in this file, so float and double are the only element types
// callers can link against.
template void adam_step<float>(ThreadPool&, const float*, const float*, const float*, const float*, float*, float*,
                               float*, std::size_t, std::size_t, const AdamParams<float>&, bool);
template void adam_step<double>(ThreadPool&, const double*, const double*, const double*, const double*, double*,
                                double*, double*, std::size_t, std::size_t, const AdamParams<double>&, bool);

}  // namespace veskar::adamixture
