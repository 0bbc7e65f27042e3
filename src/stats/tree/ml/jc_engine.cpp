/*
 * Computes Jukes-Cantor log-likelihoods of a rooted binary tree over alignment sites, each site
 * optionally with its own rate. Every kernel walks the nodes children first, passes each child's
 * vector through its branch transition, multiplies the two and divides by the largest entry, whose
 * log is kept as a scale. ml_total_loglik and jc_sites_loglik_rates push 32 site-rate lanes
 * through a PrunePlan with reused slots. A JcSiteCache holds float partials for sampled sites;
 * refresh_jc_site_cache updates changed paths, jc_up_pass derives vectors from above, and
 * cache_eval_loglik scores a change at a few nodes without writing the cache.
 */
#include "stats/tree/ml/jc_engine.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "common/error.hpp"
#include "math/vlog.hpp"
#include "stats/tree/ml/settings.hpp"

namespace veskar::tree::ml {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Marks a node that is not among cache_eval_loglik's affected nodes; scratch.position holds this
// value for every node between calls.
constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
// Sites (or site-rate pairs) computed side by side by the batched kernels.
constexpr std::size_t kLanes = 32;
// Sites of one block of the node-major cache kernels.
constexpr std::size_t kBlock = 64;

// Conditional likelihoods of a tip for each alignment byte, upper or lower case. A base is a unit
// vector, and an IUPAC ambiguity code has a 1 for each base it allows. Every other byte, including
// gap and N, is all ones, so such a tip adds no information.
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

using Trans = JcTransition;

// Positive and finite, without a branch (so that loops testing it vectorise).
[[gnu::always_inline]] inline bool usable(double w) {
  // NaN fails both comparisons, so it counts as unusable along with zero, negatives and infinity.
  // The bitwise & evaluates both tests without a jump.
  return static_cast<bool>(static_cast<int>(w > 0.0) & static_cast<int>(w <= 1.7976931348623157e308));
}

// One internal node of one site: the children's messages (vectors L, R through their
// transitions), their product P and its largest entry W; out = P / W. Every batched kernel
// repeats exactly these operations per lane.
struct NodeOps {
  // Under Jukes-Cantor a child's message at state i is pd * sum(L) + (ps - pd) * L_i, which is why
  // a transition carries only pd and pspd. Dividing by w keeps the largest entry at 1, and the
  // caller adds log w to the site's scale. A w of zero or NaN marks the site as lost.
  [[gnu::always_inline]] static inline double combine(double l0, double l1, double l2, double l3, double r0, double r1,
                                                      double r2, double r3, double pdl, double psl, double pdr,
                                                      double psr, double& o0, double& o1, double& o2, double& o3) {
    const double sl = ((l0 + l1) + l2) + l3, sr = ((r0 + r1) + r2) + r3;
    const double bl = pdl * sl, br = pdr * sr;
    const double p0 = (bl + psl * l0) * (br + psr * r0);
    const double p1 = (bl + psl * l1) * (br + psr * r1);
    const double p2 = (bl + psl * l2) * (br + psr * r2);
    const double p3 = (bl + psl * l3) * (br + psr * r3);
    double w = p0 < p1 ? p1 : p0;
    w = w < p2 ? p2 : w;
    w = w < p3 ? p3 : w;
    o0 = p0 / w;
    o1 = p1 / w;
    o2 = p2 / w;
    o3 = p3 / w;
    return w;
  }
};

}  // namespace

// Every byte value has a row, so any alignment byte is a valid index.
const double* jc_tip_vector(std::uint8_t byte) { return kTips.v[byte].data(); }

JcParallel read_jc_parallel(const EnvSnapshot& env) {
  JcParallel p;
  p.loglik_min_sites = setting_count(env, "VESKAR_ML_LOGLIK_PAR_MIN_SITES", p.loglik_min_sites);
  p.cache_min_sites = setting_count(env, "VESKAR_ML_CACHE_PAR_MIN_SITES", p.cache_min_sites);
  p.up_min_sites = setting_count(env, "VESKAR_ML_UP_PAR_MIN_SITES", p.up_min_sites);
  return p;
}

// Computes e = exp(-4x/3) for x = rate * length, with x clamped to [1e-8, 10] and a non-finite x
// treated as 1e-8. The result holds pd and pspd = ps - pd = e. For x = 0.75, e = exp(-1) ≈ 0.368,
// ps ≈ 0.526 and pd ≈ 0.158.
JcTransition jc_transition(double length, double rate) {
  const double x = rate * length;
  double e;
  if (!std::isfinite(x)) e = std::exp((-4.0 / 3.0) * 1e-8);
  else e = std::exp((-4.0 / 3.0) * std::min(std::max(x, 1e-8), 10.0));
  const double ps = 0.25 + 0.75 * e, pd = 0.25 - 0.25 * e;
  return {pd, ps - pd};
}

// Rates become classes in order of first appearance, keyed by bit pattern, so identical doubles
// share a class: {1.0, 0.5, 1.0} gives rates [1.0, 0.5] and cls [0, 1, 0]. A new rate arriving
// once kMaxRateClasses classes exist switches the table to per_site mode. cls and rates are then
// emptied, no transitions are stored, and the kernels compute each site's transitions from its own
// rate.
RateTable make_rate_table(const MlTree& tree, const std::vector<double>& site_rates) {
  RateTable t;
  t.N = tree.nodes.size();
  t.cls.resize(site_rates.size());
  std::unordered_map<std::uint64_t, std::uint32_t> index;
  for (std::size_t k = 0; k < site_rates.size(); ++k) {
    const auto bits = std::bit_cast<std::uint64_t>(site_rates[k]);
    auto [it, added] = index.emplace(bits, static_cast<std::uint32_t>(t.rates.size()));
    if (added) {
      if (t.rates.size() == RateTable::kMaxRateClasses) {
        t.per_site = true;
        t.cls.clear();
        t.rates.clear();
        return t;
      }
      t.rates.push_back(site_rates[k]);
    }
    t.cls[k] = it->second;
  }
  fill_rate_table(tree, t);
  return t;
}

