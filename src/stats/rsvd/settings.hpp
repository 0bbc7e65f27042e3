// The settings of the randomised SVDs, read once per call from the snapshot its entry took.
#pragma once

#include <cstddef>

#include "common/env.hpp"

namespace veskar::rsvd {

struct RsvdSettings {
  // VESKAR_ADMX_RSVD_TILE: samples per tile of the A' products (default 1024; 0 reads as 1).
  std::size_t tile = 1024;
  // VESKAR_RSVD_BED_PACKED: the packed-BED path of the streaming SVD; off only for "0", "no",
  // "off" or "false" (trimmed, any case), on when unset, empty or anything else.
  bool bed_packed = true;
};

RsvdSettings read_rsvd_settings(const EnvSnapshot& env);

}  // namespace veskar::rsvd
