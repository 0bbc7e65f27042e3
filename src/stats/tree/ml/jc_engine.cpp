#include "stats/tree/ml/jc_engine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/random.hpp"

namespace veskar::tree {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

struct TipTable {
  std::array<std::array<double, 4>, 256> v;
  TipTable() {
    for (auto& x : v) x = {1, 1, 1, 1};
    auto set = [&](char c, double a, double cc, double g, double t) {
      v[static_cast<unsigned char>(c)] = {a, cc, g, t};
      v[static_cast<unsigned char>(c - 'A' + 'a')] = {a, cc, g, t};
    };
    set('A', 1, 0, 0, 0);
    set('C', 0, 1, 0, 0);
    set('G', 0, 0, 1, 0);
    set('T', 0, 0, 0, 1);
    set('U', 0, 0, 0, 1);
    set('M', 1, 1, 0, 0);
    set('R', 1, 0, 1, 0);
    set('W', 1, 0, 0, 1);
    set('S', 0, 1, 1, 0);
    set('Y', 0, 1, 0, 1);
    set('K', 0, 0, 1, 1);
    set('B', 0, 1, 1, 1);
    set('D', 1, 0, 1, 1);
    set('H', 1, 1, 0, 1);
    set('V', 1, 1, 1, 0);
  }
};
const TipTable kTips;

struct Trans {
  double pd;    // P_diff
  double pspd;  // P_same - P_diff
};

Trans transition(double length, double rate) {
  const double x = rate * length;
  double e;
  if (!std::isfinite(x)) e = std::exp((-4.0 / 3.0) * 1e-8);
  else e = std::exp((-4.0 / 3.0) * std::min(std::max(x, 1e-8), 10.0));
  const double ps = 0.25 + 0.75 * e, pd = 0.25 - 0.25 * e;
  return {pd, ps - pd};
}

double rate_of(double r) { return r > 0.0 && std::isfinite(r) ? r : 1.0; }

template <class T>
inline void message(const T* L, const Trans& t, double* out) {
  const double l0 = L[0], l1 = L[1], l2 = L[2], l3 = L[3];
  const double sum = ((l0 + l1) + l2) + l3;
  out[0] = t.pd * sum + t.pspd * l0;
  out[1] = t.pd * sum + t.pspd * l1;
  out[2] = t.pd * sum + t.pspd * l2;
  out[3] = t.pd * sum + t.pspd * l3;
}

// Product of two messages normalised by its largest entry; returns W (not positive and
// finite: the site is lost).
inline double combine(const double* ml, const double* mr, double* out) {
  const double p0 = ml[0] * mr[0], p1 = ml[1] * mr[1], p2 = ml[2] * mr[2], p3 = ml[3] * mr[3];
  const double w = std::max(std::max(std::max(p0, p1), p2), p3);
  if (!(w > 0.0 && std::isfinite(w))) return w;
  out[0] = p0 / w;
  out[1] = p1 / w;
  out[2] = p2 / w;
  out[3] = p3 / w;
  return w;
}

inline bool usable(double w) { return w > 0.0 && std::isfinite(w); }

std::size_t par_threshold(const char* name, std::uint64_t fallback) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(env_uint(name, fallback), SIZE_MAX));
}

}  // namespace

const double* jc_tip_vector(std::uint8_t byte) { return kTips.v[byte].data(); }