// Transitions are stored node-major, as trans[v * C + c]. When the node count, the stored lengths
// or the table size no longer match, every node is recomputed. Otherwise only nodes whose length
// differs bit for bit from the stored one are recomputed, so a refresh after a local edit costs
// only the edited branches.
void fill_rate_table(const MlTree& tree, RateTable& t) {
  const std::size_t C = t.rates.size();
  // Computed before N and the sizes are updated, because it compares them against the table's
  // previous state.
  const bool fresh = t.N != tree.nodes.size() || t.lengths.size() != tree.nodes.size() || t.trans.size() != C * t.N;
  t.N = tree.nodes.size();
  t.trans.resize(C * t.N);
  t.lengths.resize(t.N);
  for (std::size_t v = 0; v < t.N; ++v) {
    const double len = tree.nodes[v].length;
    if (!fresh && std::bit_cast<std::uint64_t>(len) == std::bit_cast<std::uint64_t>(t.lengths[v])) continue;
    t.lengths[v] = len;
    for (std::size_t c = 0; c < C; ++c) t.trans[v * C + c] = jc_transition(len, t.rates[c]);
  }
}

// Each step writes its vector into a slot of the kernel's work buffer. A parent takes a new slot
// before its children's slots are freed, so it never overwrites an input, and freed slots are
// reused. For the post order a, b, (ab), c, root, the slots are 0, 1, 2, then c reuses 0 and the
// root reuses 1: three slots for five nodes. A leaf without a valid sample is recorded in fault
// rather than raised (only the first such leaf), and it reads row 0.
PrunePlan make_prune_plan(const MlTree& tree, const std::vector<std::size_t>& post, std::size_t n_taxa) {
  PrunePlan plan;
  std::vector<std::uint32_t> slot_of(tree.nodes.size(), 0), free_slots;
  auto alloc = [&]() -> std::uint32_t {
    if (!free_slots.empty()) {
      const std::uint32_t s = free_slots.back();
      free_slots.pop_back();
      return s;
    }
    return static_cast<std::uint32_t>(plan.slots++);
  };
  for (std::size_t v : post) {
    const MlNode& nd = tree.nodes[v];
    PrunePlan::Step st{};
    st.node = static_cast<std::uint32_t>(v);
    if (!nd.internal()) {
      st.leaf = true;
      if (plan.fault == PrunePlan::LeafFault::None) {
        if (!nd.sample) plan.fault = PrunePlan::LeafFault::MissingSample;
        else if (*nd.sample >= n_taxa) plan.fault = PrunePlan::LeafFault::SampleOutOfRange;
      }
      // For a leaf step, left holds the alignment row to read rather than a node index.
      st.left = nd.sample && *nd.sample < n_taxa ? static_cast<std::uint32_t>(*nd.sample) : 0;
      st.slot = alloc();
    } else {
      st.left = static_cast<std::uint32_t>(*nd.left);
      st.right = static_cast<std::uint32_t>(*nd.right);
      st.slot_left = slot_of[*nd.left];
      st.slot_right = slot_of[*nd.right];
      st.slot = alloc();  // distinct from both children's slots
      // Right is pushed first, so the next allocation pops the left child's slot.
      free_slots.push_back(st.slot_right);
      free_slots.push_back(st.slot_left);
    }
    slot_of[v] = st.slot;
    plan.steps.push_back(st);
  }
  // The root's vector is taken from the slot of the last node in post, so the order must end at
  // the root.
  if (!post.empty()) plan.root_slot = slot_of[post.back()];
  return plan;
}

namespace {

[[noreturn]] void leaf_fault(PrunePlan::LeafFault f, const char* missing, const char* out_of_range) {
  value_error(f == PrunePlan::LeafFault::MissingSample ? missing : out_of_range);
}

// The failure a per-site walk meets first: the first site's index, then a faulty leaf.
void check_sites(const PrunePlan& plan, const AlignmentView& aln, const std::size_t* sites, std::size_t n) {
  // Errors come in a fixed order: the first site's index, then the plan's leaf fault, then the
  // remaining site indices. An empty site list raises nothing, even when a leaf is faulty.
  if (n == 0) return;
  if (sites[0] >= aln.cols) value_error("site index out of range in ML likelihood");
  if (plan.fault != PrunePlan::LeafFault::None)
    leaf_fault(plan.fault, "ML leaf node missing sample index", "ML leaf sample index out of range");
  for (std::size_t i = 1; i < n; ++i)
    if (sites[i] >= aln.cols) value_error("site index out of range in ML likelihood");
}

// One site with the caller's work buffer (one 4-vector per node).
double site_loglik(const MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& post, std::size_t site,
                   double rate, std::vector<double>& work) {
  // Scalar path for one site. Each node's 4-vector sits at work[v * 4], scale logs are summed as
  // they occur, and the root's sum times 0.25 (the uniform base frequencies) gives the site
  // likelihood. An unusable scale or root sum returns -infinity at once, and each leaf is checked
  // as the walk reaches it.
  if (site >= aln.cols) value_error("site index out of range in ML likelihood");
  const auto& nodes = tree.nodes;
  work.resize(nodes.size() * 4);
  double logsum = 0.0;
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
    const Trans tl = jc_transition(nodes[l].length, rate), tr = jc_transition(nodes[r].length, rate);
    const double* L = work.data() + l * 4;
    const double* R = work.data() + r * 4;
    const double w = NodeOps::combine(L[0], L[1], L[2], L[3], R[0], R[1], R[2], R[3], tl.pd, tl.pspd, tr.pd, tr.pspd,
                                      out[0], out[1], out[2], out[3]);
    if (!usable(w)) return kNegInf;
    logsum += math::vlog(w);
  }
  const double* root = work.data() + tree.root * 4;
  const double S = ((root[0] + root[1]) + root[2]) + root[3];
  if (!usable(S)) return kNegInf;
  return logsum + math::vlog(0.25 * S);
}

