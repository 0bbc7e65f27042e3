// BIONJ: neighbour joining that carries a variance for every distance and gives a joined
// node the variance-weighted mix of its members' distances.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "common/env.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::tree::nj {

// The variance model of a pair: binom e(1-e)/c, dist (the distance itself), jc (binom over
// the squared JC69 slope), auto (dist and jc, the shorter tree kept), or the environment's.
enum class BionjVarMode { Binom, Dist, Jc, Auto, Environment };

// VESKAR_BIONJ_VAR_MODE: unset (or not UTF-8) is dist; a blank value is jc; an unknown word
// fails with ValueError "invalid VESKAR_BIONJ_VAR_MODE='{}' (expected one of: jc, dist, binom, auto)".
BionjVarMode read_bionj_var_mode(const EnvSnapshot& env);

// The Newick text (ending in ";"); min_overlap >= 1. Mode Environment reads the mode from
// `env` here, so an unknown word fails this builder alone. VESKAR_BIONJ_PROFILE writes the
// tree lengths to standard error.
// hooks.interrupt is called between joins and groups of distance rows.
std::string bionj_newick(const AlignmentView& aln, std::vector<std::string> names, std::uint64_t min_overlap,
                         const Pool& pool, BionjVarMode mode, const EnvSnapshot& env, const CallHooks& hooks);

}  // namespace veskar::tree::nj
