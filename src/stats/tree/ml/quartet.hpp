// Quartet likelihoods around one internal edge, from a site cache and its up pass.
//
// The four subtrees of an NNI candidate: A = c's left child, B = c's right child, C = b, and
// D = everything outside p (the up vector of p), or on the root edge the holder's other child.
// Each site's four vectors are carried along their own branches and normalised by their largest
// entry. The internal branch is c's (both root children's on the root edge). Pairings:
//   tau 0: AB|CD (the tree as it is), tau 1: AC|BD (c's right child exchanged with b),
//   tau 2: AD|BC (c's left child exchanged with b).
// JC transition of a length x: u = exp(-4/3 clamp(x, 1e-8, 10)) (the 1e-8 value when x is not
// finite); (P v)_k = u v_k + (1 - u)/4 (v_A + v_C + v_G + v_T).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "stats/tree/ml/jc_engine.hpp"
#include "stats/tree/ml/nni.hpp"

namespace veskar::tree::ml {

// Per cached site: the four normalised vectors and the site's rate; reusable scratch.
struct QuartetVectors {
  std::size_t n = 0;
  std::vector<double> v;            // 16 per site: A, B, C, D
  std::vector<double> rho;          // per site
  std::vector<std::uint32_t> cls;   // per site: index into class_rho (empty: per-site rates)
  std::vector<double> class_rho;    // distinct rates
  std::vector<double> sxy, sxsy;    // per-site pairing sums of one tau (internal)
  std::vector<double> u, L, terms;  // per-site values of one evaluation (internal)
};

double quartet_u(double x);

// A 4-vector divided by its largest entry; without a positive finite entry it becomes all ones.
inline void normalise_to_max(double* v) {
  const double w = std::max(std::max(v[0], v[1]), std::max(v[2], v[3]));
  if (!(w > 0.0 && std::isfinite(w))) {
    v[0] = v[1] = v[2] = v[3] = 1.0;
    return;
  }
  for (int s = 0; s < 4; ++s) v[s] /= w;
}

void quartet_vectors(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up, const NniCandidate& cand,
                     QuartetVectors& q);
// Sum over sites of ln max(L_i, eps) for pairing tau with internal length t (eight interleaved
// partial sums, combined in a fixed order).
double quartet_loglik(QuartetVectors& q, int tau, double t, double eps);
// The per-site terms ln max(L_i, eps) of that sum, in site order.
void quartet_site_logliks(QuartetVectors& q, int tau, double t, double eps, double* out);
// The internal length of pairing tau by a fixed grid and two refinement rounds.
double quartet_best_length(QuartetVectors& q, int tau, double t, double eps);

struct QuartetMove {
  std::size_t child;  // c's child to exchange with b
  double gain;
};
// The choice among the three pairings' log-likelihoods: nothing when one is not finite or the
// tree's own pairing is at least as likely; between two equal alternatives, c's right child.
std::optional<QuartetMove> quartet_choice(double L0, double L1, double L2, const NniCandidate& cand);
// The better NNI of the candidate's edge by quartet likelihood, or nothing when the tree's
// own pairing is at least as likely (or a score is not finite).
std::optional<QuartetMove> quartet_nni_test(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up,
                                            const NniCandidate& cand, bool opt_t, double eps, QuartetVectors& q);

}  // namespace veskar::tree::ml
