// Readers of the maximum-likelihood tuning variables of a call's snapshot, on top of its
// readers: a NaN reading counts as the default (every comparison with NaN is false, so it
// would silently switch a test off or on), and counts are held in size_t.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/env.hpp"

namespace veskar::tree::ml {

inline double setting_f64(const EnvSnapshot& env, const char* name, double dflt) {
  const double v = env.f64(name, dflt);
  return std::isnan(v) ? dflt : v;
}
inline double setting_clamped(const EnvSnapshot& env, const char* name, double dflt, double lo, double hi) {
  return std::clamp(setting_f64(env, name, dflt), lo, hi);
}
inline double setting_non_negative(const EnvSnapshot& env, const char* name, double dflt) {
  const double v = setting_f64(env, name, dflt);
  return v < 0.0 ? 0.0 : v;
}
inline std::size_t setting_count(const EnvSnapshot& env, const char* name, std::uint64_t dflt) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(env.uint(name, dflt), SIZE_MAX));
}

}  // namespace veskar::tree::ml
