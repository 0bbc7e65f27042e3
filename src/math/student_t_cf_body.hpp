// incomplete_beta_cf for eight argument sets side by side, in the vector types of the
// compiler. Included by the per-instruction-set source after its target pragma; the loop
// is the scalar one lane by lane (same operations, same order, same floors, same stop
// test per lane), so its results equal incomplete_beta_cf bit for bit.
#pragma once

#include "math/student_t_lanes.hpp"  // already included before the pragma

namespace veskar::math::cf_lanes {
namespace {  // one copy per including source, built for its instruction set

using namespace cf_limits;
constexpr int kLanes = 8;

typedef double v8d __attribute__((vector_size(64)));
typedef long long v8l __attribute__((vector_size(64)));

// incomplete_beta_cf for eight argument sets at once: the same operations in the same order
// per lane; a lane that met the stop test keeps its h while the others go on.
inline void incomplete_beta_cf8_lanes(const CfTerms* const* terms, const double* x_in, double* out) {
  v8d x, first;
  for (int l = 0; l < kLanes; ++l) {
    x[l] = x_in[l];
    first[l] = terms[l]->first;
  }
  // In place, so that no vector crosses a call boundary (their ABI depends on the target).
  const v8l sign_off = v8l{} + 0x7fffffffffffffffLL;
  const v8d fp_min = v8d{} + kFpMin, inv_fp_min = v8d{} + kInvFpMin;
  auto tiny = [&](const v8d& v, v8l& out) {
    out = reinterpret_cast<v8d>(reinterpret_cast<v8l>(v) & sign_off) < kFpMin;
  };
  v8l mask;
  auto recip_floored = [&](v8d& v) {
    tiny(v, mask);
    v = mask ? inv_fp_min : 1.0 / v;
  };
  auto floor_small = [&](v8d& v) {
    tiny(v, mask);
    v = mask ? fp_min : v;
  };
  v8d c = v8d{} + 1.0;
  v8d d = 1.0 - first * x;
  recip_floored(d);
  v8d h = d;
  v8l done = v8l{};
  for (int m = 1; m <= kMaxTerms; ++m) {
    v8d odd, even;
    for (int l = 0; l < kLanes; ++l) {
      odd[l] = terms[l]->odd[m];
      even[l] = terms[l]->even[m];
    }
    v8d aa = odd * x;
    d = 1.0 + aa * d;
    recip_floored(d);
    c = 1.0 + aa / c;
    floor_small(c);
    v8d next = h * (d * c);
    aa = even * x;
    d = 1.0 + aa * d;
    recip_floored(d);
    c = 1.0 + aa / c;
    floor_small(c);
    const v8d del = d * c;
    next = next * del;
    h = done ? h : next;
    const v8d off = del - 1.0;
    done = done | (reinterpret_cast<v8d>(reinterpret_cast<v8l>(off) & sign_off) < kEps);
    bool all = true;
    for (int l = 0; l < kLanes; ++l) all = all && done[l] != 0;
    if (all) break;
  }
  for (int l = 0; l < kLanes; ++l) out[l] = h[l];
}

}  // namespace
}  // namespace veskar::math::cf_lanes
