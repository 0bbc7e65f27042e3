// Index arrays of the entries (`sample_indices`, `row_indices`), checked against their bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veskar {

// Checks an index array against [0, bound) in order; the first bad element fails with
// RuntimeError "{name}[{i}] must be >= 0, got {v}" or "{name}[{i}] out of range: {v} >= {bound}".
// Returns the indices in input order (duplicates kept).
std::vector<std::uint64_t> validate_indices(const std::int64_t* values, std::size_t count, std::uint64_t bound,
                                            const char* name);

}  // namespace veskar
