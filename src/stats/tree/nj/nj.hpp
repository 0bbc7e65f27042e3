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

#include "common/call_context.hpp"
#include "common/zeroed_array.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::tree::nj {

struct NjNode {
  bool leaf = true;
  std::string name;                 // leaves
  std::size_t left = 0, right = 0;  // internal nodes
  double left_len = 0.0, right_len = 0.0;
};

std::vector<NjNode> nj_leaves_from_names(std::vector<std::string> names);

// The internal node joining nodes `left` and `right` with these branch lengths.
inline NjNode nj_join_node(std::size_t left, std::size_t right, double left_len, double right_len) {
  NjNode v;
  v.leaf = false;
  v.left = left;
  v.right = right;
  v.left_len = left_len;
  v.right_len = right_len;
  return v;
}

// The distance matrix of the joining loop: node ids map to slots of a square matrix, in
// increasing id order; only the upper triangle (row i, columns j > i) is used. Removed nodes
// leave zeroed rows and columns ("holes") until the matrix is compacted, so sums in slot
// order equal sums over the active nodes in list order.
class NjMatrix {
 public:
  // Room for n leaves; fill the upper triangle of the first n rows. ValueError "distance
  // matrix size overflow" when the matrix cannot be addressed.
  explicit NjMatrix(std::size_t n);
  std::size_t stride() const { return cap_; }
  double* data() { return d_.get(); }
  double* row(std::size_t slot) { return d_.get() + slot * cap_; }
  const double* row(std::size_t slot) const { return d_.get() + slot * cap_; }

 private:
  friend class NjJoiner;
  std::size_t cap_;
  std::size_t slots_;
  ZeroedArray<double> d_;
  std::vector<std::size_t> slot_;  // by node id; valid for active nodes
  std::vector<std::size_t> node_;  // by slot; kNone for holes
};

inline constexpr std::size_t kNoNode = static_cast<std::size_t>(-1);

// How lengths are split at a join and what happens without a finite pair.
enum class NjStyle {
  Exact,   // L = (d + (r_a - r_b) / (m - 2)) * 0.5; no valid pair is an error
  MlInit,  // L = 0.5 d + (r_a - r_b) / (2 max(m - 2, 1)); no valid pair joins the first two
};

// How the row sums follow the joins: recomputed from the matrix at every join (O(n^2) each, the
// exact builder's sums), or computed once and updated by each join's new row (O(n) each; the
// sums then differ from the recomputed ones by rounding, so only pairs whose Q values tie within
// rounding may be joined in another order).
enum class NjSums { Recompute, Update };

class NjJoiner;

// What a builder changes in the shared joining loop. Every hook runs on the calling thread.
class NjHooks {
 public:
  virtual ~NjHooks() = default;
  // After the row sums of a join: the pair (slots, left then right) to join, or false to
  // take the full search's pair.
  virtual bool choose(const NjJoiner&, std::size_t& /*sa*/, std::size_t& /*sb*/) { return false; }
  // The new node's distances by slot (dnew) and its companion values (cnew, when the loop
  // has a companion matrix) for every active slot other than sa and sb; false keeps the NJ
  // reduction.
  virtual bool new_rows(const NjJoiner&, std::size_t /*sa*/, std::size_t /*sb*/, double /*d*/, double /*left*/,
                        double /*right*/, double* /*dnew*/, double* /*cnew*/) {
    return false;
  }
  // Whether joined() reads olda and oldb: they cost a pass over the slots at every join.
  virtual bool wants_old_rows() const { return false; }
  // After nodes a and b were joined into u; unew[s], olda[s], oldb[s] are the distances of
  // the active slot s to u, a and b (olda and oldb null unless wants_old_rows()).
  virtual void joined(const NjJoiner&, std::size_t /*a*/, std::size_t /*b*/, std::size_t /*u*/, const double* /*unew*/,
                      const double* /*olda*/, const double* /*oldb*/) {}
  // The message when even the full search finds no pair (NjStyle::Exact).
  virtual const char* no_pair_message() const { return "failed to build NJ tree: no valid pair found"; }
};

