// The filter funnel: the rows of the depth table through the depth, quality, SNP-index,
// chromosome and position filters in a fixed order (kFunnelNames), each row counted where it
// leaves; the kept ones with their statistics, grouped by chromosome.
#pragma once

#include <vector>

#include "stats/bsa/bsa.hpp"
#include "stats/bsa/chromosomes.hpp"

namespace veskar::bsa {

struct FilteredTable {
  std::vector<ChromosomeRows> chromosomes;  // in order of first appearance, none empty
  FunnelCounts funnel{};
};

// Reads settings.input_path (its failures: io/bsaio/depth_table.hpp): opens it, reads the
// header, finds the columns, checks the bulk names, then filters the rows. A name that the
// outputs would split is RuntimeError "{path}:{line}: {what} '{name}' contains a TAB or line
// break": the bulk names at line 1, after the columns; a chromosome at the first kept row of it.
FilteredTable filter_table(const BsaSettings& settings);

}  // namespace veskar::bsa