// kLanes independent site-rate pairs through the plan: lane j reads alignment column
// lane_site[j] and the transitions T[node * sn + lane_class[j] * sc] (all lanes the same class
// when `uniform`). out[j] is the lane's log-likelihood, as site_loglik computes it.
[[gnu::target_clones("arch=icelake-server", "avx2", "default")]] void prune_lanes(
    const PrunePlan& plan, const AlignmentView& aln, const std::size_t* lane_site, const std::uint32_t* lane_class,
    bool uniform, const Trans* T, std::size_t sn, std::size_t sc, double* work, double* out) {
  // Work slots are lane-interleaved: state s of lane j is at slot * 4 * J + s * J + j, so each
  // state's 32 lanes are contiguous and the per-lane loops vectorise. Transitions are read as
  // tl[class * sc], which lets one kernel serve both the node-major table (sn = classes, sc = 1)
  // and lane-major own transitions (sn = 1, sc = N). target_clones makes GCC build one version per
  // listed instruction set and pick one at run time.
  constexpr std::size_t J = kLanes;
  double logsum[J] = {}, W[J], lw[J], pdl[J], psl[J], pdr[J], psr[J];
  int lost[J] = {};
  std::ptrdiff_t col[J];
  // Each lane's column offset is computed once, and each leaf step adds its row offset to it.
  for (std::size_t j = 0; j < J; ++j) col[j] = static_cast<std::ptrdiff_t>(lane_site[j]) * aln.col_stride;
  for (const auto& st : plan.steps) {
    double* __restrict o = work + st.slot * 4 * J;
    if (st.leaf) {
      const std::uint8_t* row = aln.data + static_cast<std::ptrdiff_t>(st.left) * aln.row_stride;
      for (std::size_t j = 0; j < J; ++j) {
        const double* tip = kTips.v[row[col[j]]].data();
        o[j] = tip[0], o[J + j] = tip[1], o[2 * J + j] = tip[2], o[3 * J + j] = tip[3];
      }
      continue;
    }
    const Trans* tl = T + st.left * sn;
    const Trans* tr = T + st.right * sn;
    // When all lanes share one class, the transition pair is loaded once and copied to every lane.
    if (uniform) {
      const Trans a = tl[lane_class[0] * sc], b = tr[lane_class[0] * sc];
      for (std::size_t j = 0; j < J; ++j) pdl[j] = a.pd, psl[j] = a.pspd, pdr[j] = b.pd, psr[j] = b.pspd;
    } else {
      for (std::size_t j = 0; j < J; ++j) {
        const Trans a = tl[lane_class[j] * sc], b = tr[lane_class[j] * sc];
        pdl[j] = a.pd, psl[j] = a.pspd, pdr[j] = b.pd, psr[j] = b.pspd;
      }
    }
    const double* __restrict L = work + st.slot_left * 4 * J;
    const double* __restrict R = work + st.slot_right * 4 * J;
    for (std::size_t j = 0; j < J; ++j)
      W[j] = NodeOps::combine(L[j], L[J + j], L[2 * J + j], L[3 * J + j], R[j], R[J + j], R[2 * J + j], R[3 * J + j],
                              pdl[j], psl[j], pdr[j], psr[j], o[j], o[J + j], o[2 * J + j], o[3 * J + j]);
    math::vlog_array(W, lw, J);
    // A lost lane keeps accumulating, possibly -inf or NaN, and is only replaced by -infinity at
    // the end, which keeps this loop free of branches.
    for (std::size_t j = 0; j < J; ++j) {
      lost[j] |= usable(W[j]) ? 0 : 1;
      logsum[j] += lw[j];
    }
  }
  const double* root = work + plan.root_slot * 4 * J;
  double S[J], q[J], lq[J];
  for (std::size_t j = 0; j < J; ++j) {
    S[j] = ((root[j] + root[J + j]) + root[2 * J + j]) + root[3 * J + j];
    q[j] = 0.25 * S[j];
  }
  math::vlog_array(q, lq, J);
  for (std::size_t j = 0; j < J; ++j) out[j] = lost[j] || !usable(S[j]) ? kNegInf : logsum[j] + lq[j];
}

}  // namespace

double jc_site_loglik(const MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& post,
                      std::size_t site, double rate) {
  std::vector<double> work;
  return site_loglik(tree, aln, post, site, rate, work);
}

