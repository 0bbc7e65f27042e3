// A chunk as the readers hand it over: a row-major float32 matrix of markers x selected
// samples and one site record per row (alleles swapped on a row turned to its minor allele).
#pragma once

#include <cstddef>
#include <vector>

#include "common/uninit_buffer.hpp"
#include "io/gfcore/site_info.hpp"

namespace veskar::gfreader {

struct GenotypeChunk {
  UninitVector<float> values;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<gfcore::SiteInfo> sites;
};

}  // namespace veskar::gfreader
