// Single-precision EM step (the inner step of the optimiser): P rows and per-sample sums from
// the tile kernel of em_block, folded over chunks of markers, then the new Q rows.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/fold.hpp"
#include "stats/adamixture/admx.hpp"
#include "stats/adamixture/em_block.hpp"

namespace veskar::adamixture {

namespace {

using em_block::BlockFn;
using em_block::Ctx;
using em_block::kLanes;
using em_block::Scratch;

BlockFn block_fn(std::size_t k, bool do_p, bool do_c, bool mask_p) {
  static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx512) return em_block::block_fn_avx512(k, do_p, do_c, mask_p);
  if (avx2) return em_block::block_fn_avx2(k, do_p, do_c, mask_p);
  return em_block::block_fn_base(k, do_p, do_c, mask_p);
}

struct TileSums {
  std::vector<float> ct, nb;
};

// Counts and sums of samples c0 .. c1 over all markers, folded over chunks of markers.
void fold_sample_sums(ThreadPool& pool, const Ctx& x, std::size_t m, std::size_t c0, std::size_t c1, BlockFn fn,
                      float* p_em, std::span<float> n, std::span<float> c) {
  const std::size_t k = x.k, w = c1 - c0, ld = (w + kLanes - 1) / kLanes * kLanes;
  const Chunking ch = em_marker_chunks(m);
  std::vector<TileSums> parts(ch.count);
  for_each_chunk(pool, m, ch, [&](std::size_t idx, std::size_t b, std::size_t e) {
    TileSums& t = parts[idx];
    t.ct.assign(k * ld, 0.0f);
    t.nb.assign(ld, 0.0f);
    Scratch sc(k);
    for (std::size_t j0 = b; j0 < e; j0 += kLanes)
      fn(x, j0, std::min(kLanes, e - j0), c0, c1, t.ct.data(), t.nb.data(), ld, p_em, sc);
  });
  combine_pairwise(parts, [](TileSums& l, const TileSums& r) {
    for (std::size_t i = 0; i < l.ct.size(); ++i) l.ct[i] += r.ct[i];
    for (std::size_t i = 0; i < l.nb.size(); ++i) l.nb[i] += r.nb[i];
  });
  const TileSums& t = parts[0];
  for (std::size_t s = 0; s < w; ++s) {
    n[c0 + s] = t.nb[s];
    for (std::size_t kk = 0; kk < k; ++kk) c[(c0 + s) * k + kk] = t.ct[kk * ld + s];
  }
}

}  // namespace

bool em_kernel_f32(ThreadPool& pool, const StridedView<std::uint8_t>& g, std::span<const float> p,
                   std::span<const float> q, std::span<float> p_em, std::span<float> q_em, std::span<float> n,
                   std::span<float> c, std::size_t tile, std::string& message, EmWorkspace* workspace) {
  const std::size_t m = g.rows, ns = g.cols;
  if (m == 0 || ns == 0) return true;
  if (p.size() % m != 0) {
    message = "invalid P shape in EM helper";
    return false;
  }
  const std::size_t k = p.size() / m;
  if (q.size() != k * ns) {
    message = "invalid Q shape in EM helper";
    return false;
  }
  if (q_em.size() != q.size() || p_em.size() != m * k) {
    message = "invalid EM output buffer size";
    return false;
  }
  if (c.size() != q.size() || n.size() != ns) {
    message = "invalid EM scratch buffer size";
    return false;
  }
  if (k == 0) return true;  // nothing to estimate; callers refuse K = 0 before

  // Q twice: padded rows (broadcast per sample) and transposed (eight samples a load). The
  // padding covers the widest read past the last sample of a column tile.
  EmWorkspace local;
  EmWorkspace& ws = workspace ? *workspace : local;
  const std::size_t ld_q = (ns + kLanes - 1) / kLanes * kLanes + 2 * kLanes;
  ws.q_padded.assign(ld_q * k, 0.0f);
  ws.q_t.assign(k * ld_q, 0.0f);
  std::copy(q.begin(), q.end(), ws.q_padded.begin());
  for (std::size_t i = 0; i < ns; ++i)
    for (std::size_t kk = 0; kk < k; ++kk) ws.q_t[kk * ld_q + i] = q[i * k + kk];
  const Ctx x{g, p.data(), ws.q_padded.data(), ws.q_t.data(), k, ld_q};
  // A missing call contributes r = s = 0 to A and B, which is no contribution only while its
  // Q row is finite (0·NaN and 0·inf are NaN); the masked kernel is the exception.
  const bool mask_p = !std::all_of(q.begin(), q.end(), [](float v) { return std::isfinite(v); });

  if (tile >= ns) {
    fold_sample_sums(pool, x, m, 0, ns, block_fn(k, true, true, mask_p), p_em.data(), n, c);
  } else {
    const BlockFn prow = block_fn(k, true, false, mask_p);
    pool.parallel_for(0, (m + kLanes - 1) / kLanes, [&](std::size_t b, std::size_t e) {
      Scratch sc(k);
      for (std::size_t blk = b; blk < e; ++blk) {
        const std::size_t j0 = blk * kLanes;
        prow(x, j0, std::min(kLanes, m - j0), 0, ns, nullptr, nullptr, 0, p_em.data(), sc);
      }
    });
    std::fill(n.begin(), n.end(), 0.0f);
    std::fill(c.begin(), c.end(), 0.0f);
    const std::size_t width = std::max<std::size_t>(std::min(tile, ns), 1);
    const BlockFn sums = block_fn(k, false, true, false);
    for (std::size_t s0 = 0; s0 < ns; s0 += width)
      fold_sample_sums(pool, x, m, s0, std::min(ns, s0 + width), sums, nullptr, n, c);
  }

  pool.parallel_for(0, ns, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) em_q_row(q.data() + i * k, n[i], c.data() + i * k, q_em.data() + i * k, k);
  });
  return true;
}

}  // namespace veskar::adamixture
