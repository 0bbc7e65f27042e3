// Body of the product kernels, compiled once per instruction set by panel_*.cpp, each of which
// sets the target and defines PANEL_LANES (floats per vector), PANEL_MAX_BLOCK (accumulator
// vectors kept in registers) and PANEL_KERNELS_FN before including it. Everything here has
// internal linkage and uses no library templates with code, so the variants never mix.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "stats/rsvd/panel.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace veskar::rsvd::panel {
namespace {

constexpr int W = PANEL_LANES;
constexpr int kMaxBlock = PANEL_MAX_BLOCK;
constexpr std::size_t kRun = 128;  // rows (A'·M) or columns (A·M) decoded per panel

typedef float vf __attribute__((vector_size(W * 4)));
typedef std::int32_t vi __attribute__((vector_size(W * 4)));
typedef std::uint32_t vu __attribute__((vector_size(W * 4)));

#define PANEL_INLINE inline __attribute__((always_inline))

PANEL_INLINE vf loadv(const float* p) {
  vf v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
PANEL_INLINE vi loadi(const std::int32_t* p) {
  vi v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
PANEL_INLINE void storev(float* p, vf v) { __builtin_memcpy(p, &v, sizeof v); }
PANEL_INLINE void storei(std::int32_t* p, vi v) { __builtin_memcpy(p, &v, sizeof v); }

PANEL_INLINE vi lane_index() {
  vi v;
  for (int l = 0; l < W; ++l) v[l] = l;
  return v;
}

// ---- decoding: x and keep for W consecutive columns of one row ------------------------

struct RowCodes {
  const std::uint8_t* bytes;  // packed row or the row's first element (u8)
  vf table;                   // packed: x of the codes 0..3 in lanes 0..3; lane 1 (missing) is 0
  float twice_centre;         // u8
};

PANEL_INLINE RowCodes row_codes(const Geno& g, std::size_t r) {
  RowCodes rc;
  const float two_c = 2.0f * g.centre[r];
  rc.twice_centre = two_c;
  if (g.kind == GenoKind::Packed) {
    const std::uint64_t at = g.row_index ? g.row_index[r] : r;
    rc.bytes = g.base + static_cast<std::ptrdiff_t>(at) * g.row_stride;
    const bool flip = g.flip && g.flip[r];
    rc.table = vf{};
    rc.table[0] = (flip ? 2.0f : 0.0f) - two_c;
    rc.table[2] = 1.0f - two_c;
    rc.table[3] = (flip ? 0.0f : 2.0f) - two_c;
  } else {
    rc.bytes = g.base + static_cast<std::ptrdiff_t>(r) * g.row_stride;
    rc.table = vf{};
  }
  return rc;
}

// W consecutive bytes as W 32-bit integers.
PANEL_INLINE vi widen_bytes(const std::uint8_t* p) {
#if defined(__AVX512F__)
  if constexpr (W == 16) return (vi)_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
#endif
#if defined(__AVX2__)
  if constexpr (W == 8) return (vi)_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
#endif
  vi v;
  for (int l = 0; l < W; ++l) v[l] = p[l];
  return v;
}

// Asks for the cache lines of columns [c0, c1) of row r ahead of their use (rows lie far apart,
// beyond the reach of the hardware's own prefetching).
PANEL_INLINE void prefetch_row(const Geno& g, std::size_t r, std::size_t c0, std::size_t c1) {
  const std::uint8_t* first;
  std::size_t bytes;
  if (g.kind == GenoKind::Packed) {
    if (g.columns) return;
    const std::uint64_t at = g.row_index ? g.row_index[r] : r;
    first = g.base + static_cast<std::ptrdiff_t>(at) * g.row_stride + (c0 >> 2);
    bytes = ((c1 + 3) >> 2) - (c0 >> 2);
  } else {
    if (g.col_stride != 1) return;
    first = g.base + static_cast<std::ptrdiff_t>(r) * g.row_stride + static_cast<std::ptrdiff_t>(c0);
    bytes = c1 - c0;
  }
  for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(first + b);
  __builtin_prefetch(first + bytes - 1);
}

// Eight bytes little-endian, of which only `avail` may be read (the rest reads as 0).
PANEL_INLINE std::uint64_t load_le64(const std::uint8_t* p, std::size_t avail) {
  std::uint64_t v = 0;
  if (avail >= 8) {
    __builtin_memcpy(&v, p, 8);
    return v;
  }
  for (std::size_t i = 0; i < avail; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// Columns c .. c+n (n <= W) of one row; lanes from n on get x = 0, keep = 0. A missing call
// gets x = 0 and keep = 0.
PANEL_INLINE void decode(const Geno& g, const RowCodes& rc, std::size_t c, std::size_t n, vf& x, vi& keep) {
  if (g.kind == GenoKind::Packed) {
    vi codes;
    if (!g.columns) {
      const std::size_t byte0 = c >> 2;
      const std::uint64_t bits = load_le64(rc.bytes + byte0, g.row_bytes - byte0) >> (2 * (c & 3));
      vu shifts;
      for (int l = 0; l < W; ++l) shifts[l] = static_cast<std::uint32_t>(2 * l);
      codes = (vi)(((vu){} + static_cast<std::uint32_t>(bits)) >> shifts) & 3;
    } else {
      for (int l = 0; l < W; ++l) {
        const std::uint64_t s = g.columns[c + (static_cast<std::size_t>(l) < n ? static_cast<std::size_t>(l) : 0)];
        codes[l] = (rc.bytes[s >> 2] >> (2 * (s & 3))) & 3;
      }
    }
    x = __builtin_shuffle(rc.table, codes);
    keep = codes != 1;
  } else {
    vi gv;
    if (g.col_stride == 1 && n == static_cast<std::size_t>(W)) {
      gv = widen_bytes(rc.bytes + static_cast<std::ptrdiff_t>(c));
    } else {
      for (int l = 0; l < W; ++l)
        gv[l] = static_cast<std::size_t>(l) < n
                    ? rc.bytes[static_cast<std::ptrdiff_t>(c + static_cast<std::size_t>(l)) * g.col_stride]
                    : 3;
    }
    keep = gv != 3;
    x = (vf)((vi)(__builtin_convertvector(gv, vf) - rc.twice_centre) & keep);
  }
  if (n < static_cast<std::size_t>(W)) {
    const vi valid = lane_index() < static_cast<std::int32_t>(n);
    keep &= valid;
    x = (vf)((vi)x & valid);
  }
}

// ---- transposing W x W blocks ------------------------------------------------------------

// Stage d swaps the off-diagonal d x d blocks of every 2d x 2d block.
constexpr int stage_index(int d, bool hi, int p) {
  const int g = p / (2 * d), o = p % (2 * d);
  if (!hi) return o < d ? g * 2 * d + o : W + g * 2 * d + o - d;
  return o < d ? g * 2 * d + d + o : W + g * 2 * d + o;
}
template <int D, bool Hi, std::size_t... P>
PANEL_INLINE vf stage_shuffle(vf a, vf b, std::index_sequence<P...>) {
  return __builtin_shufflevector(a, b, stage_index(D, Hi, static_cast<int>(P))...);
}
template <int D>
PANEL_INLINE void transpose_stage(vf* r) {
  for (int i = 0; i < W; ++i) {
    if (i & D) continue;
    const vf lo = stage_shuffle<D, false>(r[i], r[i + D], std::make_index_sequence<W>{});
    const vf hi = stage_shuffle<D, true>(r[i], r[i + D], std::make_index_sequence<W>{});
    r[i] = lo;
    r[i + D] = hi;
  }
}
PANEL_INLINE void transpose(vf* r) {
  if constexpr (W >= 16) transpose_stage<8>(r);
  if constexpr (W >= 8) transpose_stage<4>(r);
  if constexpr (W >= 4) transpose_stage<2>(r);
  if constexpr (W >= 2) transpose_stage<1>(r);
}

// ---- the multiply: acc[c] += x · M[t, c] over the panel's steps t --------------------------

template <int CB, bool Masked>
void multiply(const float* xt, const std::int32_t* kt, std::size_t steps, const float* m, std::size_t ld, float* acc) {
  // Fully unrolled over the block so that the accumulators stay in registers.
  vf a[CB];
#pragma GCC unroll 24
  for (int c = 0; c < CB; ++c) a[c] = loadv(acc + c * W);
  for (std::size_t t = 0; t < steps; ++t) {
    const vf x = loadv(xt + t * W);
    const float* mr = m + t * ld;
    if constexpr (Masked) {
      const vi k = loadi(kt + t * W);
#pragma GCC unroll 24
      for (int c = 0; c < CB; ++c) a[c] += (vf)((vi)(x * mr[c]) & k);
    } else {
#pragma GCC unroll 24
      for (int c = 0; c < CB; ++c) a[c] += x * mr[c];
    }
  }
#pragma GCC unroll 24
  for (int c = 0; c < CB; ++c) storev(acc + c * W, a[c]);
}

using MultiplyFn = void (*)(const float*, const std::int32_t*, std::size_t, const float*, std::size_t, float*);

template <bool Masked>
MultiplyFn multiply_fn(int cb) {
  switch (cb) {
    case 4: return multiply<4, Masked>;
    case 8: return multiply<8, Masked>;
    case 12: return multiply<12, Masked>;
#if PANEL_MAX_BLOCK >= 16
    case 16: return multiply<16, Masked>;
    case 20: return multiply<20, Masked>;
    case 24: return multiply<24, Masked>;
#endif
    default: return nullptr;
  }
}

// Column blocks of a multiplier: `count` blocks of `width` columns (a multiple of 4).
struct Blocks {
  std::size_t count, width;
};
Blocks blocks_for(std::size_t width) {
  Blocks b;
  b.count = width == 0 ? 0 : (width + kMaxBlock - 1) / kMaxBlock;
  const std::size_t per = b.count == 0 ? 0 : (width + b.count - 1) / b.count;
  b.width = (per + 3) / 4 * 4;
  return b;
}

std::size_t padded_width(std::size_t width) {
  const Blocks b = blocks_for(width);
  return b.count * b.width;
}

// ---- A·M: W rows at a time, columns in runs of kRun ------------------------------------------

// Columns of the multiplier handled per pass over a row group (their accumulators live here).
constexpr std::size_t kSuper = 256;

void a_rows(const Geno& g, const Mult& m, std::size_t r0, std::size_t r1, float* out, std::size_t out_ld) {
  const Blocks blocks = blocks_for(m.width);
  if (blocks.count == 0) return;
  const MultiplyFn fn =
      m.finite ? multiply_fn<false>(static_cast<int>(blocks.width)) : multiply_fn<true>(static_cast<int>(blocks.width));
  const std::size_t per_super = kSuper / blocks.width;  // blocks per pass
  alignas(64) float xs[W * kRun];                       // W rows x kRun columns
  alignas(64) std::int32_t ks[W * kRun];
  alignas(64) float xt[kRun * W];  // kRun columns x W rows
  alignas(64) std::int32_t kt[kRun * W];
  alignas(64) float acc[kSuper * W];
  const std::size_t n = g.n_cols;
  for (std::size_t j0 = r0; j0 < r1; j0 += W) {
    const std::size_t rows = r1 - j0 < static_cast<std::size_t>(W) ? r1 - j0 : static_cast<std::size_t>(W);
    RowCodes rc[W];
    for (std::size_t l = 0; l < static_cast<std::size_t>(W); ++l) rc[l] = row_codes(g, j0 + (l < rows ? l : 0));
    for (std::size_t b0 = 0; b0 < blocks.count; b0 += per_super) {
      const std::size_t nb = blocks.count - b0 < per_super ? blocks.count - b0 : per_super;
      for (std::size_t c = 0; c < nb * blocks.width * W; ++c) acc[c] = 0.0f;
      for (std::size_t s0 = 0; s0 < n; s0 += kRun) {
        const std::size_t cols = n - s0 < kRun ? n - s0 : kRun;
        for (std::size_t l = 0; l < static_cast<std::size_t>(W); ++l) {
          for (std::size_t s = 0; s < cols; s += W) {
            vf x = vf{};
            vi k = vi{};
            if (l < rows) decode(g, rc[l], s0 + s, cols - s < static_cast<std::size_t>(W) ? cols - s : W, x, k);
            storev(xs + l * kRun + s, x);
            if (!m.finite) storei(ks + l * kRun + s, k);
          }
        }
        for (std::size_t s = 0; s < cols; s += W) {
          vf r[W];
          for (int l = 0; l < W; ++l) r[l] = loadv(xs + static_cast<std::size_t>(l) * kRun + s);
          transpose(r);
          for (int l = 0; l < W; ++l) storev(xt + (s + static_cast<std::size_t>(l)) * W, r[l]);
          if (!m.finite) {
            for (int l = 0; l < W; ++l) r[l] = (vf)loadi(ks + static_cast<std::size_t>(l) * kRun + s);
            transpose(r);
            for (int l = 0; l < W; ++l) storei(kt + (s + static_cast<std::size_t>(l)) * W, (vi)r[l]);
          }
        }
        for (std::size_t b = 0; b < nb; ++b)
          fn(xt, kt, cols, m.data + s0 * m.ld + (b0 + b) * blocks.width, m.ld, acc + b * blocks.width * W);
      }
      const std::size_t first = b0 * blocks.width;
      const std::size_t last = first + nb * blocks.width < m.width ? first + nb * blocks.width : m.width;
      for (std::size_t l = 0; l < rows; ++l) {
        float* o = out + (j0 - r0 + l) * out_ld;
        for (std::size_t c = first; c < last; ++c) o[c] = acc[(c - first) * W + l];
      }
    }
  }
}

// ---- A'·M: W columns at a time, rows in runs of kRun -----------------------------------------

void at_cols(const Geno& g, const Mult& m, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1, float* acc) {
  const Blocks blocks = blocks_for(m.width);
  if (blocks.count == 0) return;
  const MultiplyFn fn =
      m.finite ? multiply_fn<false>(static_cast<int>(blocks.width)) : multiply_fn<true>(static_cast<int>(blocks.width));
  // Rows are decoded whole (all groups of the column range) before the groups are multiplied,
  // so each row's bytes are read once, in order.
  constexpr std::size_t kGroups = 256 / W;
  constexpr std::size_t kRows = 32;
  constexpr std::size_t kAhead = 8;  // rows prefetched ahead
  alignas(64) float xt[kGroups][kRows * W];
  alignas(64) std::int32_t kt[kGroups][kRows * W];
  for (std::size_t cs = c0; cs < c1; cs += kGroups * W) {
    const std::size_t ce = c1 - cs < kGroups * W ? c1 : cs + kGroups * W;
    const std::size_t groups = (ce - cs + W - 1) / W;
    float* acc_span = acc + ((cs - c0) / W) * m.ld * W;
    for (std::size_t t0 = r0; t0 < r1; t0 += kRows) {
      const std::size_t steps = r1 - t0 < kRows ? r1 - t0 : kRows;
      for (std::size_t t = 0; t < steps; ++t) {
        if (t0 + t + kAhead < r1) prefetch_row(g, t0 + t + kAhead, cs, ce);
        const RowCodes rc = row_codes(g, t0 + t);
        for (std::size_t q = 0; q < groups; ++q) {
          const std::size_t s = cs + q * W;
          vf x;
          vi k;
          decode(g, rc, s, ce - s < static_cast<std::size_t>(W) ? ce - s : W, x, k);
          storev(xt[q] + t * W, x);
          if (!m.finite) storei(kt[q] + t * W, k);
        }
      }
      for (std::size_t q = 0; q < groups; ++q) {
        float* panel = acc_span + q * m.ld * W;
        for (std::size_t b = 0; b < blocks.count; ++b)
          fn(xt[q], kt[q], steps, m.data + t0 * m.ld + b * blocks.width, m.ld, panel + b * blocks.width * W);
      }
    }
  }
}

}  // namespace

const Kernels& PANEL_KERNELS_FN() {
  static const Kernels k{static_cast<std::size_t>(W), padded_width, a_rows, at_cols};
  return k;
}

}  // namespace veskar::rsvd::panel
