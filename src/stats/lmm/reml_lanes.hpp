// The sample passes of the per-marker REML scan for kLanes markers side by side, lane t =
// marker t, each at its own lbd, built once per instruction set.
//
// Each lane sums in the order of the one-marker evaluation (rotated_model.cpp): samples
// i = 0 .. n-1, the same products, no contraction; only ln(lbd + s[i]) is the branch-free
// logarithm of math/vlog.hpp. So every instruction set gives the same bits and a marker's
// values never depend on the markers beside it.
#pragma once

#include <cstddef>

#include "stats/lmm/rotated_model.hpp"

namespace veskar::lmm::reml_lanes {

inline constexpr std::size_t kLanes = 8;
// Widest design (covariates and the marker) the passes take; wider ones go one marker at a time.
inline constexpr std::size_t kMaxColumns = 6;

// First pass, p = m.q0 + 1 columns (the marker last). lbd: kLanes ratios. g: n rows of kLanes
// marker values. Writes w (n x kLanes: 1 / (lbd + s[i])), the lower triangle of X'WX
// (a[(l * p + k) * kLanes + t]), X'Wy (c[l * kLanes + t]), sum of ln(lbd + s[i]) (logdet[t])
// and irregular[t] != 0 when some lbd + s[i] was not a positive, normal, finite number
// (the lane's sums are then unusable).
using FitSumsFn = void (*)(const RotatedModel& m, const double* lbd, const double* g, double* w, double* a, double* c,
                           double* logdet, unsigned char* irregular);
// Second pass: r[t], the sum of w * (y - X * beta)^2 with beta[l * kLanes + t].
using ResidualFn = void (*)(const RotatedModel& m, const double* g, const double* w, const double* beta, double* r);

struct Kernels {
  FitSumsFn fit_sums;
  ResidualFn residual;
};

Kernels generic_kernels();
Kernels avx2_kernels();    // needs AVX2
Kernels avx512_kernels();  // needs AVX-512 F

// The best form the running processor supports.
const Kernels& best_kernels();

}  // namespace veskar::lmm::reml_lanes