namespace {

// One site with the caller's work buffer (one 4-vector per node).
[[gnu::target_clones("arch=icelake-server", "avx2", "default")]] double site_loglik(
    const MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& post, std::size_t site, double rate,
    std::vector<double>& work, const std::vector<Trans>* unit) {
  if (site >= aln.cols) value_error("site index out of range in ML likelihood");
  const auto& nodes = tree.nodes;
  work.resize(nodes.size() * 4);
  double logsum = 0.0;
  double ml[4], mr[4];
  for (std::size_t v : post) {
    const MlNode& nd = nodes[v];
    double* out = work.data() + v * 4;
    if (!nd.internal()) {
      if (!nd.sample) value_error("ML leaf node missing sample index");
      if (*nd.sample >= aln.rows) value_error("ML leaf sample index out of range");
      const double* tip = kTips.v[aln.at(*nd.sample, site)].data();
      std::copy(tip, tip + 4, out);
      continue;
    }
    const std::size_t l = *nd.left, r = *nd.right;
    // Transitions at rate 1 come precomputed per node (the same values).
    const bool pre = unit && rate == 1.0;
    message(work.data() + l * 4, pre ? (*unit)[l] : transition(nodes[l].length, rate), ml);
    message(work.data() + r * 4, pre ? (*unit)[r] : transition(nodes[r].length, rate), mr);
    const double w = combine(ml, mr, out);
    if (!usable(w)) return kNegInf;
    logsum += std::log(w);
  }
  const double* root = work.data() + tree.root * 4;
  const double S = ((root[0] + root[1]) + root[2]) + root[3];
  if (!usable(S)) return kNegInf;
  return logsum + std::log(0.25 * S);
}

// Partials and scales of cached sites [b, e); values[k] is the site's log-likelihood.
[[gnu::target_clones("arch=icelake-server", "avx2", "default")]] void cache_sites(
    const MlTree& tree, const AlignmentView& aln, JcSiteCache& c, const std::vector<Trans>& unit,
    std::vector<double>& values, std::size_t b, std::size_t e) {
  double ml[4], mr[4], out[4];
  for (std::size_t k = b; k < e; ++k) {
    float* part = c.partials.data() + k * c.N * 4;
    float* scl = c.scales.data() + k * c.N;
    const std::size_t site = c.sites[k];
    double value = kNegInf;
    bool lost = false;
    for (std::size_t v : c.post) {
      const MlNode& nd = tree.nodes[v];
      if (!nd.internal()) {
        const double* tip = jc_tip_vector(aln.at(*nd.sample, site));
        for (int s = 0; s < 4; ++s) part[v * 4 + s] = static_cast<float>(tip[s]);
        scl[v] = 0.0f;
        continue;
      }
      const std::size_t l = *nd.left, r = *nd.right;
      const Trans tl = c.unit_rates ? unit[l] : transition(tree.nodes[l].length, c.rates[k]);
      const Trans tr = c.unit_rates ? unit[r] : transition(tree.nodes[r].length, c.rates[k]);
      message(part + l * 4, tl, ml);
      message(part + r * 4, tr, mr);
      const double w = combine(ml, mr, out);
      if (!usable(w)) {
        lost = true;
        break;
      }
      for (int s = 0; s < 4; ++s) part[v * 4 + s] = static_cast<float>(out[s]);
      scl[v] = static_cast<float>((std::log(w) + static_cast<double>(scl[l])) + static_cast<double>(scl[r]));
    }
    if (!lost) {
      const float* root = part + c.post.back() * 4;
      const double S = ((static_cast<double>(root[0]) + root[1]) + root[2]) + root[3];
      if (usable(S)) value = std::log(0.25 * S) + static_cast<double>(scl[c.post.back()]);
    }
    values[k] = value;
  }
}

}  // namespace

double jc_site_loglik(const MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& post,
                      std::size_t site, double rate) {
  std::vector<double> work;
  return site_loglik(tree, aln, post, site, rate, work, nullptr);
}

double ml_total_loglik(const MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& sites,
                       ThreadPool* pool, const std::vector<double>* rates) {
  const auto post = ml_postorder(tree);
  auto rate_at = [&](std::size_t site) { return rates && site < rates->size() ? rate_of((*rates)[site]) : 1.0; };
  std::vector<Trans> unit(tree.nodes.size());
  for (std::size_t v = 0; v < unit.size(); ++v) unit[v] = transition(tree.nodes[v].length, 1.0);
  const std::size_t threshold = par_threshold("VESKAR_ML_LOGLIK_PAR_MIN_SITES", 16384);
  if (sites.size() < threshold) {
    std::vector<double> work(tree.nodes.size() * 4, 0.0);
    double sum = 0.0;
    for (std::size_t s : sites) {
      const double v = site_loglik(tree, aln, post, s, rate_at(s), work, &unit);
      if (!std::isfinite(v)) return kNegInf;
      sum += v;
    }
    return sum;
  }
  std::vector<double> values(sites.size());
  pool_parallel_for(pool, 0, sites.size(), [&](std::size_t b, std::size_t e) {
    std::vector<double> work(tree.nodes.size() * 4, 0.0);
    for (std::size_t i = b; i < e; ++i)
      values[i] = site_loglik(tree, aln, post, sites[i], rate_at(sites[i]), work, &unit);
  });
  double sum = 0.0;
  for (double v : values) {
    if (!std::isfinite(v)) return kNegInf;
    sum += v;
  }
  return sum;
}

