// The projection of the packed FaST-LMM scan, built once per instruction set: for a tile of
// markers side by side (lane t = marker t), g1 = U1'g and g2 = g − U1·g1 in float64.
//
// Every lane is its own sequence of fused multiply-adds in the order of the plain loops
// (g1[j] sums over the samples i = 0 .. n-1, the correction of g2[i] over j = 0 .. k-1, each
// step acc = fma(x, u, acc)), so every instruction set and tile width gives the same bits and
// a marker's values never depend on the markers beside it. U1 streams through the cache once per pass
// and tile; the wider the tile, the less it streams.
#pragma once

#include <cstddef>

namespace veskar::lmm::lowrank_tile {

// u1: n x k float32, row-major (read twice per tile: half the bytes of float64; every value is
// widened, exactly, before it is used). g: n rows of `tile` values, the centred markers on entry and
// their complement parts g2 on return. g1: k rows of `tile` values, written.
using ProjectFn = void (*)(const float* u1, std::size_t n, std::size_t k, double* g, double* g1);

// The widest tile of any build.
inline constexpr std::size_t kMaxTile = 64;

struct Projector {
  std::size_t tile;  // markers per tile, a multiple of 8, at most kMaxTile
  ProjectFn project;
};

Projector generic_projector();
Projector avx2_projector();    // needs AVX2
Projector avx512_projector();  // needs AVX-512 F

// The best form the running processor supports.
const Projector& best_projector();

}  // namespace veskar::lmm::lowrank_tile
