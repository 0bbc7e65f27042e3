// Product kernels for any x86-64 processor (SSE2).
// Headers with library code come first, compiled for the default target.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "stats/rsvd/panel.hpp"

#define PANEL_LANES 4
#define PANEL_MAX_BLOCK 12
#define PANEL_KERNELS_FN kernels_base
#include "stats/rsvd/panel_body.hpp"
