#include "stats/tree/ml/ml_settings.hpp"

namespace veskar::tree::ml {

MlSettings read_ml_settings(const EnvSnapshot& env, std::size_t n_taxa, std::size_t n_sites) {
  MlSettings s;
  s.env = env;
  s.bootstrap_seed = env.uint("VESKAR_ML_BOOTSTRAP_SEED", 20260321);
  s.jc = read_jc_parallel(env);
  s.nni_exact = read_nni_settings(env, NniMode::Exact);
  s.nni_approx = read_nni_settings(env, NniMode::Approx);
  s.compat = read_compat_config(env, n_taxa, n_sites);
  s.cat = read_cat_config(env, n_sites);
  s.compat_strict_ambiguity = env.boolean("VESKAR_ML_COMPAT_STRICT_AMBIG", true);
  // JC69 distances start the compat search at every size by default: above a few hundred taxa
  // the NJ tree on mismatch fractions is so far off that the bounded search ended below the JC69
  // NJ tree it could have started from. A bound (256 was the old one) brings the mismatch start
  // back above it.
  std::uint64_t small = env.uint("VESKAR_ML_COMPAT_JC_INIT_SMALL_TAXA", UINT64_MAX);
  if (small < 3) small = 2;
  s.compat_jc_start = env.boolean("VESKAR_ML_COMPAT_JC_INIT", n_taxa <= small);
  // Row sums recomputed at every join made the compat start O(n^3): 37 of 96 CPU seconds at 5,000
  // taxa. Updated sums give the same joins (up to Q ties within rounding); 0 recomputes them.
  s.compat_nj_update_sums = env.boolean("VESKAR_ML_COMPAT_NJ_UPDATE_SUMS", true);
  return s;
}

}  // namespace veskar::tree::ml
