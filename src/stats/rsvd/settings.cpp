/*
 * Reads the randomised-SVD settings from an environment snapshot: the tile size, never below 1,
 * and the packed-BED switch, which keeps its default when the variable is unset.
 */
#include "stats/rsvd/settings.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/ascii_case.hpp"

namespace veskar::rsvd {

RsvdSettings read_rsvd_settings(const EnvSnapshot& env) {
  RsvdSettings s;
  s.tile = static_cast<std::size_t>(std::max<std::uint64_t>(env.uint("VESKAR_ADMX_RSVD_TILE", 1024), 1));
  if (const auto w = env.word("VESKAR_RSVD_BED_PACKED")) {
    const std::string v = to_ascii_lower(w->trimmed);
    s.bed_packed = !(v == "0" || v == "no" || v == "off" || v == "false");
  }
  return s;
}

}  // namespace veskar::rsvd
