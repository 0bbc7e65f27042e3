// A genotype source read strictly in file order (VCF, HapMap): header sample IDs, then one
// decoded row at a time with one value per header sample.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "io/gfcore/genotype_row.hpp"
#include "io/gfcore/site_info.hpp"
#include "io/gfcore/snp_qc.hpp"

namespace veskar::gfcore {

class RowSource {
 public:
  virtual ~RowSource() = default;
  const std::vector<std::string>& sample_ids() const noexcept { return sample_ids_; }
  // Decodes the next usable record into site and values (sample_ids().size() floats).
  // Returns false at the end of the input. A read or decompression error throws
  // RuntimeError "{path}:{line}: {error}": a damaged file never reads as its end.
  virtual bool next_row(SiteInfo& site, float* values) = 0;

  SnpQcParams qc;  // stored for the caller; the source never applies it

 protected:
  std::vector<std::string> sample_ids_;
};

// The next row of a source as a GenotypeRow, or nullopt at the end.
std::optional<GenotypeRow> next_source_row(RowSource& source);

}  // namespace veskar::gfcore
