#include "stats/tree/ml/spr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "math/vlog.hpp"
#include "stats/tree/ml/local_blen.hpp"
#include "stats/tree/ml/nni.hpp"
#include "stats/tree/ml/quartet.hpp"

namespace veskar::tree::ml {

namespace {

double floor_len(double x) { return std::isfinite(x) ? std::min(std::max(x, 1e-8), 10.0) : 1e-8; }

std::size_t sibling(const MlTree& t, std::size_t v) {
  const MlNode& p = t.nodes[*t.nodes[v].parent];
  return *p.left == v ? *p.right : *p.left;
}

[[gnu::target_clones("avx512f", "avx2", "default")]] void carry_sites(const double* u, const double* in, double* out,
                                                                      std::size_t K) {
  const double *a = in, *c = in + K, *g = in + 2 * K, *t = in + 3 * K;
  double *oa = out, *oc = out + K, *og = out + 2 * K, *ot = out + 3 * K;
  for (std::size_t k = 0; k < K; ++k) {
    const double shared = (1.0 - u[k]) / 4.0 * (((a[k] + c[k]) + g[k]) + t[k]);
    const double x0 = u[k] * a[k] + shared, x1 = u[k] * c[k] + shared;
    const double x2 = u[k] * g[k] + shared, x3 = u[k] * t[k] + shared;
    oa[k] = x0, oc[k] = x1, og[k] = x2, ot[k] = x3;
  }
}

[[gnu::target_clones("avx512f", "avx2", "default")]] void times_sites(const double* x, const double* y, double* out,
                                                                      std::size_t K) {
  for (std::size_t k = 0; k < K; ++k) {
    const double p0 = x[k] * y[k], p1 = x[K + k] * y[K + k];
    const double p2 = x[2 * K + k] * y[2 * K + k], p3 = x[3 * K + k] * y[3 * K + k];
    const double w = std::max(std::max(p0, p1), std::max(p2, p3));
    // A vector without a usable largest entry becomes all ones.
    const bool ok = w > 0.0 && w <= std::numeric_limits<double>::max();
    const double inv = ok ? 1.0 / w : 1.0;
    out[k] = ok ? p0 * inv : 1.0;
    out[K + k] = ok ? p1 * inv : 1.0;
    out[2 * K + k] = ok ? p2 * inv : 1.0;
    out[3 * K + k] = ok ? p3 * inv : 1.0;
  }
}

// ratio = sum A B C / sum E D per site (E D: the tree without the subtree, at the branch).
[[gnu::target_clones("avx512f", "avx2", "default")]] void ratio_sites(const double* A, const double* B, const double* C,
                                                                      const double* E, const double* D, double* ratio,
                                                                      std::size_t K) {
  for (std::size_t k = 0; k < K; ++k) {
    const double w0 = A[k] * B[k], w1 = A[K + k] * B[K + k];
    const double w2 = A[2 * K + k] * B[2 * K + k], w3 = A[3 * K + k] * B[3 * K + k];
    const double d = ((E[k] * D[k] + E[K + k] * D[K + k]) + E[2 * K + k] * D[2 * K + k]) + E[3 * K + k] * D[3 * K + k];
    const double n = ((w0 * C[k] + w1 * C[K + k]) + w2 * C[2 * K + k]) + w3 * C[3 * K + k];
    const bool ok =
        d > 0.0 && n > 0.0 && d <= std::numeric_limits<double>::max() && n <= std::numeric_limits<double>::max();
    ratio[k] = ok ? n / d : 1.0;
  }
}

// One subtree's search. Site vectors hold 4 doubles per cached site, state-major (state s of
// site k at s * K + k, as the cache keeps them).
class Place {
 public:
  Place(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up, const SprSearch& search,
        SprScratch& scratch)
      : t_(tree), c_(cache), up_(up), cfg_(search), sc_(scratch), K_(cache.K) {
    classes_ = !cache.table.per_site && !cache.table.cls.empty();
    if (classes_) {
      for (double r : cache.table.rates) cc_.push_back((-4.0 / 3.0) * r);
    }
  }