// Rates are looked up by alignment site index and passed through jc_site_rate; sites beyond the
// rate vector get rate 1. Each site's value lands in its own entry of values and the entries are
// summed serially in site order, so parallel and serial runs give the same total. Any non-finite
// site makes the total -infinity, and an empty site list gives 0.
double ml_total_loglik(const MlTree& tree, const AlignmentView& aln, const std::vector<std::size_t>& sites,
                       const JcSiteLoops& loops, const std::vector<double>* rates) {
  const auto post = ml_postorder(tree);
  const std::size_t n = sites.size();
  std::vector<double> site_rates(n, 1.0);
  if (rates)
    for (std::size_t i = 0; i < n; ++i)
      if (sites[i] < rates->size()) site_rates[i] = jc_site_rate((*rates)[sites[i]]);
  const RateTable table = make_rate_table(tree, site_rates);
  // The plan is given aln.rows as the taxon count, so a leaf whose sample lies beyond the
  // alignment's rows is a fault.
  const PrunePlan plan = make_prune_plan(tree, post, aln.rows);
  const std::size_t N = tree.nodes.size();
  check_sites(plan, aln, sites.data(), n);
  // Sites in groups of kLanes (the last one padded with its own first site); each value is the
  // site's own, so the sum below is the same for any grouping and worker count.
  std::vector<double> values(n);
  // Each worker owns its work buffer and per-site transitions, so groups share no mutable state
  // beyond their own entries of values.
  auto groups = [&](std::size_t gb, std::size_t ge) {
    std::vector<double> work(plan.slots * 4 * kLanes);
    std::vector<Trans> own;
    std::size_t lane_site[kLanes];
    std::uint32_t lane_class[kLanes];
    double out[kLanes];
    for (std::size_t g = gb; g < ge; ++g) {
      const std::size_t b = g * kLanes, e = std::min(n, b + kLanes);
      const Trans* T = table.trans.data();
      bool uniform = true;
      // own holds N transitions per lane, lane-major, computed from that lane's rate. This is
      // rebuilt for every group, so per-site mode costs kLanes * N transitions per group.
      if (table.per_site) {
        // Rates without classes: every lane its own transitions.
        own.resize(kLanes * N);
        for (std::size_t j = 0; j < kLanes; ++j) {
          const double rate = site_rates[std::min(b + j, e - 1)];
          for (std::size_t v = 0; v < N; ++v) own[j * N + v] = jc_transition(tree.nodes[v].length, rate);
          lane_class[j] = static_cast<std::uint32_t>(j);
        }
        T = own.data();
        uniform = false;
      }
      for (std::size_t j = 0; j < kLanes; ++j) {
        // Lanes past the group's end repeat site e - 1; the copy below drops their outputs.
        const std::size_t i = std::min(b + j, e - 1);
        lane_site[j] = sites[i];
        if (!table.per_site) {
          lane_class[j] = table.cls[i];
          uniform = uniform && lane_class[j] == lane_class[0];
        }
      }
      // The table is node-major (node * classes + class); own transitions are lane-major.
      if (table.per_site) prune_lanes(plan, aln, lane_site, lane_class, uniform, T, 1, N, work.data(), out);
      else prune_lanes(plan, aln, lane_site, lane_class, uniform, T, table.rates.size(), 1, work.data(), out);
      for (std::size_t i = b; i < e; ++i) values[i] = out[i - b];
    }
  };
  const std::size_t n_groups = (n + kLanes - 1) / kLanes;
  // Below the threshold, the groups run on the calling thread instead of the pool.
  if (n < loops.min_sites.loglik_min_sites) groups(0, n_groups);
  else loops.pool.parallel_for(0, n_groups, groups);
  double sum = 0.0;
  for (double v : values) {
    if (!std::isfinite(v)) return kNegInf;
    sum += v;
  }
  return sum;
}

// Transitions of every node at each of the K given rates, node-major like a RateTable, so
// jc_sites_loglik_rates can score every site at every rate in one walk.
RateLadder make_rate_ladder(const MlTree& tree, const std::vector<double>& rates) {
  RateLadder l;
  l.K = rates.size();
  l.N = tree.nodes.size();
  l.trans.resize(l.K * l.N);
  for (std::size_t v = 0; v < l.N; ++v)
    for (std::size_t k = 0; k < l.K; ++k) l.trans[v * l.K + k] = jc_transition(tree.nodes[v].length, rates[k]);
  return l;
}

// out receives n * K values in site-major order: out[i * K + k] is site i at ladder rate k. With K
// = 4 and n = 10, the 40 pairs take two kernel calls, the second with 8 real lanes and 24 repeats
// of pair 39. The ladder indexes nodes by the plan's node numbers, so both must come from the same
// tree.
void jc_sites_loglik_rates(const PrunePlan& plan, const AlignmentView& aln, const std::size_t* sites, std::size_t n,
                           const RateLadder& ladder, std::vector<double>& work, double* out) {
  check_sites(plan, aln, sites, n);
  work.resize(plan.slots * 4 * kLanes);
  std::size_t lane_site[kLanes];
  std::uint32_t lane_class[kLanes];
  double lane_out[kLanes];
  // (site, rate) pairs in site-major order, kLanes at a time; spare lanes repeat the last pair.
  const std::size_t pairs = n * ladder.K;
  for (std::size_t p0 = 0; p0 < pairs; p0 += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      const std::size_t p = std::min(p0 + j, pairs - 1);
      lane_site[j] = sites[p / ladder.K];
      lane_class[j] = static_cast<std::uint32_t>(p % ladder.K);
    }
    prune_lanes(plan, aln, lane_site, lane_class, false, ladder.trans.data(), ladder.K, 1, work.data(), lane_out);
    for (std::size_t j = 0; j < kLanes && p0 + j < pairs; ++j) out[p0 + j] = lane_out[j];
  }
}

