// Maximum-likelihood tree binding. The call runs without the interpreter lock, on the borrowed
// alignment and copied names; it checks for Ctrl+C between joins, search rounds, support
// replicates and batches of edges.
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "module/tree_args.hpp"
#include "stats/tree/ml/ml_entry.hpp"

namespace veskar::py {

VESKAR_FUNCTION(ml_newick_from_alignment_u8) {
  auto aln = args.array<const std::uint8_t, 2>("aln");
  auto names = args.strings("sample_ids");
  tree::ml::MlOptions opt;
  opt.tree = read_tree_options(args);
  opt.mode = args.str("ml_mode", "compat");
  opt.bootstrap_niter = args.u64("bootstrap_niter", 0);
  opt.support_mode = args.str("support_mode", "bootstrap");
  check_sample_ids(aln, names);
  // The settings are read from a snapshot taken here, so another thread changing the
  // environment while the build runs changes nothing; a pending Ctrl+C propagates as the
  // interpreter raised it.
  const CallContext ctx{.pool = PoolPolicy::bounded_from_threads(opt.tree.threads),
                        .hooks = tree_call_hooks(),
                        .env = EnvSnapshot::capture()};
  std::string text;
  run_without_python_lock([&] { text = tree::ml::ml_newick_from_alignment(strided_view(aln), names, opt, ctx); });
  return from_string(text).release();
}

}  // namespace veskar::py