  std::optional<SprMove> run(std::size_t s) {
    const auto& N = t_.nodes;
    const std::size_t p = *N[s].parent, b = sibling(t_, s), g = *N[p].parent, a = sibling(t_, p);
    const double ls = N[s].length, lp = N[p].length, lb = N[b].length, la = N[a].length;
    sc_.vecs.resize(kDepthSlots + kPerDepth * (cfg_.radius + 2));
    sc_.u.resize(K_);
    sc_.ratio.resize(K_), sc_.logs.resize(K_);
    S_ = &vec(0);
    down(s, *S_);
    Cs_ = &vec(18);  // s's vector carried along its own branch, for the first scoring
    carry(*S_, ls, *Cs_);
    // The tree without s: b hangs from g with both branches' length.
    const double lpb = lp + lb;
    std::vector<double>& Db = vec(1);
    std::vector<double>& Da = vec(2);
    std::vector<double>& t0 = vec(3);
    std::vector<double>& t1 = vec(4);
    down(b, Db);
    down(a, Da);
    std::vector<double>& Og = vec(5);  // at g, everything but b's side
    carry(Da, la, t0);                 // a's message to g
    carry(Db, lpb, t1);                // b's message to g in the tree without s
    up_times(g, t0, Og);
    best_.clear();
    if (target_ && target_->x == b) {
      target_score(Og, Db, lpb);
      return std::nullopt;
    }
    // Into b's subtree (b's own branch is the current place).
    descend(b, Og, lpb, 0, false);
    // Into a's subtree: on the root's two branches a and b are one edge, already scored.
    std::vector<double>& Oa = vec(6);
    up_times(g, t1, Oa);
    descend(a, Oa, la, 1, g != t_.root);
    // Up from g: each ancestor's branch and its sibling's side.
    std::vector<double>& Dcur = vec(7);
    times(t0, t1, Dcur);
    std::size_t cur = g, depth = 1;
    while (cur != t_.root && depth <= cfg_.radius) {
      const std::size_t h = *N[cur].parent, c = sibling(t_, cur);
      const double lcur = N[cur].length, lc = N[c].length;
      std::vector<double>& Dc = vec(8);
      std::vector<double>& O = vec(9);
      down(c, Dc);
      carry(Dc, lc, t0);      // c's message to h
      carry(Dcur, lcur, t1);  // cur's message to h in the tree without s
      up_times(h, t0, O);
      consider(cur, O, Dcur, lcur);
      std::vector<double>& Oc = vec(10);
      up_times(h, t1, Oc);
      descend(c, Oc, lc, depth + 1, true);
      times(t0, t1, Dcur);
      cur = h;
      ++depth;
    }
    if (best_.empty() || target_) return std::nullopt;
    // The current place on its own lengths: places that score far below it even before their
    // branches are fitted are not fitted (most subtrees sit in their best place).
    {
      std::vector<double>& A = vec(13);
      std::vector<double>& B = vec(14);
      carry(Og, lp, A);
      carry(Db, lb, B);
      if (best_.front().score < score(A, B, *Cs_, A, B) - cfg_.fit_margin) return std::nullopt;
    }
    // The current place and the best few, each with its three branches fitted.
    const Fit base = fit(Og, Db, lpb, lb, lp, ls);
    std::optional<SprMove> out;
    double best_gain = cfg_.min_gain;
    for (std::size_t i = 0; i < best_.size(); ++i) {
      const Candidate& cd = best_[i];
      const double* O = sc_.cand.data() + (2 * i) * 4 * K_;
      const double* D = O + 4 * K_;
      std::vector<double>& Ov = vec(11);
      std::vector<double>& Dv = vec(12);
      Ov.assign(O, O + 4 * K_);
      Dv.assign(D, D + 4 * K_);
      const Fit f = fit(Ov, Dv, cd.length, 0.5 * cd.length, 0.5 * cd.length, ls);
      const double gain = f.score - base.score;
      if (gain > best_gain) {
        best_gain = gain;
        out = SprMove{s, cd.x, f.below, f.above, f.pendant, gain};
      }
    }
    return out;
  }

