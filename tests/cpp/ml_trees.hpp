// Small trees and alignments shared by the maximum-likelihood unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/call_context.hpp"
#include "common/env.hpp"
#include "stats/tree/ml/jc_engine.hpp"
#include "stats/tree/ml/ml_settings.hpp"
#include "stats/tree/ml/ml_tree.hpp"

namespace ml_test {

// Sets environment variables for one scope and removes them afterwards.
struct Env {
  std::vector<std::string> names;
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [n, v] : vars) setenv(n, v, 1), names.emplace_back(n);
  }
  ~Env() {
    for (auto& n : names) unsetenv(n.c_str());
  }
};

using veskar::tree::AlignmentView;
using veskar::tree::ml::MlTree;

// The global pool, for the site loops of the kernels tested on a parallel pool.
inline const veskar::Pool& global_pool() {
  static const veskar::Pool pool(veskar::PoolPolicy::global());
  return pool;
}
inline const veskar::Pool& serial_pool() {
  static const veskar::Pool pool(veskar::PoolPolicy::serial());
  return pool;
}
// The pools of a one-worker call: every loop serial.
inline const veskar::tree::ml::MlPools& one_worker() {
  static const veskar::tree::ml::MlPools pools{serial_pool()};
  return pools;
}
// The likelihood's site loops on the global pool from their default site counts.
inline veskar::tree::ml::JcSiteLoops global_sites() { return {global_pool(), {}}; }

// The environment as it is now, as a call would capture it.
inline veskar::EnvSnapshot env_now() { return veskar::EnvSnapshot::capture(); }
// The settings a call on this alignment would read now.
inline veskar::tree::ml::MlSettings settings_for(const AlignmentView& aln) {
  return veskar::tree::ml::read_ml_settings(env_now(), aln.rows, aln.cols);
}

// One row of a settings table: the variable, its text, and the value the reader must give.
template <class Config>
struct SettingCase {
  const char* var;
  const char* value;
  double want;
  double (*field)(const Config&);
};
// The field a SettingCase checks, as a double.
#define ML_FIELD(x) [](const auto& c) { return static_cast<double>(c.x); }

// Reads the settings once per row, with only that row's variable set.
template <class Config, std::size_t N, class Read>
void expect_settings(const SettingCase<Config> (&cases)[N], Read read) {
  for (const auto& cs : cases) {
    Env env{{cs.var, cs.value}};
    EXPECT_EQ(cs.field(read()), cs.want) << cs.var << "=" << cs.value;
  }
}

// ((s0:0.1,s1:0.25):0.05,((s2:0.3,s3:0.02):0.4,s4:0.15):0.0) as an MlTree: leaves 0..4,
// internal 5 = (0,1), 6 = (2,3), 7 = (6,4), root 8 = (5,7).
inline MlTree five_leaf_tree() {
  MlTree t;
  t.nodes.resize(9);
  for (std::size_t i = 0; i < 5; ++i) {
    t.nodes[i].sample = i;
    t.nodes[i].name = std::string("s") + static_cast<char>('0' + i);
  }
  auto join = [&](std::size_t v, std::size_t l, std::size_t r) {
    t.nodes[v].left = l;
    t.nodes[v].right = r;
    t.nodes[l].parent = v;
    t.nodes[r].parent = v;
  };
  join(5, 0, 1);
  join(6, 2, 3);
  join(7, 6, 4);
  join(8, 5, 7);
  const double len[] = {0.1, 0.25, 0.3, 0.02, 0.15, 0.05, 0.4, 1e-9, 0.0};
  for (std::size_t v = 0; v < 9; ++v) t.nodes[v].length = len[v];
  t.root = 8;
  return t;
}

// Rows of letters held as one row-major byte block.
struct Aln {
  std::vector<std::string> rows;
  std::vector<std::uint8_t> bytes = {};
  AlignmentView view() {
    bytes.clear();
    for (const auto& r : rows) bytes.insert(bytes.end(), r.begin(), r.end());
    return AlignmentView::dense(bytes.data(), rows.size(), rows[0].size());
  }
};

// A random rooted binary tree over n leaves (ids 0..n-1), joins appended, root last; branch
// lengths 0.01 .. 0.20.
inline MlTree random_tree(std::size_t n, unsigned seed) {
  MlTree t;
  t.nodes.resize(2 * n - 1);
  std::vector<std::size_t> active(n);
  for (std::size_t i = 0; i < n; ++i) {
    active[i] = i;
    t.nodes[i].sample = i;
    t.nodes[i].name = std::to_string(i);
  }
  std::uint64_t x = seed * 2654435761u + 1;
  auto next = [&](std::size_t m) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>((x >> 33) % m);
  };
  for (std::size_t v = n; v < 2 * n - 1; ++v) {
    std::size_t i = next(active.size()), j = next(active.size() - 1);
    if (j >= i) ++j;
    const std::size_t a = active[i], b = active[j];
    t.nodes[v].left = a, t.nodes[v].right = b;
    t.nodes[a].parent = v, t.nodes[b].parent = v;
    t.nodes[a].length = 0.01 * static_cast<double>(1 + next(20));
    t.nodes[b].length = 0.01 * static_cast<double>(1 + next(20));
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(std::max(i, j)));
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(std::min(i, j)));
    active.push_back(v);
  }
  t.root = 2 * n - 2;
  return t;
}

// Letters evolved along the tree under JC69 (each site at rate rates[k % rates.size()]),
// with a few ambiguity codes and missing cells mixed in when `messy`.
inline Aln simulate(const MlTree& t, std::size_t sites, unsigned seed, const std::vector<double>& rates = {1.0},
                    bool messy = false) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const char bases[] = "ACGT";
  const std::size_t n = (t.nodes.size() + 1) / 2;
  Aln a;
  a.rows.assign(n, std::string(sites, 'N'));
  std::vector<int> state(t.nodes.size());
  for (std::size_t k = 0; k < sites; ++k) {
    const double r = rates[k % rates.size()];
    std::vector<std::size_t> stack{t.root};
    state[t.root] = static_cast<int>(g() % 4);
    while (!stack.empty()) {
      const std::size_t v = stack.back();
      stack.pop_back();
      const auto& nd = t.nodes[v];
      if (!nd.internal()) {
        char c = bases[state[v]];
        if (messy) {
          const double x = u(g);
          if (x < 0.03) c = 'N';
          else if (x < 0.05) c = "RYKM"[g() % 4];
          else if (x < 0.07) c = static_cast<char>(c + ('a' - 'A'));
        }
        a.rows[*nd.sample][k] = c;
        continue;
      }
      for (std::size_t ch : {*nd.left, *nd.right}) {
        const double p_change = 1.0 - std::exp(-4.0 / 3.0 * r * t.nodes[ch].length);
        state[ch] = u(g) < p_change ? static_cast<int>(g() % 4) : state[v];
        stack.push_back(ch);
      }
    }
  }
  return a;
}

}  // namespace ml_test
