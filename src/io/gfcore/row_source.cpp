/*
 * Wraps RowSource::next_row, which fills a caller-sized buffer, into a GenotypeRow value, or
 * nullopt at the end.
 */
#include "io/gfcore/row_source.hpp"

namespace veskar::gfcore {

std::optional<GenotypeRow> next_source_row(RowSource& source) {
  GenotypeRow row;
  // Every slot starts as kMissingValue, and the buffer is exactly the width next_row expects.
  row.values.assign(source.sample_ids().size(), kMissingValue);
  if (!source.next_row(row.site, row.values.data())) return std::nullopt;
  return row;
}

}  // namespace veskar::gfcore
