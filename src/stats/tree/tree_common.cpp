/*
 * Holds the shared helpers of the tree builders: building a call's pool with a pool failure
 * reported as a ValueError, validating sizes and names before any tree work, and quoting leaf
 * labels for Newick output. The checks report through value_error and return nothing, so callers
 * run them before building anything.
 */
#include "stats/tree/tree_common.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "common/error.hpp"

namespace veskar::tree {

Pool tree_call_pool(const PoolPolicy& policy) {
  try {
    return Pool(policy);
  } catch (const PoolError& e) {
    // Only a PoolError is turned into a ValueError, and its reason ends the message.
    value_error("failed to create thread pool: " + e.reason());
  }
}

void check_tree_input(std::size_t n, std::size_t m, std::size_t n_names, std::uint64_t max_taxa,
                      std::string_view bound_note) {
  // The checks run in a fixed order and the first failure is the one reported, so n = 1 with m = 0
  // names the sample count.
  if (n < 2) value_error("need at least 2 samples to build a tree");
  if (m == 0) value_error("alignment has zero sites");
  if (n_names != n)
    value_error("sample_ids length mismatch: got " + std::to_string(n_names) + ", expected " + std::to_string(n));
  // A zero max_taxa is refused on its own, before the bound test could report every n as too
  // large.
  if (max_taxa == 0) value_error("max_taxa must be > 0");
  if (n > max_taxa)
    value_error("n_samples=" + std::to_string(n) + " exceeds max_taxa=" + std::to_string(max_taxa) + "; " +
                std::string(bound_note));
}

void check_distinct_names(const std::vector<std::string>& names) {
  // Keys view the strings in names, which outlive the map; emplace keeps the first index, so
  // {"a","b","a"} reports rows 0 and 2.
  std::unordered_map<std::string_view, std::size_t> seen;
  seen.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto [at, fresh] = seen.emplace(names[i], i);
    if (!fresh)
      value_error("sample_ids names '" + names[i] + "' twice (rows " + std::to_string(at->second) + " and " +
                  std::to_string(i) + "): a tree's leaves must be told apart");
  }
}

std::string newick_label(std::string_view name) {
  bool plain = true;
  for (char ch : name) {
    // The cast makes bytes above 127 compare as large values, so non-ASCII letters force quoting.
    const auto c = static_cast<unsigned char>(ch);
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) {
      plain = false;
      break;
    }
  }
  // "s_1.a" comes back unchanged, "my sample" becomes 'my sample', and o'k becomes 'o''k'.
  if (plain) return std::string(name);
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('\'');
  // A quote inside is doubled, Newick's own escape, so that the name reads back as it was.
  for (char c : name) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

}  // namespace veskar::tree
