/*
 * Chooses which alignment columns enter the site cache. A seeded stratified draw takes one column
 * from each of n nearly equal strata. If de-duplication leaves too few, it tops up from an evenly
 * spaced subset. Every result is sorted and distinct.
 */
#include "stats/tree/ml/site_sampling.hpp"

#include <algorithm>
#include <cstdint>

#include "common/random.hpp"

namespace veskar::tree::ml {

// With n = 10 and wanted = 4, the picks are 0, 2, 5 and 7, and 9 is appended, so the last column
// is always included and the result can hold wanted + 1 sites. Overflow saturates at SIZE_MAX.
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
    // Stratum j is [j·N/n, (j+1)·N/n): for N = 10 and n = 4 these are [0,2), [2,5), [5,7) and
    // [7,10); a width-one stratum takes lo without a draw.
    const auto hi = static_cast<std::size_t>(static_cast<unsigned __int128>(j + 1) * N / n);
    std::size_t v = hi - lo >= 2 ? static_cast<std::size_t>(rng.uniform_int(lo, hi)) : lo;
    out.push_back(std::min(v, N - 1));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // Missing columns are taken in spread order and inserted in place, keeping the result sorted.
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
  // Asking for n or more columns returns all of them in order.
  if (wanted < n) return stratified_site_draw(n, wanted, seed);
  std::vector<std::size_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

}  // namespace veskar::tree::ml
