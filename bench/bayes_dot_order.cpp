// What the index-order sums cost: one BayesA-style marker sweep (rhs = M_j . e, then
// e += d_j * M_j, fused with the next marker's dot) over a p x n float64 matrix, with the
// dot summed in index order (as the samplers do) and with eight independent partial sums
// (a reordering the samplers do not use). Prints "name seconds" lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "stats/bayes/gibbs.hpp"

using namespace veskar::bayes::detail;

namespace {

double dot8(const double* a, const double* b, std::size_t n) {
  double s[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) s[k] += a[i + k] * b[i + k];
  for (; i < n; ++i) s[0] += a[i] * b[i];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

double add_scaled_then_dot8(double* e, const double* x, double c, const double* next, std::size_t n) {
  double s[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) {
      e[i + k] += c * x[i + k];
      s[k] += next[i + k] * e[i + k];
    }
  for (; i < n; ++i) {
    e[i] += c * x[i];
    s[0] += next[i] * e[i];
  }
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

template <class F>
double best(F f) {
  double t = 1e300;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < t) t = s;
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
  const std::size_t p = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50000;
  std::vector<double> M(n * p), e(n, 0.5);
  for (std::size_t k = 0; k < M.size(); ++k) M[k] = static_cast<double>((k * 2654435761u >> 7) % 3);
  volatile double sink = 0;
  const double t_index = best([&] {
    double rhs = dot(M.data(), e.data(), n);
    for (std::size_t j = 0; j + 1 < p; ++j)
      rhs = add_scaled_then_dot(e.data(), M.data() + j * n, -1e-9 * rhs, M.data() + (j + 1) * n, n);
    sink = sink + rhs;
  });
  const double t_split = best([&] {
    double rhs = dot8(M.data(), e.data(), n);
    for (std::size_t j = 0; j + 1 < p; ++j)
      rhs = add_scaled_then_dot8(e.data(), M.data() + j * n, -1e-9 * rhs, M.data() + (j + 1) * n, n);
    sink = sink + rhs;
  });
  const double t_read = best([&] { sink = sink + dot8(M.data(), M.data(), n * p); });
  std::printf("sweep_index_order %.4f\nsweep_eight_partial_sums %.4f\nread_pass %.4f\n", t_index, t_split, t_read);
  return 0;
}
