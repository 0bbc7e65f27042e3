/*
 * Copies a signed index array into unsigned indices, failing on the first element that is negative
 * or not below the bound.
 */
#include "common/index_checks.hpp"

#include <string>

#include "common/error.hpp"

namespace veskar {

std::vector<std::uint64_t> validate_indices(const std::int64_t* values, std::size_t count, std::uint64_t bound,
                                            const char* name) {
  std::vector<std::uint64_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t v = values[i];
    if (v < 0) runtime_error(std::string(name) + "[" + std::to_string(i) + "] must be >= 0, got " + std::to_string(v));
    // Compared as unsigned after the sign check; with a bound of 0 every index is out of range.
    if (static_cast<std::uint64_t>(v) >= bound)
      runtime_error(std::string(name) + "[" + std::to_string(i) + "] out of range: " + std::to_string(v) +
                    " >= " + std::to_string(bound));
    out.push_back(static_cast<std::uint64_t>(v));
  }
  return out;
}

}  // namespace veskar