// The joining loop over an NjMatrix: full row sums at every join (in list order), the pair
// of the hooks or the full search (first smallest Q in list order), lengths by `style`.
class NjJoiner {
 public:
  // `companion` (may be null) is a second matrix kept in the same slots as D (BIONJ variances).
  // `call` (may be null): its interrupt hook is called before every join.
  NjJoiner(NjMatrix& D, std::vector<NjNode>& nodes, const Pool& pool, NjStyle style, NjHooks* hooks = nullptr,
           NjMatrix* companion = nullptr, const CallHooks* call = nullptr, NjSums sums = NjSums::Recompute);
  void run();

  // State for the hooks. Slots are in node-id order; holes have node kNoNode.
  std::size_t slots() const { return D_.slots_; }
  std::size_t active_count() const { return m_; }
  std::size_t node(std::size_t slot) const { return D_.node_[slot]; }
  std::size_t slot(std::size_t node) const { return D_.slot_[node]; }
  // Entry of two distinct slots, of D or of the companion.
  double at(std::size_t i, std::size_t j) const { return i < j ? D_.row(i)[j] : D_.row(j)[i]; }
  // Upper-triangle row of a slot (columns > slot are valid).
  const double* upper_row(std::size_t slot) const { return D_.row(slot); }
  double companion_at(std::size_t i, std::size_t j) const { return i < j ? C_->row(i)[j] : C_->row(j)[i]; }
  // Row sums of this join by slot (-inf for holes).
  const std::vector<double>& row_sums() const { return r_; }
  const Pool& pool() const { return pool_; }

 private:
  std::size_t first_active(std::size_t from) const;
  void rescan_low(std::size_t p);
  void rescan_chunks(std::size_t p);
  double chunked_row_min(std::size_t p, double scale, double q0) const;
  void remove_slot(std::size_t s);
  void compact();
  bool full_search(std::size_t& sa, std::size_t& sb);
  void fill_mirror();

  NjMatrix& D_;
  NjMatrix* C_;
  std::vector<double> lo_;
  std::vector<std::size_t> arg_;
  std::vector<double> r_;
  std::vector<double> bound_, rowmin_;
  // Per row p and chunk c of kChunk columns: at most the smallest distance from p to an active
  // column of the chunk after p (a column leaving keeps it a lower bound); chunk_rmax_: the
  // largest row sum of each chunk's columns at this join. Together they bound a chunk's Q.
  std::size_t n_chunks_ = 0;
  std::vector<double> chunk_lo_, chunk_rmax_;
  std::vector<std::size_t> rows_;
  std::vector<NjNode>& nodes_;
  const Pool& pool_;
  NjStyle style_;
  NjHooks* hooks_;
  const CallHooks* call_;
  NjSums sums_;
  // D's lower triangle mirrors the upper one, so that parallel row sums read along rows.
  bool mirror_ = false;
  std::size_t m_ = 0;
};

// Runs the joins on D (n leaves already filled) and appends the internal nodes to `nodes`;
// hooks.interrupt is called before every join.
void nj_join_all(NjMatrix& D, std::vector<NjNode>& nodes, const Pool& pool, NjStyle style, const CallHooks& hooks = {},
                 NjSums sums = NjSums::Recompute);

// Appends the root joining the last two nodes a and b at distance d (half of it, or 0 when not
// finite or negative, on each side) and returns the tree's text with its ";".
std::string nj_root_text(std::vector<NjNode>& nodes, std::size_t a, std::size_t b, double d);

// Newick text of the subtree at `index`, without the final ";". Iterative: deep trees are fine.
std::string nj_newick(const std::vector<NjNode>& nodes, std::size_t index);

}  // namespace veskar::tree::nj
