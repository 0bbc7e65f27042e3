// Nearest-neighbour interchanges and the NNI hill-climb of the "exact" and "approx" modes.
#pragma once

#include <cstddef>
#include <vector>

#include "common/threads.hpp"
#include "stats/tree/ml/ml_tree.hpp"

namespace veskar::tree {

struct NniCandidate {
  std::size_t p, c, b, c_left, c_right;  // edge p-c; b = c's sibling; c's two children
};

std::vector<NniCandidate> nni_candidates(const std::vector<MlNode>& nodes);
// The first `budget` candidates by c's branch length (ascending, stable).
std::vector<NniCandidate> shortest_edge_candidates(const MlTree& tree, std::vector<NniCandidate> candidates,
                                                   std::size_t budget);
// Exchanges s (a child of c) with c's sibling b under p; lengths travel with their nodes.
void nni_swap(std::vector<MlNode>& nodes, std::size_t p, std::size_t c, std::size_t s);
void replace_child(MlNode& node, std::size_t old_child, std::size_t new_child);
// c, b, s, c's children, p: the distinct ones that have a parent.
std::vector<std::size_t> nni_affected_edges(const std::vector<MlNode>& nodes, std::size_t p, std::size_t c,
                                            std::size_t b, std::size_t s);

enum class NniMode { Exact, Approx };

// Refines the tree in place (n_taxa >= 4, at least one site).
void nni_hill_climb(MlTree& tree, const AlignmentView& aln, ThreadPool* pool, NniMode mode);

}  // namespace veskar::tree
