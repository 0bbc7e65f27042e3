// Strip decoder on plain 128-bit vectors (see grm_strip_body.hpp).
#include <cstddef>
#include <cstdint>

#define GRM_STRIP_LANES 4
#define GRM_STRIP_FN strip_decoder_base
#include "stats/kinship/grm_strip_body.hpp"
