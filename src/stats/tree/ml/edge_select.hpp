// Which NNI candidate edges a pass of the compatibility search evaluates when an edge budget
// is in force: the shortest edges, an evenly spaced window that sweeps round the candidate list
// from pass to pass, or a mix of both. The cursor belongs to the caller and lives across passes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "stats/tree/ml/nni.hpp"

namespace veskar::tree::ml {

enum class EdgeSelect { ShortestFirst, Sweep, Hybrid };

// The strategy named by a setting's text as set (VESKAR_ML_COMPAT_EDGE_SELECT): unset is
// ShortestFirst, and so is text that is not valid UTF-8; otherwise the trimmed, lower-cased
// word: short/shortest/blen, sweep/window/rr/roundrobin, anything else Hybrid.
EdgeSelect parse_edge_select(std::optional<std::string_view> raw_value);

// The candidates to evaluate, in evaluation order; a budget of 0 or at least the candidate
// count takes all of them and leaves the cursor.
std::vector<NniCandidate> compat_select_edges(const MlTree& tree, const std::vector<NniCandidate>& candidates,
                                              std::size_t budget, std::size_t& cursor, EdgeSelect strategy);
// `count` candidates evenly spaced from the cursor (all of them when count >= their number).
std::vector<NniCandidate> sweep_edge_window(const std::vector<NniCandidate>& candidates, std::size_t count,
                                            std::size_t& cursor);

}  // namespace veskar::tree::ml