JcSiteCache build_jc_site_cache(const MlTree& tree, const AlignmentView& aln, std::vector<std::size_t> sites,
                                ThreadPool* pool, const std::vector<double>* rates) {
  JcSiteCache c;
  c.N = tree.nodes.size();
  if (c.N == 0) value_error("empty tree in JC site cache");
  c.post = ml_postorder(tree);
  for (std::size_t s : sites) {
    if (s >= aln.cols) value_error("site index out of range when building JC cache");
    if (rates && s >= rates->size()) value_error("site index out of range for CAT-lite site rates");
  }
  c.K = sites.size();
  c.sites = std::move(sites);
  c.rates.resize(c.K);
  for (std::size_t k = 0; k < c.K; ++k) {
    c.rates[k] = rates ? rate_of((*rates)[c.sites[k]]) : 1.0;
    if (c.rates[k] != 1.0) c.unit_rates = false;
  }
  for (std::size_t v : c.post) {
    const MlNode& nd = tree.nodes[v];
    if (nd.internal()) continue;
    if (!nd.sample) value_error("ML leaf node missing sample index in JC cache");
    if (*nd.sample >= aln.rows) value_error("ML leaf sample index out of range in JC cache");
  }
  c.partials.assign(c.K * c.N * 4, 0.0f);
  c.scales.assign(c.K * c.N, 0.0f);
  std::vector<Trans> unit(c.N);
  if (c.unit_rates)
    for (std::size_t v = 0; v < c.N; ++v) unit[v] = transition(tree.nodes[v].length, 1.0);
  std::vector<double> values(c.K);
  auto sites_body = [&](std::size_t b, std::size_t e) { cache_sites(tree, aln, c, unit, values, b, e); };
  if (c.K < par_threshold("VESKAR_ML_CACHE_PAR_MIN_SITES", 128)) sites_body(0, c.K);
  else pool_parallel_for(pool, 0, c.K, sites_body);
  c.total = 0.0;
  for (double v : values) {
    if (!std::isfinite(v)) {
      c.total = kNegInf;
      break;
    }
    c.total += v;
  }
  return c;
}

UpPartials jc_up_pass(const MlTree& tree, const JcSiteCache& cache, ThreadPool* pool) {
  UpPartials u;
  u.K = cache.K;
  u.N = cache.N;
  u.up.assign(cache.K * cache.N * 4, 0.0f);
  if (tree.root >= cache.N) value_error("ML tree root out of range");
  std::vector<std::size_t> stack{tree.root};
  while (!stack.empty()) {
    const std::size_t v = stack.back();
    stack.pop_back();
    u.pre.push_back(v);
    const MlNode& nd = tree.nodes[v];
    if (nd.internal()) {
      stack.push_back(*nd.right);
      stack.push_back(*nd.left);
    }
  }
  auto body = [&](std::size_t b, std::size_t e) {
    double ml[4], mr[4];
    for (std::size_t k = b; k < e; ++k) {
      const double rate = cache.rates[k];
      float* up = u.up.data() + k * cache.N * 4;
      for (int s = 0; s < 4; ++s) up[tree.root * 4 + s] = 0.25f;
      for (std::size_t g : u.pre) {
        const MlNode& nd = tree.nodes[g];
        if (!nd.internal()) continue;
        const std::size_t l = *nd.left, r = *nd.right;
        const Trans tl = transition(tree.nodes[l].length, rate), tr = transition(tree.nodes[r].length, rate);
        message(cache.vec(r, k), tr, mr);
        message(cache.vec(l, k), tl, ml);
        const float* ug = up + g * 4;
        auto child_up = [&](std::size_t child, const double* sibling, const Trans& t) {
          double q[4];
          for (int s = 0; s < 4; ++s) q[s] = static_cast<double>(ug[s]) * sibling[s];
          const double sum = ((q[0] + q[1]) + q[2]) + q[3];
          double o[4];
          for (int s = 0; s < 4; ++s) o[s] = t.pd * sum + t.pspd * q[s];
          const double w = std::max(std::max(std::max(o[0], o[1]), o[2]), o[3]);
          float* dst = up + child * 4;
          if (!usable(w)) {
            for (int s = 0; s < 4; ++s) dst[s] = 1.0f;
            return;
          }
          for (int s = 0; s < 4; ++s) dst[s] = static_cast<float>(o[s] / w);
        };
        child_up(l, mr, tl);
        child_up(r, ml, tr);
      }
    }
  };
  if (cache.K < par_threshold("VESKAR_ML_UP_PAR_MIN_SITES", 128)) body(0, cache.K);
  else pool_parallel_for(pool, 0, cache.K, body);
  return u;
}