 public:
  // Only the score of one place: set before run.
  struct Target {
    std::size_t x;
    double below, above, pendant;
    std::optional<double> score;
  };
  std::optional<Target> target_;

 private:
  // Slots of scratch vectors: fixed ones first, then kPerDepth for each depth of the descent.
  static constexpr std::size_t kDepthSlots = 20, kPerDepth = 5;
  struct Candidate {
    std::size_t x;
    double length, score;
  };
  struct Fit {
    double below, above, pendant, score;
  };

  std::vector<double>& vec(std::size_t i) {
    auto& v = sc_.vecs[i];
    v.resize(4 * K_);
    return v;
  }

  void site_u(double len) {
    double* u = sc_.u.data();
    if (classes_) {
      double cu[RateTable::kMaxRateClasses];
      const auto& rates = c_.table.rates;
      for (std::size_t j = 0; j < rates.size(); ++j) cu[j] = quartet_u(len * rates[j]);
      const std::uint32_t* cls = c_.table.cls.data();
      for (std::size_t k = 0; k < K_; ++k) u[k] = cu[cls[k]];
    } else {
      for (std::size_t k = 0; k < K_; ++k) u[k] = quartet_u(len * c_.rates[k]);
    }
  }

  void down(std::size_t v, std::vector<double>& out) const {
    double* o = out.data();
    if (c_.leaf[v]) {
      const std::uint8_t* code = c_.letters.data() + c_.row[v] * K_;
      for (std::size_t k = 0; k < K_; ++k) {
        const double* tip = jc_tip_vector(code[k]);
        for (int s = 0; s < 4; ++s) o[s * K_ + k] = tip[s];
      }
      return;
    }
    const float* in = c_.partials.data() + c_.row[v] * 4 * K_;
    for (std::size_t i = 0; i < 4 * K_; ++i) o[i] = in[i];
  }

  // out = the vector carried along a branch of length len.
  void carry(const std::vector<double>& in, double len, std::vector<double>& out) {
    site_u(len);
    carry_sites(sc_.u.data(), in.data(), out.data(), K_);
  }

  // out = x * y site by site, largest entry 1.
  void times(const std::vector<double>& x, const std::vector<double>& y, std::vector<double>& out) const {
    times_sites(x.data(), y.data(), out.data(), K_);
  }

  // out = up(v) * y: the vector at v of everything outside v's subtree and y's side.
  void up_times(std::size_t v, const std::vector<double>& y, std::vector<double>& out) {
    std::vector<double>& U = vec(19);
    const float* in = up_.up.data() + v * 4 * K_;
    for (std::size_t i = 0; i < 4 * K_; ++i) U[i] = in[i];
    times_sites(U.data(), y.data(), out.data(), K_);
  }

  // Sum over sites of ln(sum A B C / sum E F): A, B both sides carried to the insertion point,
  // C s's vector carried along its branch; E F the tree without s at that branch (E, F the two
  // sides carried to any one point of it, or O carried the whole branch and D).
  double score(const std::vector<double>& A, const std::vector<double>& B, const std::vector<double>& C,
               const std::vector<double>& E, const std::vector<double>& F) {
    ratio_sites(A.data(), B.data(), C.data(), E.data(), F.data(), sc_.ratio.data(), K_);
    math::vlog_array(sc_.ratio.data(), sc_.logs.data(), K_);
    double sum = 0.0;
    for (std::size_t k = 0; k < K_; ++k) sum += sc_.logs[k];
    return sum;
  }

