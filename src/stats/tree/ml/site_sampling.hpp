// Which alignment columns a pass of the ML search works on when it does not take them all:
// an evenly spaced subset (no randomness) or a stratified draw from a seeded stream. Every
// list is ascending and without repeats, and the whole alignment (0 .. n_sites - 1) when the
// subset would not be smaller than it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veskar::tree::ml {

// Sites floor(n_sites * j / wanted) for j < wanted (a product that overflows counts as
// SIZE_MAX), repeats dropped, then the last site n_sites - 1 if it is not there yet: at most
// wanted + 1 sites, always holding both ends. wanted == 0 or wanted >= n_sites: every site.
std::vector<std::size_t> spread_site_subset(std::size_t n_sites, std::size_t wanted);

// One site from each of `wanted` strata [floor(j n_sites / wanted), floor((j + 1) n_sites / wanted)),
// drawn uniformly with RandomStream(seed).uniform_int, one draw per stratum of two or more sites
// in stratum order (a one-site stratum takes its site without a draw), then sorted. Should the
// list come out short, spread_site_subset(n_sites, wanted) tops it up to `wanted` sites.
// wanted >= n_sites: every site, no draw.
std::vector<std::size_t> stratified_site_draw(std::size_t n_sites, std::size_t wanted, std::uint64_t seed);

// stratified_site_draw(n_sites, wanted, seed) when wanted < n_sites, else every site.
std::vector<std::size_t> seeded_site_subset(std::size_t n_sites, std::size_t wanted, std::uint64_t seed);

}  // namespace veskar::tree::ml