namespace {

// Transitions of one child for cached sites [b, e): the table's value for each site's class.
void child_trans(const JcSiteCache& c, const MlTree& tree, std::size_t node, std::size_t b, std::size_t e, double* pd,
                 double* ps) {
  // Three layouts. Per-site rates compute each transition from the node's length here; a single
  // class copies one pair to every site; otherwise each site takes its class's entry from the
  // node's row.
  const RateTable& t = c.table;
  if (t.per_site) {
    for (std::size_t k = b; k < e; ++k) {
      const Trans x = jc_transition(tree.nodes[node].length, c.rates[k]);
      pd[k - b] = x.pd, ps[k - b] = x.pspd;
    }
  } else if (t.rates.size() == 1) {
    const Trans x = t.trans[node];
    for (std::size_t k = b; k < e; ++k) pd[k - b] = x.pd, ps[k - b] = x.pspd;
  } else {
    const Trans* row = t.node(node);
    for (std::size_t k = b; k < e; ++k) {
      const Trans x = row[t.cls[k]];
      pd[k - b] = x.pd, ps[k - b] = x.pspd;
    }
  }
}

// A node's four state rows and its scales over cached sites [b, b + n), widened to double.
[[gnu::always_inline]] inline void load_node(const JcSiteCache& c, std::size_t v, std::size_t b, std::size_t n,
                                             double (*dst)[kBlock], double* scl) {
  // Leaf tips pass through float so they hold the same precision as cached internal rows, and
  // leaves carry no scale. Layouts are letters[row * K + k], partials[(row * 4 + s) * K + k] and
  // scales[row * K + k], where row is the node's index among leaves or among internal nodes.
  const std::size_t K = c.K;
  if (c.leaf[v]) {
    const std::uint8_t* code = c.letters.data() + c.row[v] * K + b;
    for (std::size_t k = 0; k < n; ++k) {
      const double* tip = kTips.v[code[k]].data();
      dst[0][k] = static_cast<float>(tip[0]), dst[1][k] = static_cast<float>(tip[1]);
      dst[2][k] = static_cast<float>(tip[2]), dst[3][k] = static_cast<float>(tip[3]);
      scl[k] = 0.0;
    }
    return;
  }
  const std::size_t r = c.row[v];
  for (int s = 0; s < 4; ++s) {
    const float* __restrict src = c.partials.data() + (r * 4 + s) * K + b;
    for (std::size_t k = 0; k < n; ++k) dst[s][k] = src[k];
  }
  const float* __restrict sc = c.scales.data() + r * K + b;
  for (std::size_t k = 0; k < n; ++k) scl[k] = sc[k];
}

// Partials and scales of cached sites [b, e) (at most kBlock) of the listed internal nodes
// (children before parents); values[k] is the site's log-likelihood.
[[gnu::target_clones("arch=icelake-server", "avx2", "default")]] void cache_block(
    const MlTree& tree, JcSiteCache& c, const std::vector<std::size_t>& internal, std::vector<double>& values,
    std::size_t b, std::size_t e) {
  // Unlike prune_lanes, each internal node stores a cumulative scale: log W plus both children's
  // scales. The root's scale alone then completes a site's value, and cache_eval_loglik can
  // rebuild any node from its children's cached rows. Every site of [b, e) gets a value even when
  // the list holds only some internal nodes.
  const std::size_t K = c.K, n = e - b;
  double pdl[kBlock], psl[kBlock], pdr[kBlock], psr[kBlock], W[kBlock], lw[kBlock];
  double lv[4][kBlock], rv[4][kBlock], ov[4][kBlock], ls[kBlock], rs[kBlock];
  int lost[kBlock] = {};
  for (std::size_t v : internal) {
    const MlNode& nd = tree.nodes[v];
    const std::size_t l = *nd.left, r = *nd.right;
    child_trans(c, tree, l, b, e, pdl, psl);
    child_trans(c, tree, r, b, e, pdr, psr);
    load_node(c, l, b, n, lv, ls);
    load_node(c, r, b, n, rv, rs);
    for (std::size_t k = 0; k < n; ++k)
      W[k] = NodeOps::combine(lv[0][k], lv[1][k], lv[2][k], lv[3][k], rv[0][k], rv[1][k], rv[2][k], rv[3][k], pdl[k],
                              psl[k], pdr[k], psr[k], ov[0][k], ov[1][k], ov[2][k], ov[3][k]);
    const std::size_t row = c.row[v];
    for (int s = 0; s < 4; ++s) {
      float* __restrict o = c.partials.data() + (row * 4 + s) * K + b;
      for (std::size_t k = 0; k < n; ++k) o[k] = static_cast<float>(ov[s][k]);
    }
    math::vlog_array(W, lw, n);
    float* __restrict sv = c.scales.data() + row * K + b;
    for (std::size_t k = 0; k < n; ++k) {
      sv[k] = static_cast<float>((lw[k] + ls[k]) + rs[k]);
      lost[k] |= usable(W[k]) ? 0 : 1;
    }
  }
  const std::size_t root = c.post.back();
  double S[kBlock], q[kBlock], lq[kBlock];
  load_node(c, root, b, n, ov, ls);
  for (std::size_t k = 0; k < n; ++k) {
    S[k] = ((ov[0][k] + ov[1][k]) + ov[2][k]) + ov[3][k];
    q[k] = 0.25 * S[k];
  }
  math::vlog_array(q, lq, n);
  for (std::size_t k = 0; k < n; ++k) values[b + k] = lost[k] || !usable(S[k]) ? kNegInf : lq[k] + ls[k];
}

// The result is divided by its largest entry and no scale is kept, so up vectors carry only the
// ratios between states, which is all a branch-local fit needs from them.
[[gnu::always_inline]] inline void up_child(const double (*G)[kBlock], std::size_t k, const double* sib, double pd,
                                            double ps, double (*out)[kBlock]) {
  double q[4], o[4];
  for (int s = 0; s < 4; ++s) q[s] = G[s][k] * sib[s];
  const double sum = ((q[0] + q[1]) + q[2]) + q[3];
  for (int s = 0; s < 4; ++s) o[s] = pd * sum + ps * q[s];
  double w = o[0] < o[1] ? o[1] : o[0];
  w = w < o[2] ? o[2] : w;
  w = w < o[3] ? o[3] : w;
  // A vector without a usable largest entry becomes all ones.
  const bool ok = usable(w);
  for (int s = 0; s < 4; ++s) {
    const double x = o[s] / w;
    out[s][k] = ok ? x : 1.0;
  }
}

// Up vectors of cached sites [b, e) (at most kBlock), parents before children.
[[gnu::target_clones("arch=icelake-server", "avx2", "default")]] void up_block(const MlTree& tree, const JcSiteCache& c,
                                                                               UpPartials& u, std::size_t b,
                                                                               std::size_t e) {
  // The root's up vector is 0.25 in every state, the base frequencies. u.pre lists parents before
  // children, so each parent's up vector is already in U when its children read it. Within a node,
  // mr and ml are the right and left children's messages up to it.
  const std::size_t K = c.K, n = e - b;
  double pdl[kBlock], psl[kBlock], pdr[kBlock], psr[kBlock];
  float* U = u.up.data();
  for (int s = 0; s < 4; ++s)
    for (std::size_t k = 0; k < n; ++k) U[(tree.root * 4 + s) * K + b + k] = 0.25f;
  for (std::size_t g : u.pre) {
    const MlNode& nd = tree.nodes[g];
    if (!nd.internal()) continue;
    const std::size_t l = *nd.left, r = *nd.right;
    child_trans(c, tree, l, b, e, pdl, psl);
    child_trans(c, tree, r, b, e, pdr, psr);
    double G[4][kBlock], DL[4][kBlock], DR[4][kBlock], OL[4][kBlock], OR[4][kBlock], unused[kBlock];
    for (int s = 0; s < 4; ++s) {
      const float* __restrict gs = U + (g * 4 + s) * K + b;
      for (std::size_t k = 0; k < n; ++k) G[s][k] = gs[k];
    }
    load_node(c, l, b, n, DL, unused);
    load_node(c, r, b, n, DR, unused);
    for (std::size_t k = 0; k < n; ++k) {
      const double sr = ((DR[0][k] + DR[1][k]) + DR[2][k]) + DR[3][k];
      const double sl = ((DL[0][k] + DL[1][k]) + DL[2][k]) + DL[3][k];
      double mr[4], ml[4];
      for (int s = 0; s < 4; ++s) {
        mr[s] = pdr[k] * sr + psr[k] * DR[s][k];
        ml[s] = pdl[k] * sl + psl[k] * DL[s][k];
      }
      // A child's up vector: the parent's up vector times the sibling's message, carried
      // through the child's own branch, largest entry 1 (all ones when that is not usable).
      up_child(G, k, mr, pdl[k], psl[k], OL);
      up_child(G, k, ml, pdr[k], psr[k], OR);
    }
    for (int s = 0; s < 4; ++s) {
      float* __restrict ul = U + (l * 4 + s) * K + b;
      float* __restrict ur = U + (r * 4 + s) * K + b;
      for (std::size_t k = 0; k < n; ++k) ul[k] = static_cast<float>(OL[s][k]), ur[k] = static_cast<float>(OR[s][k]);
    }
  }
}

}  // namespace

