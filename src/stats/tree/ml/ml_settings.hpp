// The VESKAR_ML_* settings of one maximum-likelihood call, read once from the call's snapshot
// before its work starts and passed down: a setting keeps one value for every tree the call
// builds (the bootstrap replicates too).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/env.hpp"
#include "stats/tree/ml/cat_rates.hpp"
#include "stats/tree/ml/compat.hpp"
#include "stats/tree/ml/jc_engine.hpp"
#include "stats/tree/ml/nni.hpp"

namespace veskar::tree::ml {

struct MlSettings {
  // The snapshot itself: the SH-like supports read theirs where they need them, since a bad
  // VESKAR_ML_SHLIKE_EPS is an error of the support step only.
  EnvSnapshot env;
  std::uint64_t bootstrap_seed = 0;  // VESKAR_ML_BOOTSTRAP_SEED
  JcParallel jc;
  NniSettings nni_exact, nni_approx;
  CompatConfig compat;
  CatConfig cat;
  bool compat_strict_ambiguity = true;  // VESKAR_ML_COMPAT_STRICT_AMBIG
  bool compat_jc_start = true;          // VESKAR_ML_COMPAT_JC_INIT, VESKAR_ML_COMPAT_JC_INIT_SMALL_TAXA
  bool compat_nj_update_sums = true;    // VESKAR_ML_COMPAT_NJ_UPDATE_SUMS
};

// The settings of a call on an alignment of n_taxa x n_sites (some defaults follow its size).
MlSettings read_ml_settings(const EnvSnapshot& env, std::size_t n_taxa, std::size_t n_sites);

}  // namespace veskar::tree::ml
