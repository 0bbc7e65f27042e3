// One decoded marker: a value per requested sample, in the requested order (0, 1 or 2
// copies of site.alt_allele; -9.0 for a missing call), and its site record.
#pragma once

#include <vector>

#include "io/gfcore/site_info.hpp"

namespace veskar::gfcore {

inline constexpr float kMissingValue = -9.0f;

struct GenotypeRow {
  std::vector<float> values;
  SiteInfo site;
};

}  // namespace veskar::gfcore
