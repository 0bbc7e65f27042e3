// The 8 x 8 tile kernel of the single-precision EM step, shared by the instruction-set
// variants (em_block_*.cpp compile em_block_body.hpp each for its own target).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stats/adamixture/admx.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace veskar::adamixture::em_block {

typedef float v8f __attribute__((vector_size(32)));
typedef int v8i __attribute__((vector_size(32)));
typedef unsigned char v8u8 __attribute__((vector_size(8)));

constexpr std::size_t kLanes = 8;
constexpr std::size_t kSeg = 512;  // samples per genotype copy of a marker block (multiple of 8)

// Read-only inputs shared by every task of one kernel call.
struct Ctx {
  StridedView<std::uint8_t> g;
  const float* p;   // M x K
  const float* qp;  // (ld_q) x K, zero rows past N
  const float* qt;  // K x ld_q
  std::size_t k, ld_q;
};

// Per-task scratch. The kernel sees only raw pointers (no library templates in its body).
struct Scratch {
  std::vector<std::uint8_t> gb;  // 8 x kSeg genotypes of the current block
  std::vector<float> pb;         // 8 x K P rows of the block
  // 4 x K vectors, used when K is not a compile-time constant. Kept as floats with room to
  // align by hand: the allocator does not promise 32-byte alignment here.
  std::vector<float> vec_store;
  std::uint8_t* gb_ptr;
  float* pb_ptr;
  v8f* vec_ptr;
  explicit Scratch(std::size_t k)
      : gb(kLanes * kSeg), pb(kLanes * k), vec_store(4 * k * kLanes + kLanes), gb_ptr(gb.data()), pb_ptr(pb.data()) {
    const auto base = (reinterpret_cast<std::uintptr_t>(vec_store.data()) + 31) & ~std::uintptr_t{31};
    vec_ptr = reinterpret_cast<v8f*>(base);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  v8f* vectors(std::size_t k, std::size_t which) const { return vec_ptr + which * k; }
};

// Markers j0 .. j0+nrows (nrows <= 8), samples c0 .. c1. do_p: the P rows of the block into
// p_em. do_c: the counts and sums of these samples added into nb (ld) and ct (K x ld), whose
// column 0 is sample c0. mask_p: keep the missing calls out of the P rows by masking (needed
// only when Q has a non-finite entry).
using BlockFn = void (*)(const Ctx& x, std::size_t j0, std::size_t nrows, std::size_t c0, std::size_t c1, float* ct,
                         float* nb, std::size_t ld, float* p_em, Scratch& sc);

BlockFn block_fn_base(std::size_t k, bool do_p, bool do_c, bool mask_p = false);
BlockFn block_fn_avx2(std::size_t k, bool do_p, bool do_c, bool mask_p = false);
BlockFn block_fn_avx512(std::size_t k, bool do_p, bool do_c, bool mask_p = false);

}  // namespace veskar::adamixture::em_block