  // Scores x's branch (vectors O above, D below, length len) with s inserted at its middle.
  void consider(std::size_t x, const std::vector<double>& O, const std::vector<double>& D, double len) {
    if (target_) {
      if (x == target_->x) target_score(O, D, len);
      return;
    }
    std::vector<double>& A = vec(13);
    std::vector<double>& B = vec(14);
    carry(O, 0.5 * len, A);
    carry(D, 0.5 * len, B);
    const double f = score(A, B, *Cs_, A, B);
    if (!std::isfinite(f)) return;
    // Keep the best `fitted` places (first come first on ties), with their vectors.
    std::size_t pos = best_.size();
    while (pos > 0 && f > best_[pos - 1].score) --pos;
    if (pos >= cfg_.fitted) return;
    const std::size_t n = std::min(best_.size() + 1, cfg_.fitted);
    sc_.cand.resize(n * 2 * 4 * K_);
    if (best_.size() < n) best_.push_back({});
    for (std::size_t i = n - 1; i > pos; --i) {
      best_[i] = best_[i - 1];
      std::copy_n(sc_.cand.data() + (i - 1) * 8 * K_, 8 * K_, sc_.cand.data() + i * 8 * K_);
    }
    best_[pos] = {x, len, f};
    std::copy(O.begin(), O.end(), sc_.cand.data() + pos * 8 * K_);
    std::copy(D.begin(), D.end(), sc_.cand.data() + pos * 8 * K_ + 4 * K_);
  }

  void target_score(const std::vector<double>& O, const std::vector<double>& D, double len) {
    std::vector<double>& A = vec(13);
    std::vector<double>& B = vec(14);
    std::vector<double>& C = vec(15);
    carry(O, target_->above, A);
    carry(D, target_->below, B);
    carry(*S_, target_->pendant, C);
    std::vector<double>& E = vec(16);
    carry(O, len, E);
    target_->score = score(A, B, C, E, D);
  }

  // x (branch of length len, vector O at its top) and x's subtree down to the radius.
  void descend(std::size_t x, const std::vector<double>& O, double len, std::size_t depth, bool score_x) {
    const std::size_t slot = kDepthSlots + kPerDepth * depth;
    if (score_x) {
      std::vector<double>& D = vec(slot);
      down(x, D);
      consider(x, O, D, len);
    }
    const MlNode& nd = t_.nodes[x];
    if (depth >= cfg_.radius || !nd.internal()) return;
    std::vector<double>& U = vec(slot + 1);  // at x, from above
    carry(O, len, U);
    for (std::size_t z : {*nd.left, *nd.right}) {
      const std::size_t w = z == *nd.left ? *nd.right : *nd.left;
      std::vector<double>& m = vec(slot + 2);
      std::vector<double>& Dw = vec(slot + 3);
      down(w, Dw);
      carry(Dw, t_.nodes[w].length, m);
      std::vector<double>& Oz = vec(slot + 4);
      times(U, m, Oz);
      descend(z, Oz, t_.nodes[z].length, depth + 1, true);
    }
  }

  // The three branches around the insertion fitted in turn, twice: s's, x's part below, the
  // part above. Returns the lengths and the score at them.
  Fit fit(const std::vector<double>& O, const std::vector<double>& D, double len, double below, double above,
          double pendant) {
    std::vector<double>& A = vec(13);
    std::vector<double>& B = vec(14);
    std::vector<double>& C = vec(15);
    for (int cycle = 0; cycle < 2; ++cycle) {
      carry(O, above, A);
      carry(D, below, B);
      pendant = fit_one(A, B, *S_, pendant);
      carry(*S_, pendant, C);
      below = fit_one(A, C, D, below);
      carry(D, below, B);
      above = fit_one(B, C, O, above);
    }
    carry(O, above, A);  // B and C already carry the final lengths
    std::vector<double>& E = vec(16);
    carry(O, len, E);
    return {below, above, pendant, score(A, B, C, E, D)};
  }