namespace {

// The listed internal nodes (children before parents) at every cached site, then the total;
// with `aln`, the leaves' letters first.
void compute_cache(const MlTree& tree, const AlignmentView* aln, JcSiteCache& c,
                   const std::vector<std::size_t>& internal, const JcSiteLoops& loops) {
  // Each block's leaf letters are copied by the same worker that then reads them, so no worker
  // reads columns another is still writing. values has one slot per cached site and is summed in
  // site order after the loop, so the total does not depend on how blocks are divided. A
  // non-finite site makes the total -infinity.
  std::vector<double> values(c.K);
  auto blocks = [&](std::size_t bb, std::size_t be) {
    for (std::size_t blk = bb; blk < be; ++blk) {
      const std::size_t b = blk * kBlock, e = std::min(c.K, (blk + 1) * kBlock);
      if (aln) {
        for (std::size_t v : c.post) {
          if (!c.leaf[v]) continue;
          std::uint8_t* code = c.letters.data() + c.row[v] * c.K;
          const std::size_t sample = *tree.nodes[v].sample;
          for (std::size_t k = b; k < e; ++k) code[k] = aln->at(sample, c.sites[k]);
        }
      }
      cache_block(tree, c, internal, values, b, e);
    }
  };
  const std::size_t n_blocks = (c.K + kBlock - 1) / kBlock;
  // Below the threshold, the blocks run on the calling thread instead of the pool.
  if (c.K < loops.min_sites.cache_min_sites) blocks(0, n_blocks);
  else loops.pool.parallel_for(0, n_blocks, blocks);
  c.total = 0.0;
  for (double v : values) {
    if (!std::isfinite(v)) {
      c.total = kNegInf;
      break;
    }
    c.total += v;
  }
}

}  // namespace

JcSiteCache build_jc_site_cache(const MlTree& tree, const AlignmentView& aln, std::vector<std::size_t> sites,
                                const JcSiteLoops& loops, const std::vector<double>* rates) {
  JcSiteCache c;
  rebuild_jc_site_cache(c, tree, aln, std::move(sites), loops, rates);
  return c;
}

void rebuild_jc_site_cache(JcSiteCache& c, const MlTree& tree, const AlignmentView& aln, std::vector<std::size_t> sites,
                           const JcSiteLoops& loops, const std::vector<double>* rates) {
  // Every check runs before the first write to c, so a ValueError leaves an existing cache
  // unchanged.
  if (tree.nodes.empty()) value_error("empty tree in JC site cache");
  auto post = ml_postorder(tree);
  for (std::size_t s : sites) {
    if (s >= aln.cols) value_error("site index out of range when building JC cache");
    if (rates && s >= rates->size()) value_error("site index out of range for CAT-lite site rates");
  }
  for (std::size_t v : post) {
    const MlNode& nd = tree.nodes[v];
    if (nd.internal()) continue;
    if (!nd.sample) value_error("ML leaf node missing sample index in JC cache");
    if (*nd.sample >= aln.rows) value_error("ML leaf sample index out of range in JC cache");
  }
  c.N = tree.nodes.size();
  c.post = std::move(post);
  c.total = 0.0;
  c.K = sites.size();
  c.sites = std::move(sites);
  c.rates.resize(c.K);
  // The rate vector is indexed by alignment site, so each cached site takes the rate of the column
  // it samples.
  for (std::size_t k = 0; k < c.K; ++k) c.rates[k] = rates ? jc_site_rate((*rates)[c.sites[k]]) : 1.0;
  c.row.assign(c.N, 0);
  c.leaf.assign(c.N, false);
  std::size_t n_leaf = 0, n_internal = 0;
  // Leaves and internal nodes are numbered separately in post order, which gives each node its row
  // in letters or in partials and scales. refresh_jc_site_cache keeps these rows, so every node
  // must stay a leaf or internal node as it was at the last rebuild.
  for (std::size_t v : c.post) {
    c.leaf[v] = !tree.nodes[v].internal();
    c.row[v] = static_cast<std::uint32_t>(c.leaf[v] ? n_leaf++ : n_internal++);
  }
  c.letters.resize(n_leaf * c.K);
  c.partials.resize(n_internal * 4 * c.K);
  c.scales.resize(n_internal * c.K);
  c.table = make_rate_table(tree, c.rates);
  std::vector<std::size_t> internal;
  for (std::size_t v : c.post)
    if (!c.leaf[v]) internal.push_back(v);
  compute_cache(tree, &aln, c, internal, loops);
}

