/*
 * Parses the edge-selection setting and trims a list of NNI candidates to an edge budget.
 * compat_select_edges returns every candidate when the budget is 0 or covers the list. Otherwise
 * it calls shortest_edge_candidates or sweep_edge_window, or, for Hybrid, fills most of the budget
 * with a sweep window and the rest from the length-sorted list, dropping repeats.
 * sweep_edge_window moves the caller's cursor, so each pass starts further round the list.
 */
#include "stats/tree/ml/edge_select.hpp"

#include <algorithm>
#include <string>

#include "common/ascii_case.hpp"
#include "common/env.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::tree::ml {

EdgeSelect parse_edge_select(std::optional<std::string_view> raw) {
  if (!raw) return EdgeSelect::ShortestFirst;
  const auto trimmed = trim_env_value(*raw);
  if (!trimmed) return EdgeSelect::ShortestFirst;  // not valid UTF-8: as unset
  const std::string w = to_ascii_lower(*trimmed);
  if (w == "short" || w == "shortest" || w == "blen") return EdgeSelect::ShortestFirst;
  if (w == "sweep" || w == "window" || w == "rr" || w == "roundrobin") return EdgeSelect::Sweep;
  return EdgeSelect::Hybrid;
}

std::vector<NniCandidate> sweep_edge_window(const std::vector<NniCandidate>& cands, std::size_t m,
                                            std::size_t& cursor) {
  // Only the cursor's value modulo n matters, so the cursor stays valid after the candidate count
  // changes.
  const std::size_t n = cands.size();
  if (m >= n) return cands;
  std::vector<NniCandidate> out;
  out.reserve(m);
  std::vector<bool> taken(n, false);
  const std::size_t start = cursor % n;
  for (std::size_t i = 0; i < m; ++i) {
    // Positions are spread evenly from the cursor, and the 128-bit product keeps n * i from
    // overflowing. With n = 10, m = 4 and cursor 3, the steps are 0, 2, 5, 7, giving positions 3,
    // 5, 8, 0. The cursor then moves on by n / m = 2, to 5.
    const auto step = static_cast<std::size_t>(static_cast<unsigned __int128>(n) * i / m);
    std::size_t pos = (start + step) % n;
    while (taken[pos]) pos = (pos + 1) % n;  // m < n: a free position exists
    taken[pos] = true;
    out.push_back(cands[pos]);
  }
  cursor = (start + std::max<std::size_t>(n / m, 1)) % n;
  return out;
}

std::vector<NniCandidate> compat_select_edges(const MlTree& tree, const std::vector<NniCandidate>& cands,
                                              std::size_t budget, std::size_t& cursor, EdgeSelect strategy) {
  const std::size_t n = cands.size();
  if (budget == 0 || budget >= n) return cands;
  if (strategy == EdgeSelect::ShortestFirst) return shortest_edge_candidates(tree, cands, budget);
  if (strategy == EdgeSelect::Sweep) return sweep_edge_window(cands, budget, cursor);
  // Hybrid: about three quarters by the sweep, the rest by shortest edge.
  std::size_t w = 3 * budget > 7 ? 3 * budget / 4 : 1;
  w = std::min(w, budget);
  std::vector<NniCandidate> out;
  out.reserve(budget);
  auto add = [&](const std::vector<NniCandidate>& from) {
    for (const auto& cd : from) {
      if (out.size() >= budget) return;
      // Equal p, c and b count as the same candidate, so a sweep pick is not taken twice from the
      // sorted list or from the second window.
      const bool dup = std::any_of(out.begin(), out.end(),
                                   [&](const NniCandidate& x) { return x.p == cd.p && x.c == cd.c && x.b == cd.b; });
      if (!dup) out.push_back(cd);
    }
  };
  add(sweep_edge_window(cands, w, cursor));
  if (out.size() < budget) add(sort_by_edge_length(tree, cands));
  if (out.size() < budget) add(sweep_edge_window(cands, budget, cursor));
  return out;
}

}  // namespace veskar::tree::ml
