// The loops of lowrank_tile.hpp. Each per-instruction-set source includes this header after
// its target pragma, so the code below (in an anonymous namespace, one copy per source) is
// compiled for that instruction set. Define before including: VESKAR_FLM_LANES (doubles in a
// native vector), VESKAR_FLM_VECS (vectors per tile row: the tile is LANES·VECS markers wide),
// VESKAR_FLM_J (eigenvectors whose sums stay in registers through a block of samples),
// VESKAR_FLM_I (samples whose corrections stay in registers through the eigenvectors) and
// VESKAR_FLM_SET (the factory's name).
//
// Every step is a fused multiply-add, a·b + c rounded once: the instruction set's own where
// the source defines VESKAR_FLM_FMA(a, b, c) (on the native vector types), else std::fma lane
// by lane. Each rounds the same way, so every build gives the same bits.

namespace veskar::lmm::lowrank_tile {
namespace {

constexpr int kLanes = VESKAR_FLM_LANES;
constexpr int kVec = VESKAR_FLM_VECS;
constexpr std::size_t kWidth = static_cast<std::size_t>(kLanes) * kVec;
constexpr std::size_t kJ = VESKAR_FLM_J, kI = VESKAR_FLM_I;
static_assert(kWidth % 8 == 0 && kWidth <= kMaxTile);
typedef double vd __attribute__((vector_size(8 * kLanes), aligned(8), may_alias));

#ifdef VESKAR_FLM_FMA
inline vd fmadd(vd a, vd b, vd c) { return VESKAR_FLM_FMA(a, b, c); }
#else
inline vd fmadd(vd a, vd b, vd c) {
  vd r;
  for (int l = 0; l < kLanes; ++l) r[l] = std::fma(a[l], b[l], c[l]);
  return r;
}
#endif
// A broadcast of the value at p, straight from memory where the source defines
// VESKAR_FLM_SPLAT(p): `vd{} + x` costs an addition and a shuffle per step.
#ifdef VESKAR_FLM_SPLAT
inline vd splat(const double* p) { return VESKAR_FLM_SPLAT(p); }
#else
inline vd splat(const double* p) { return vd{} + *p; }
#endif
// Samples per block of the first pass: their tile rows stay in the first-level cache while
// every panel of eigenvectors passes over them.
constexpr std::size_t kSampleBlock = 96;
// U1 values in a cache line, and how many eigenvectors ahead of the panel they are fetched.
constexpr std::size_t kLineFloats = 64 / sizeof(float);
constexpr std::size_t kPrefetch = 2 * kLineFloats;
static_assert(kLineFloats % kJ == 0);  // panels start every line

// g1 rows j0 .. j0+J-1 take samples i0 .. i0+rows-1 onto their sums so far, in order. panel
// holds those samples' U1 values of the J eigenvectors, J per sample.
template <int J>
inline void g1_block(const double* panel, std::size_t rows, const double* g, double* g1, std::size_t j0) {
  vd acc[J][kVec];
  for (int jj = 0; jj < J; ++jj) {
    const vd* src = reinterpret_cast<const vd*>(g1 + (j0 + static_cast<std::size_t>(jj)) * kWidth);
    for (int v = 0; v < kVec; ++v) acc[jj][v] = src[v];
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const vd* gi = reinterpret_cast<const vd*>(g + i * kWidth);
    vd gv[kVec];
    for (int v = 0; v < kVec; ++v) gv[v] = gi[v];
    const double* ui = panel + i * J;
#pragma GCC unroll 32
    for (int jj = 0; jj < J; ++jj) {
      const vd uv = splat(ui + jj);
      for (int v = 0; v < kVec; ++v) acc[jj][v] = fmadd(gv[v], uv, acc[jj][v]);
    }
  }
  for (int jj = 0; jj < J; ++jj) {
    vd* out = reinterpret_cast<vd*>(g1 + (j0 + static_cast<std::size_t>(jj)) * kWidth);
    for (int v = 0; v < kVec; ++v) out[v] = acc[jj][v];
  }
}

// Eigenvectors per step of the second pass: the block's U1 values are widened into a buffer
// first (exact), so that every multiply-add broadcasts a double straight from the cache.
constexpr std::size_t kStep = 64;

// g rows i0 .. i0+I-1 become g − Σ_j g1[j]·u1[i][j], the sum over j in order.
template <int I>
inline void g2_block(const float* u1, std::size_t k, double* g, const double* g1, std::size_t i0) {
  vd acc[I][kVec];
  for (int ii = 0; ii < I; ++ii)
    for (int v = 0; v < kVec; ++v) acc[ii][v] = vd{};
  const float* rows = u1 + i0 * k;
  double wide[I][kStep];
  for (std::size_t j0 = 0; j0 < k; j0 += kStep) {
    const std::size_t steps = j0 + kStep < k ? kStep : k - j0;
    for (int ii = 0; ii < I; ++ii)
      for (std::size_t j = 0; j < steps; ++j)
        wide[ii][j] = static_cast<double>(rows[static_cast<std::size_t>(ii) * k + j0 + j]);
    for (std::size_t j = 0; j < steps; ++j) {
      const vd* cj = reinterpret_cast<const vd*>(g1 + (j0 + j) * kWidth);
      vd cv[kVec];
      for (int v = 0; v < kVec; ++v) cv[v] = cj[v];
#pragma GCC unroll 32
      for (int ii = 0; ii < I; ++ii) {
        const vd uv = splat(&wide[ii][j]);
        for (int v = 0; v < kVec; ++v) acc[ii][v] = fmadd(cv[v], uv, acc[ii][v]);
      }
    }
  }
  for (int ii = 0; ii < I; ++ii) {
    vd* gi = reinterpret_cast<vd*>(g + (i0 + static_cast<std::size_t>(ii)) * kWidth);
    for (int v = 0; v < kVec; ++v) gi[v] = gi[v] - acc[ii][v];
  }
}

void project(const float* u1, std::size_t n, std::size_t k, double* g, double* g1) {
  for (std::size_t x = 0; x < k * kWidth; ++x) g1[x] = 0.0;
  // Samples in blocks, each block's rows added to every g1 row before the next block starts,
  // so every sum still runs over the samples in order. The block's U1 rows are first laid out
  // panel by panel (J eigenvectors of one sample side by side, widened), to be read as one stream.
  double panel[kSampleBlock * kJ];
  for (std::size_t i0 = 0; i0 < n; i0 += kSampleBlock) {
    const std::size_t rows = i0 + kSampleBlock < n ? kSampleBlock : n - i0;
    const float* ub = u1 + i0 * k;
    const double* gb = g + i0 * kWidth;
    std::size_t j0 = 0;
    for (; j0 + kJ <= k; j0 += kJ) {
      // Each sample's row is its own stream, too many for the hardware to follow: its next
      // cache lines are asked for a few panels ahead.
      if (j0 % kLineFloats == 0 && j0 + kPrefetch < k)
        for (std::size_t i = 0; i < rows; ++i) __builtin_prefetch(ub + i * k + j0 + kPrefetch);
      for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t jj = 0; jj < kJ; ++jj) panel[i * kJ + jj] = static_cast<double>(ub[i * k + j0 + jj]);
      g1_block<static_cast<int>(kJ)>(panel, rows, gb, g1, j0);
    }
    for (; j0 < k; ++j0) {
      for (std::size_t i = 0; i < rows; ++i) panel[i] = static_cast<double>(ub[i * k + j0]);
      g1_block<1>(panel, rows, gb, g1, j0);
    }
  }
  std::size_t i0 = 0;
  for (; i0 + kI <= n; i0 += kI) g2_block<static_cast<int>(kI)>(u1, k, g, g1, i0);
  for (; i0 < n; ++i0) g2_block<1>(u1, k, g, g1, i0);
}

}  // namespace

Projector VESKAR_FLM_SET() { return Projector{kWidth, project}; }

}  // namespace veskar::lmm::lowrank_tile