// Marks each changed node and every ancestor, stopping at an already marked node because its
// ancestors are marked too. The marked internal nodes are then recomputed in the new post order. A
// changed branch length enters its parent's combine, which the climb covers. Leaf letters are not
// read again.
void refresh_jc_site_cache(JcSiteCache& c, const MlTree& tree, const std::vector<std::size_t>& changed,
                           const JcSiteLoops& loops) {
  c.post = ml_postorder(tree);
  // Only branches whose lengths moved get new transitions; per-site caches have no table, and
  // child_trans reads their lengths directly.
  if (!c.table.per_site) fill_rate_table(tree, c.table);
  std::vector<std::size_t> internal;
  if (!std::isfinite(c.total)) {
    // A lost site may sit anywhere: recompute every node.
    for (std::size_t v : c.post)
      if (!c.leaf[v]) internal.push_back(v);
  } else {
    std::vector<bool> mark(c.N, false);
    for (std::size_t v : changed) {
      std::optional<std::size_t> x = v;
      while (x && !mark[*x]) {
        mark[*x] = true;
        x = tree.nodes[*x].parent;
      }
    }
    for (std::size_t v : c.post)
      if (mark[v] && !c.leaf[v]) internal.push_back(v);
  }
  compute_cache(tree, nullptr, c, internal, loops);
}

UpPartials jc_up_pass(const MlTree& tree, const JcSiteCache& cache, const JcSiteLoops& loops) {
  UpPartials u;
  jc_up_pass(tree, cache, loops, u);
  return u;
}

// Builds the preorder with a stack; pushing right before left visits left subtrees first. up is
// laid out like partials, (node * 4 + s) * K + k, over all N nodes including leaves. Children's
// rows are read from the cache, so the cache must be current for this tree. Blocks are independent
// and run on the pool at or above up_min_sites.
void jc_up_pass(const MlTree& tree, const JcSiteCache& cache, const JcSiteLoops& loops, UpPartials& u) {
  if (tree.root >= cache.N) value_error("ML tree root out of range");
  u.K = cache.K;
  u.N = cache.N;
  u.up.resize(cache.K * cache.N * 4);
  u.pre.clear();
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
  // Every node the root reaches is written below; the others (none in a whole tree) are zero.
  if (u.pre.size() < u.N) {
    std::vector<bool> reached(u.N, false);
    for (std::size_t v : u.pre) reached[v] = true;
    for (std::size_t v = 0; v < u.N; ++v)
      if (!reached[v]) std::fill(u.up.begin() + v * 4 * u.K, u.up.begin() + (v + 1) * 4 * u.K, 0.0f);
  }
  auto blocks = [&](std::size_t bb, std::size_t be) {
    for (std::size_t blk = bb; blk < be; ++blk)
      up_block(tree, cache, u, blk * kBlock, std::min(cache.K, (blk + 1) * kBlock));
  };
  const std::size_t n_blocks = (cache.K + kBlock - 1) / kBlock;
  if (cache.K < loops.min_sites.up_min_sites) blocks(0, n_blocks);
  else loops.pool.parallel_for(0, n_blocks, blocks);
}

