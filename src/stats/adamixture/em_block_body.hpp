// Body of the EM tile kernel, compiled once per instruction set by em_block_*.cpp, each of
// which defines ADMX_BLOCK_FN and the target before including it. Everything here has internal
// linkage so that the variants never mix; it uses no library templates, whose instances
// would be shared between the variants.
//
// Within an 8 x 8 tile, pq, r and s are computed with the samples in the lanes; the per-sample
// sums C are then updated marker by marker (so every C[i,k] still receives its markers in
// increasing order), and the tile is transposed so that the row sums A and B take their
// samples in increasing order with the markers in the lanes. Every value is thus formed by
// the same float32 operations, in the same order, as the plain loop over markers and samples.
#include "stats/adamixture/em_block.hpp"

namespace veskar::adamixture::em_block {
namespace {

using B = Bounds<float>;

#define ADMX_INLINE inline __attribute__((always_inline))

ADMX_INLINE float clamp_p(float v) {
  v = v < B::value_lo ? B::value_lo : v;
  return v > B::value_hi ? B::value_hi : v;
}
ADMX_INLINE v8f load8(const float* p) {
  v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
ADMX_INLINE void store8(float* p, v8f v) { std::memcpy(p, &v, sizeof v); }
ADMX_INLINE v8f splat(float x) { return v8f{x, x, x, x, x, x, x, x}; }
ADMX_INLINE v8f keep(v8f x, v8i mask) { return (v8f)((v8i)x & mask); }

// Eight genotype bytes as floats.
ADMX_INLINE v8f genotypes(const std::uint8_t* p) {
#ifdef __AVX2__
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return (v8f)_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b));
#else
  v8u8 g8;
  std::memcpy(&g8, p, sizeof g8);
  return __builtin_convertvector(g8, v8f);
#endif
}

ADMX_INLINE void transpose8(v8f* r) {
  v8f t0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
  v8f t1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
  v8f t2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
  v8f t3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
  v8f t4 = __builtin_shufflevector(r[4], r[5], 0, 8, 1, 9, 4, 12, 5, 13);
  v8f t5 = __builtin_shufflevector(r[4], r[5], 2, 10, 3, 11, 6, 14, 7, 15);
  v8f t6 = __builtin_shufflevector(r[6], r[7], 0, 8, 1, 9, 4, 12, 5, 13);
  v8f t7 = __builtin_shufflevector(r[6], r[7], 2, 10, 3, 11, 6, 14, 7, 15);
  v8f u0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
  v8f u1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
  v8f u2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
  v8f u3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
  v8f u4 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
  v8f u5 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
  v8f u6 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
  v8f u7 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
  r[0] = __builtin_shufflevector(u0, u4, 0, 1, 2, 3, 8, 9, 10, 11);
  r[1] = __builtin_shufflevector(u1, u5, 0, 1, 2, 3, 8, 9, 10, 11);
  r[2] = __builtin_shufflevector(u2, u6, 0, 1, 2, 3, 8, 9, 10, 11);
  r[3] = __builtin_shufflevector(u3, u7, 0, 1, 2, 3, 8, 9, 10, 11);
  r[4] = __builtin_shufflevector(u0, u4, 4, 5, 6, 7, 12, 13, 14, 15);
  r[5] = __builtin_shufflevector(u1, u5, 4, 5, 6, 7, 12, 13, 14, 15);
  r[6] = __builtin_shufflevector(u2, u6, 4, 5, 6, 7, 12, 13, 14, 15);
  r[7] = __builtin_shufflevector(u3, u7, 4, 5, 6, 7, 12, 13, 14, 15);
}

// Markers j0 .. j0+nrows (nrows <= 8), samples c0 .. c1. DoP: the P rows of the block into
// p_em. DoC: the counts and sums of these samples added into nb (ld) and ct (K x ld), whose
// column 0 is sample c0. KK > 0 fixes K at compile time so the per-population vectors can
// live in registers; KK = 0 takes K from the context. MaskP: the products r·Q and s·Q of
// missing calls are masked out of A and B too, for a Q with non-finite entries, whose product
// with the zero r and s of a missing call would not be zero.
template <int KK, bool DoP, bool DoC, bool MaskP>
void run_block(const Ctx& x, std::size_t j0, std::size_t nrows, std::size_t c0, std::size_t c1, float* ct, float* nb,
               std::size_t ld, float* p_em, Scratch& sc) {
  const std::size_t k = KK > 0 ? static_cast<std::size_t>(KK) : x.k;
  constexpr std::size_t kRegs = KK > 0 ? static_cast<std::size_t>(KK) : 1;
  v8f q_reg[kRegs], c_reg[kRegs], a_reg[kRegs], b_reg[kRegs];
  v8f* qv = KK > 0 ? q_reg : sc.vectors(k, 0);
  v8f* cv = KK > 0 ? c_reg : sc.vectors(k, 1);
  v8f* av = KK > 0 ? a_reg : sc.vectors(k, 2);
  v8f* bv = KK > 0 ? b_reg : sc.vectors(k, 3);

  float* pb = sc.pb_ptr;
  for (std::size_t r = 0; r < kLanes; ++r)
    for (std::size_t c = 0; c < k; ++c) pb[r * k + c] = r < nrows ? x.p[(j0 + r) * k + c] : 0.5f;
  const v8f zero = splat(0.0f), lo = splat(B::pq_lo), hi = splat(B::pq_hi), one = splat(1.0f), two = splat(2.0f),
            three = splat(3.0f);
  if constexpr (DoP) {
    for (std::size_t c = 0; c < k; ++c) av[c] = bv[c] = zero;
  }

  for (std::size_t s0 = c0; s0 < c1; s0 += kSeg) {
    const std::size_t w = c1 - s0 < kSeg ? c1 - s0 : kSeg;
    const std::size_t wpad = (w + kLanes - 1) / kLanes * kLanes;
    for (std::size_t r = 0; r < kLanes; ++r) {
      std::uint8_t* dst = sc.gb_ptr + r * kSeg;
      std::size_t filled = 0;
      if (r < nrows) {
        const std::uint8_t* src = x.g.data + static_cast<std::ptrdiff_t>(j0 + r) * x.g.row_stride +
                                  static_cast<std::ptrdiff_t>(s0) * x.g.col_stride;
        if (x.g.col_stride == 1) {
          std::memcpy(dst, src, w);
        } else {
          for (std::size_t t = 0; t < w; ++t) dst[t] = src[static_cast<std::ptrdiff_t>(t) * x.g.col_stride];
        }
        filled = w;
      }
      std::memset(dst + filled, kMissing, wpad - filled);
    }

    for (std::size_t cc = 0; cc < wpad; cc += kLanes) {
      const std::size_t col = s0 - c0 + cc;  // column in ct / nb
      const std::size_t sidx = s0 + cc;      // sample index
      for (std::size_t c = 0; c < k; ++c) qv[c] = load8(x.qt + c * x.ld_q + sidx);
      v8f nv = zero;
      if constexpr (DoC) {
        nv = load8(nb + col);
        for (std::size_t c = 0; c < k; ++c) cv[c] = load8(ct + c * ld + col);
      }
      v8f rv[kLanes], sv[kLanes], vm[kLanes];
      for (std::size_t r = 0; r < kLanes; ++r) {
        const v8f gv = genotypes(sc.gb_ptr + r * kSeg + cc);
        const v8i valid = gv != three;
        const float* prow = pb + r * k;
        v8f pq = splat(prow[0]) * qv[0];
        for (std::size_t c = 1; c < k; ++c) pq = pq + splat(prow[c]) * qv[c];
        pq = pq < lo ? lo : pq;
        pq = pq > hi ? hi : pq;
        const v8f rr = keep(gv / pq, valid);
        const v8f ss = keep((two - gv) / (one - pq), valid);
        if constexpr (DoP) {
          rv[r] = rr;
          sv[r] = ss;
          if constexpr (MaskP) vm[r] = (v8f)valid;
        }
        if constexpr (DoC) {
          if (r < nrows) {
            nv = nv + keep(two, valid);
            const v8f d = rr - ss;
            for (std::size_t c = 0; c < k; ++c) cv[c] = cv[c] + keep(ss + d * splat(prow[c]), valid);
          }
        }
      }
      if constexpr (DoC) {
        store8(nb + col, nv);
        for (std::size_t c = 0; c < k; ++c) store8(ct + c * ld + col, cv[c]);
      }
      if constexpr (DoP) {
        transpose8(rv);
        transpose8(sv);
        if constexpr (MaskP) transpose8(vm);
        const float* qrows = x.qp + sidx * k;
        for (std::size_t i = 0; i < kLanes; ++i)
          for (std::size_t c = 0; c < k; ++c) {
            const v8f q1 = splat(qrows[i * k + c]);
            if constexpr (MaskP) {
              av[c] = av[c] + keep(rv[i] * q1, (v8i)vm[i]);
              bv[c] = bv[c] + keep(sv[i] * q1, (v8i)vm[i]);
            } else {
              av[c] = av[c] + rv[i] * q1;
              bv[c] = bv[c] + sv[i] * q1;
            }
          }
      }
    }
  }

  if constexpr (DoP) {
    float a[kLanes], b[kLanes];
    for (std::size_t c = 0; c < k; ++c) {
      store8(a, av[c]);
      store8(b, bv[c]);
      for (std::size_t r = 0; r < nrows; ++r) {
        const float pv = pb[r * k + c];
        const float den = b[r] + pv * (a[r] - b[r]);
        const float v = std::fabs(den) < B::den_guard ? pv : pv * a[r] / den;
        p_em[(j0 + r) * k + c] = clamp_p(v);
      }
    }
  }
}

template <int KK>
BlockFn pick(bool do_p, bool do_c, bool mask_p) {
  if (do_p && do_c) return mask_p ? &run_block<KK, true, true, true> : &run_block<KK, true, true, false>;
  if (do_p) return mask_p ? &run_block<KK, true, false, true> : &run_block<KK, true, false, false>;
  return &run_block<KK, false, true, false>;
}

}  // namespace

BlockFn ADMX_BLOCK_FN(std::size_t k, bool do_p, bool do_c, bool mask_p) {
  switch (k) {
    case 1: return pick<1>(do_p, do_c, mask_p);
    case 2: return pick<2>(do_p, do_c, mask_p);
    case 3: return pick<3>(do_p, do_c, mask_p);
    case 4: return pick<4>(do_p, do_c, mask_p);
    case 5: return pick<5>(do_p, do_c, mask_p);
    case 6: return pick<6>(do_p, do_c, mask_p);
    case 7: return pick<7>(do_p, do_c, mask_p);
    case 8: return pick<8>(do_p, do_c, mask_p);
    default: return pick<0>(do_p, do_c, mask_p);
  }
}

}  // namespace veskar::adamixture::em_block