[[gnu::target_clones("arch=icelake-server", "avx2", "default")]] double cache_eval_loglik(
    const MlTree& tree, const JcSiteCache& cache, const std::vector<std::size_t>& affected, CacheEvalScratch& scratch) {
  if (affected.empty()) return cache.total;
  const std::size_t A = affected.size();
  if (scratch.position.size() < cache.N) scratch.position.assign(cache.N, kAbsent);
  scratch.vec.resize(A * 4);
  scratch.scale.resize(A);
  for (std::size_t i = 0; i < A; ++i) scratch.position[affected[i]] = i;
  struct Reset {
    CacheEvalScratch& s;
    const std::vector<std::size_t>& a;
    ~Reset() {
      for (std::size_t v : a) s.position[v] = kAbsent;
    }
  } reset{scratch, affected};
  // Per affected node: where each child's vector comes from, and its transition when every
  // rate is 1 (the lengths do not change during the evaluation).
  struct Step {
    std::size_t l, r, pl, pr;
    Trans tl, tr;
  };
  std::vector<Step> plan(A);
  for (std::size_t i = 0; i < A; ++i) {
    const MlNode& nd = tree.nodes[affected[i]];
    if (!nd.internal()) {
      if (cache.K == 0) continue;
      value_error("affected node is not internal in cache eval");
    }
    Step& st = plan[i];
    st.l = *nd.left;
    st.r = *nd.right;
    st.pl = scratch.position[st.l];
    st.pr = scratch.position[st.r];
    if (cache.unit_rates) {
      st.tl = transition(tree.nodes[st.l].length, 1.0);
      st.tr = transition(tree.nodes[st.r].length, 1.0);
    }
  }
  const std::size_t root = cache.post.back();
  const std::size_t proot = scratch.position[root];
  double* svec = scratch.vec.data();
  double* sscale = scratch.scale.data();
  double total = 0.0;
  double ml[4], mr[4];
  for (std::size_t k = 0; k < cache.K; ++k) {
    const float* part = cache.partials.data() + k * cache.N * 4;
    const float* scl = cache.scales.data() + k * cache.N;
    for (std::size_t i = 0; i < A; ++i) {
      const Step& st = plan[i];
      Trans a = st.tl, b = st.tr;
      if (!cache.unit_rates) {
        a = transition(tree.nodes[st.l].length, cache.rates[k]);
        b = transition(tree.nodes[st.r].length, cache.rates[k]);
      }
      // A child's vector and scale: recomputed this site when the child is affected, else cached.
      auto child = [&](std::size_t node, std::size_t pos, const Trans& t, double* m) {
        if (pos != kAbsent) {
          message(svec + pos * 4, t, m);
          return sscale[pos];
        }
        message(part + node * 4, t, m);
        return static_cast<double>(scl[node]);
      };
      const double sl = child(st.l, st.pl, a, ml);
      const double sr = child(st.r, st.pr, b, mr);
      const double w = combine(ml, mr, svec + i * 4);
      if (!usable(w)) return kNegInf;
      sscale[i] = (std::log(w) + sl) + sr;
    }
    double S, scale;
    if (proot != kAbsent) {
      const double* v = svec + proot * 4;
      S = ((v[0] + v[1]) + v[2]) + v[3];
      scale = sscale[proot];
    } else {
      const float* v = part + root * 4;
      S = ((static_cast<double>(v[0]) + v[1]) + v[2]) + v[3];
      scale = static_cast<double>(scl[root]);
    }
    if (!usable(S)) return kNegInf;
    total += scale + std::log(0.25 * S);
  }
  return total;
}

std::vector<std::size_t> spread_site_subset(std::size_t n, std::size_t wanted) {
  std::vector<std::size_t> out;
  if (wanted == 0 || wanted >= n) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = i;
    return out;
  }
  for (std::size_t j = 0; j < wanted; ++j) {
    std::size_t prod;
    if (__builtin_mul_overflow(n, j, &prod)) prod = SIZE_MAX;
    const std::size_t s = prod / wanted;
    if (!out.empty() && out.back() == s) continue;
    out.push_back(s);
  }
  if (out.back() != n - 1) out.push_back(n - 1);
  return out;
}

std::vector<std::size_t> stratified_site_draw(std::size_t N, std::size_t n, std::uint64_t seed) {
  std::vector<std::size_t> out;
  if (n >= N) {
    out.resize(N);
    for (std::size_t i = 0; i < N; ++i) out[i] = i;
    return out;
  }
  RandomStream rng(seed);
  out.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    const auto lo = static_cast<std::size_t>(static_cast<unsigned __int128>(j) * N / n);
    const auto hi = static_cast<std::size_t>(static_cast<unsigned __int128>(j + 1) * N / n);
    std::size_t v = hi - lo >= 2 ? static_cast<std::size_t>(rng.uniform_int(lo, hi)) : lo;
    out.push_back(std::min(v, N - 1));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() < n) {
    for (std::size_t s : spread_site_subset(N, n)) {
      if (out.size() >= n) break;
      if (!std::binary_search(out.begin(), out.end(), s)) {
        out.insert(std::lower_bound(out.begin(), out.end(), s), s);
      }
    }
  }
  return out;
}

std::vector<std::size_t> seeded_site_subset(std::size_t n, std::size_t wanted, std::uint64_t seed) {
  if (wanted < n) return stratified_site_draw(n, wanted, seed);
  std::vector<std::size_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

}  // namespace veskar::tree
