// Neighbour joining on a distance matrix, and the Newick text of the joins.
//
// Nodes 0..n-1 are the leaves in sample order; every join appends one internal node whose
// index is the next node id; the last node is the root. The active list is kept in increasing
// node id, which is also the order in which row sums are added and pairs are scanned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/threads.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::tree {

struct NjNode {
  bool leaf = true;
  std::string name;                 // leaves
  std::size_t left = 0, right = 0;  // internal nodes
  double left_len = 0.0, right_len = 0.0;
};

std::vector<NjNode> nj_leaves_from_names(std::vector<std::string> names);

// The distance matrix of the joining loop: node ids map to slots of a square matrix, in
// increasing id order; only the upper triangle (row i, columns j > i) is used. Removed nodes
// leave zeroed rows and columns ("holes") until the matrix is compacted, so sums in slot
// order equal sums over the active nodes in list order.
class NjMatrix {
 public:
  // Room for n leaves; fill the upper triangle of the first n rows.
  explicit NjMatrix(std::size_t n);
  std::size_t stride() const { return cap_; }
  double* data() { return d_.data(); }
  double* row(std::size_t slot) { return d_.data() + slot * cap_; }
  const double* row(std::size_t slot) const { return d_.data() + slot * cap_; }

 private:
  friend class NjJoiner;
  std::size_t cap_;
  std::size_t slots_;
  std::vector<double> d_;
  std::vector<std::size_t> slot_;  // by node id; valid for active nodes
  std::vector<std::size_t> node_;  // by slot; kNone for holes
};

// How lengths are split at a join and what happens without a finite pair.
enum class NjStyle {
  Exact,   // L = (d + (r_a - r_b) / (m - 2)) * 0.5; no valid pair is an error
  MlInit,  // L = 0.5 d + (r_a - r_b) / (2 max(m - 2, 1)); no valid pair joins the first two
};

// Runs the joins on D (n leaves already filled) and appends the internal nodes to `nodes`.
void nj_join_all(NjMatrix& D, std::vector<NjNode>& nodes, ThreadPool* pool, NjStyle style);

// Newick text of the subtree at `index`, without the final ";". Iterative: deep trees are fine.
std::string nj_newick(const std::vector<NjNode>& nodes, std::size_t index);

}  // namespace veskar::tree
