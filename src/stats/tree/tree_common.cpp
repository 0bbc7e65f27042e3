#include "stats/tree/tree_common.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/error.hpp"

namespace veskar::tree {

PoolHandle tree_pool(std::uint64_t threads) {
  // A request far beyond the machine is clamped: results never depend on the worker count,
  // and a pool of a million threads would only exhaust the process.
  const std::size_t bound =
      std::min<std::size_t>(std::max<std::size_t>(4 * available_parallelism(), 8), kMaxPoolWorkers);
  const std::size_t t =
      std::min<std::size_t>(resolve_threads(static_cast<std::size_t>(std::min<std::uint64_t>(threads, bound))), bound);
  if (t < 2) return nullptr;
  try {
    // The calling thread's cached pool of exactly t workers: a fresh arena per call would leave
    // memory behind on every call when the workers outnumber the free processors.
    return thread_pool_cache(t);
  } catch (const BoundaryError& e) {
    std::string_view m = e.message();
    if (m.starts_with("thread pool: ")) m.remove_prefix(13);
    value_error("failed to create thread pool: " + std::string(m));
  }
}

void check_tree_input(std::size_t n, std::size_t m, std::size_t n_names, std::uint64_t max_taxa,
                      std::string_view bound_note) {
  if (n < 2) value_error("need at least 2 samples to build a tree");
  if (m == 0) value_error("alignment has zero sites");
  if (n_names != n)
    value_error("sample_ids length mismatch: got " + std::to_string(n_names) + ", expected " + std::to_string(n));
  if (max_taxa == 0) value_error("max_taxa must be > 0");
  if (n > max_taxa)
    value_error("n_samples=" + std::to_string(n) + " exceeds max_taxa=" + std::to_string(max_taxa) + "; " +
                std::string(bound_note));
}

std::string newick_label(std::string_view name) {
  bool plain = true;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(name);
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('\'');
  for (char c : name) out.push_back(c == '\'' ? '_' : c);
  out.push_back('\'');
  return out;
}

}  // namespace veskar::tree