namespace {

// Cached sites [b, e) (at most kBlock) of cache_eval_loglik: the affected nodes recomputed in
// list order (into scratch rows i), then each site's value. Returns false when a site is lost.
[[gnu::target_clones("arch=icelake-server", "avx2", "default")]] bool eval_block(const JcSiteCache& c,
                                                                                 const std::size_t* steps,
                                                                                 std::size_t A, CacheEvalScratch& sc,
                                                                                 std::size_t b, std::size_t e,
                                                                                 double* value) {
  // Each affected node reads a child's vector from its scratch row when the child is also
  // affected, and from the cache otherwise. An affected child must therefore come before its
  // parent in the list, or its row would be read before it is written. Scales accumulate as in
  // cache_block, and any lost site ends the block with false.
  const std::size_t n = e - b, C = c.table.rates.size();
  double pdl[kBlock], psl[kBlock], pdr[kBlock], psr[kBlock], W[kBlock], lw[kBlock];
  int lost = 0;
  double* V = sc.vec.data();     // (i * 4 + s) * kBlock + k
  double* Sc = sc.scale.data();  // i * kBlock + k
  for (std::size_t i = 0; i < A; ++i) {
    const std::size_t l = steps[4 * i], r = steps[4 * i + 1], pl = steps[4 * i + 2], pr = steps[4 * i + 3];
    // Transitions: one pair per rate class (or per site when the rates have no classes).
    if (C == 1) {
      const Trans a = sc.trans[2 * i], t = sc.trans[2 * i + 1];
      for (std::size_t k = 0; k < n; ++k) pdl[k] = a.pd, psl[k] = a.pspd, pdr[k] = t.pd, psr[k] = t.pspd;
    } else {
      for (std::size_t k = 0; k < n; ++k) {
        // Without classes C is 0, since the table's rates are emptied, and the cached site index
        // takes the class's place in the transition layout.
        const std::size_t base = c.table.per_site ? 2 * (A * (b + k) + i) : 2 * (A * c.table.cls[b + k] + i);
        const Trans a = sc.trans[base], t = sc.trans[base + 1];
        pdl[k] = a.pd, psl[k] = a.pspd, pdr[k] = t.pd, psr[k] = t.pspd;
      }
    }
    // A child's vector: this evaluation's when the child is affected, else the cache's.
    double lv[4][kBlock], rv[4][kBlock], ls[kBlock], rs[kBlock];
    auto load = [&](std::size_t node, std::size_t pos, double(*dst)[kBlock], double* scl) {
      if (pos != kAbsent) {
        for (int s = 0; s < 4; ++s)
          for (std::size_t k = 0; k < n; ++k) dst[s][k] = V[(pos * 4 + s) * kBlock + k];
        for (std::size_t k = 0; k < n; ++k) scl[k] = Sc[pos * kBlock + k];
      } else {
        load_node(c, node, b, n, dst, scl);
      }
    };
    load(l, pl, lv, ls);
    load(r, pr, rv, rs);
    double* __restrict o0 = V + (i * 4) * kBlock;
    double* __restrict o1 = o0 + kBlock;
    double* __restrict o2 = o1 + kBlock;
    double* __restrict o3 = o2 + kBlock;
    for (std::size_t k = 0; k < n; ++k)
      W[k] = NodeOps::combine(lv[0][k], lv[1][k], lv[2][k], lv[3][k], rv[0][k], rv[1][k], rv[2][k], rv[3][k], pdl[k],
                              psl[k], pdr[k], psr[k], o0[k], o1[k], o2[k], o3[k]);
    math::vlog_array(W, lw, n);
    double* __restrict so = Sc + i * kBlock;
    for (std::size_t k = 0; k < n; ++k) {
      so[k] = (lw[k] + ls[k]) + rs[k];
      lost |= usable(W[k]) ? 0 : 1;
    }
  }
  if (lost) return false;
  // When the root is not listed, its cached row supplies the value, so a change only counts if the
  // affected list reaches the root.
  const std::size_t root = c.post.back();
  const std::size_t proot = sc.position[root];
  double S[kBlock], q[kBlock], lq[kBlock], scale[kBlock], root_v[4][kBlock], root_s[kBlock];
  if (proot == kAbsent) load_node(c, root, b, n, root_v, root_s);
  for (std::size_t k = 0; k < n; ++k) {
    if (proot != kAbsent) {
      const double* v = V + (proot * 4) * kBlock + k;
      S[k] = ((v[0] + v[kBlock]) + v[2 * kBlock]) + v[3 * kBlock];
      scale[k] = Sc[proot * kBlock + k];
    } else {
      S[k] = ((root_v[0][k] + root_v[1][k]) + root_v[2][k]) + root_v[3][k];
      scale[k] = root_s[k];
    }
    q[k] = 0.25 * S[k];
  }
  math::vlog_array(q, lq, n);
  for (std::size_t k = 0; k < n; ++k) {
    if (!usable(S[k])) return false;
    value[k] = scale[k] + lq[k];
  }
  return true;
}

}  // namespace

// Scores the tree as it now stands at the listed nodes, reads every other node from the cache, and
// leaves the cache unchanged. Every node whose children, child lengths or subtree differ from the
// cached state must be listed, children first. Reset restores scratch.position to kAbsent on every
// exit, including a ValueError. An empty list returns cache.total, and a cache with no sites
// returns 0, which also lets leaves appear in the list.
double cache_eval_loglik(const MlTree& tree, const JcSiteCache& cache, const std::vector<std::size_t>& affected,
                         CacheEvalScratch& scratch) {
  if (affected.empty()) return cache.total;
  const std::size_t A = affected.size();
  if (scratch.position.size() < cache.N) scratch.position.assign(cache.N, kAbsent);
  for (std::size_t i = 0; i < A; ++i) scratch.position[affected[i]] = i;
  struct Reset {
    CacheEvalScratch& s;
    const std::vector<std::size_t>& a;
    ~Reset() {
      for (std::size_t v : a) s.position[v] = kAbsent;
    }
  } reset{scratch, affected};
  // Per affected node: its children, where their vectors come from, and their transitions at
  // every rate class (every cached site without classes): the lengths stay fixed meanwhile.
  std::vector<std::size_t> steps(4 * A);
  for (std::size_t i = 0; i < A; ++i) {
    const MlNode& nd = tree.nodes[affected[i]];
    if (!nd.internal()) {
      if (cache.K == 0) continue;
      value_error("affected node is not internal in cache eval");
    }
    steps[4 * i] = *nd.left;
    steps[4 * i + 1] = *nd.right;
    steps[4 * i + 2] = scratch.position[*nd.left];
    steps[4 * i + 3] = scratch.position[*nd.right];
  }
  if (cache.K == 0) return 0.0;
  const bool per_site = cache.table.per_site;
  // Transitions are computed once per class, or per cached site without classes, and shared by
  // every block. Entry 2 * (c * A + i) holds node i's left child and the next entry its right
  // child.
  const std::size_t C = per_site ? cache.K : cache.table.rates.size();
  scratch.trans.resize(2 * A * C);
  for (std::size_t c = 0; c < C; ++c) {
    const double rate = per_site ? cache.rates[c] : cache.table.rates[c];
    for (std::size_t i = 0; i < A; ++i) {
      scratch.trans[2 * (c * A + i)] = jc_transition(tree.nodes[steps[4 * i]].length, rate);
      scratch.trans[2 * (c * A + i) + 1] = jc_transition(tree.nodes[steps[4 * i + 1]].length, rate);
    }
  }
  scratch.vec.resize(A * 4 * kBlock);
  scratch.scale.resize(A * kBlock);
  scratch.value.resize(kBlock);
  double total = 0.0;
  // Blocks run serially and their values are added in site order; the first lost block makes the
  // result -infinity.
  for (std::size_t b = 0; b < cache.K; b += kBlock) {
    const std::size_t e = std::min(cache.K, b + kBlock);
    if (!eval_block(cache, steps.data(), A, scratch, b, e, scratch.value.data())) return kNegInf;
    for (std::size_t k = 0; k < e - b; ++k) total += scratch.value[k];
  }
  return total;
}

}  // namespace veskar::tree::ml
