// The options the tree entries share, read the same way by each.
#pragma once

#include "module/binding.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::py {

// min_overlap, max_taxa, threads: read in the order both signatures list them, so the first
// bad one is the one reported.
inline tree::TreeOptions read_tree_options(const Args& args) {
  tree::TreeOptions opt;
  opt.min_overlap = args.u64("min_overlap", opt.min_overlap);
  opt.max_taxa = args.u64("max_taxa", opt.max_taxa);
  opt.threads = args.u64("threads", opt.threads);
  return opt;
}

}  // namespace veskar::py
