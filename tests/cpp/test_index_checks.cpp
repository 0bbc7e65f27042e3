/*
 * Tests validate_indices, which checks raw signed indices and returns them as unsigned values.
 * Every index must be at least 0 and below the bound. The first bad element, by position, is
 * reported as a RuntimeError BoundaryError named with the caller's label.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "common/index_checks.hpp"

using veskar::BoundaryError;
using veskar::validate_indices;

TEST(IndexChecks, ValidateIndices) {
  const std::int64_t ok[] = {2, 2, 0};
  // Duplicates and any order pass through unchanged, and a null pointer with count 0 gives an
  // empty result.
  EXPECT_EQ(validate_indices(ok, 3, 3, "sample_indices"), (std::vector<std::uint64_t>{2, 2, 0}));
  EXPECT_TRUE(validate_indices(nullptr, 0, 5, "row_indices").empty());

  struct Case {
    std::vector<std::int64_t> v;
    std::uint64_t bound;
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {{-1}, 10, "sample_indices", "sample_indices[0] must be >= 0, got -1"},
      {{0, 5}, 5, "row_indices", "row_indices[1] out of range: 5 >= 5"},
      // the first bad element wins
      {{1, 7, -3}, 5, "row_indices", "row_indices[1] out of range: 7 >= 5"},
      {{0, -2, 9}, 5, "sample_indices", "sample_indices[1] must be >= 0, got -2"},
  };
  for (const auto& c : cases) {
    try {
      validate_indices(c.v.data(), c.v.size(), c.bound, c.name);
      ADD_FAILURE() << c.message;
    } catch (const BoundaryError& e) {
      EXPECT_EQ(e.kind(), veskar::ErrorKind::RuntimeError);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}
