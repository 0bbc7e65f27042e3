// Maximum-likelihood tree binding. The call keeps the interpreter lock; long support runs check
// for Ctrl+C between replicates and batches of edges.
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "module/tree_args.hpp"
#include "stats/tree/ml/ml_entry.hpp"

namespace veskar::py {

VESKAR_FUNCTION(ml_newick_from_alignment_u8,
                "ml_newick_from_alignment_u8(aln, sample_ids, min_overlap=1, max_taxa=2000, threads=0, "
                "ml_mode=\"exact\", bootstrap_niter=0, support_mode=\"bootstrap\")",
                "") {
  auto aln = args.array<const std::uint8_t, 2>("aln");
  auto names = args.strings("sample_ids");
  tree::ml::MlOptions opt;
  opt.tree = read_tree_options(args);
  opt.mode = args.str("ml_mode", "exact");
  opt.bootstrap_niter = args.u64("bootstrap_niter", 0);
  opt.support_mode = args.str("support_mode", "bootstrap");
  // The call keeps the interpreter lock: a pending Ctrl+C propagates as the interpreter raised it,
  // and no other thread can change the settings while the core reads them from the snapshot.
  const CallContext ctx{.pool = PoolPolicy::bounded_from_threads(opt.tree.threads),
                        .hooks = {.interrupt = interrupt_hook()},
                        .env = EnvSnapshot::capture()};
  const std::string text = tree::ml::ml_newick_from_alignment(strided_view(aln), names, opt, ctx);
  return from_string(text).release();
}

}  // namespace veskar::py