  // The length of the branch to `target` that maximises the likelihood with x and y fixed.
  double fit_one(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& target,
                 double len) {
    bs_.a.resize(K_), bs_.b.resize(K_), bs_.c.resize(K_), bs_.cls.resize(K_);
    bs_.cc.clear();
    if (classes_) bs_.cc = cc_;
    for (std::size_t k = 0; k < K_; ++k) {
      double sw = 0.0, st = 0.0, wt = 0.0;
      for (int s = 0; s < 4; ++s) {
        const double w = x[s * K_ + k] * y[s * K_ + k];
        sw += w;
        st += target[s * K_ + k];
        wt += w * target[s * K_ + k];
      }
      const double a = 0.25 * sw * st;
      bs_.a[k] = a;
      bs_.b[k] = wt - a;
      const double c = (-4.0 / 3.0) * c_.rates[k];
      bs_.c[k] = c;
      if (classes_) {
        bs_.cls[k] = c_.table.cls[k];
      } else {
        bs_.cls[k] = static_cast<std::uint32_t>(bs_.cc.size());
        bs_.cc.push_back(c);
      }
    }
    bs_.e.resize(bs_.cc.size());
    return newton_fit(bs_, len);  // within [1e-8, 10]
  }

  const MlTree& t_;
  const JcSiteCache& c_;
  const UpPartials& up_;
  const SprSearch& cfg_;
  SprScratch& sc_;
  std::size_t K_;
  bool classes_ = false;
  std::vector<double> cc_;
  std::vector<double>* S_ = nullptr;   // s's vector
  std::vector<double>* Cs_ = nullptr;  // carried along s's branch
  std::vector<Candidate> best_;
  BranchSites bs_;
};

}  // namespace

bool spr_movable(const MlTree& tree, std::size_t s) {
  if (s >= tree.nodes.size() || !tree.nodes[s].parent) return false;
  return tree.nodes[*tree.nodes[s].parent].parent.has_value();
}

std::optional<SprMove> spr_best_move(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up, std::size_t s,
                                     const SprSearch& search, SprScratch& scratch) {
  if (!spr_movable(tree, s) || cache.K == 0 || search.fitted == 0) return std::nullopt;
  return Place(tree, cache, up, search, scratch).run(s);
}

std::optional<double> spr_place_score(const MlTree& tree, const JcSiteCache& cache, const UpPartials& up, std::size_t s,
                                      std::size_t x, double below, double above, double pendant, std::size_t radius) {
  if (!spr_movable(tree, s) || cache.K == 0) return std::nullopt;
  const SprSearch search{radius, 1, 0.0, 0.0};
  SprScratch scratch;
  Place place(tree, cache, up, search, scratch);
  place.target_ = Place::Target{x, below, above, pendant, std::nullopt};
  place.run(s);
  return place.target_->score;
}

std::vector<std::size_t> spr_move_nodes(const MlTree& tree, const SprMove& mv) {
  const auto& N = tree.nodes;
  const std::size_t p = *N[mv.s].parent;
  std::vector<std::size_t> out{mv.s, p, sibling(tree, mv.s), *N[p].parent, mv.x, *N[mv.x].parent};
  // The path from p up to the lowest common ancestor with x, then from x up to it.
  std::vector<std::size_t> up_p;
  for (std::optional<std::size_t> v = p; v; v = N[*v].parent) up_p.push_back(*v);
  std::optional<std::size_t> v = mv.x;
  for (; v && std::find(up_p.begin(), up_p.end(), *v) == up_p.end(); v = N[*v].parent) out.push_back(*v);
  if (v) {
    for (std::size_t w : up_p) {
      out.push_back(w);
      if (w == *v) break;
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void spr_apply(MlTree& tree, const SprMove& mv) {
  auto& N = tree.nodes;
  const std::size_t s = mv.s, p = *N[s].parent, b = sibling(tree, s), g = *N[p].parent, x = mv.x;
  replace_child(N[g], p, b);
  N[b].parent = g;
  N[b].length = floor_len(N[b].length + N[p].length);
  const std::size_t y = *N[x].parent;
  replace_child(N[y], x, p);
  N[p].parent = y;
  if (*N[p].left == b) N[p].left = x;
  else N[p].right = x;
  N[x].parent = p;
  N[x].length = floor_len(mv.below);
  N[p].length = floor_len(mv.above);
  N[s].length = floor_len(mv.pendant);
}

}  // namespace veskar::tree::ml
