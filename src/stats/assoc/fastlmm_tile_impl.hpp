// The loops of fastlmm_tile.hpp. Each per-instruction-set source includes this header after
// its target pragma, so the code below (in an anonymous namespace, one copy per source) is
// compiled for that instruction set. Define before including: VESKAR_FLM_VECS (vectors of
// eight doubles per tile row: the tile is 8 times as wide), VESKAR_FLM_J (eigenvectors whose
// sums stay in registers through a block of samples), VESKAR_FLM_I (samples whose corrections
// stay in registers through the eigenvectors) and VESKAR_FLM_SET (the factory's name).
//
// A vector of eight doubles holds eight markers' values; element-wise adds and multiplies
// round exactly as the scalar ones, and -ffp-contract=off keeps them unfused.

namespace veskar::stats::fastlmm_tile {
namespace {

typedef double v8d __attribute__((vector_size(64), aligned(8), may_alias));
constexpr int kVec = VESKAR_FLM_VECS;
constexpr std::size_t kWidth = 8 * kVec;
// Samples per block of the first pass: their tile rows stay in the first-level cache while
// every block of eigenvectors passes over them.
constexpr std::size_t kSampleBlock = 96;

// g1 rows j0 .. j0+J-1 take the samples i0 .. i1-1, in order, onto their sums so far.
template <int J>
inline void g1_block(const double* u1, std::size_t k, const double* g, double* g1, std::size_t j0, std::size_t i0,
                     std::size_t i1) {
  v8d acc[J][kVec];
  for (int jj = 0; jj < J; ++jj) {
    const v8d* src = reinterpret_cast<const v8d*>(g1 + (j0 + static_cast<std::size_t>(jj)) * kWidth);
    for (int v = 0; v < kVec; ++v) acc[jj][v] = src[v];
  }
  for (std::size_t i = i0; i < i1; ++i) {
    const v8d* gi = reinterpret_cast<const v8d*>(g + i * kWidth);
    v8d gv[kVec];
    for (int v = 0; v < kVec; ++v) gv[v] = gi[v];
    const double* ui = u1 + i * k + j0;
#pragma GCC unroll 32
    for (int jj = 0; jj < J; ++jj) {
      const double u = ui[jj];
      for (int v = 0; v < kVec; ++v) acc[jj][v] += gv[v] * u;
    }
  }
  for (int jj = 0; jj < J; ++jj) {
    v8d* out = reinterpret_cast<v8d*>(g1 + (j0 + static_cast<std::size_t>(jj)) * kWidth);
    for (int v = 0; v < kVec; ++v) out[v] = acc[jj][v];
  }
}

// g rows i0 .. i0+I-1 become g − Σ_j g1[j]·u1[i][j], the sum over j in order.
template <int I>
inline void g2_block(const double* u1, std::size_t k, double* g, const double* g1, std::size_t i0) {
  v8d acc[I][kVec];
  for (int ii = 0; ii < I; ++ii)
    for (int v = 0; v < kVec; ++v) acc[ii][v] = v8d{};
  const double* rows = u1 + i0 * k;
  for (std::size_t j = 0; j < k; ++j) {
    const v8d* cj = reinterpret_cast<const v8d*>(g1 + j * kWidth);
    v8d cv[kVec];
    for (int v = 0; v < kVec; ++v) cv[v] = cj[v];
#pragma GCC unroll 32
    for (int ii = 0; ii < I; ++ii) {
      const double u = rows[static_cast<std::size_t>(ii) * k + j];
      for (int v = 0; v < kVec; ++v) acc[ii][v] += cv[v] * u;
    }
  }
  for (int ii = 0; ii < I; ++ii) {
    v8d* gi = reinterpret_cast<v8d*>(g + (i0 + static_cast<std::size_t>(ii)) * kWidth);
    for (int v = 0; v < kVec; ++v) gi[v] = gi[v] - acc[ii][v];
  }
}

void project(const double* u1, std::size_t n, std::size_t k, double* g, double* g1) {
  constexpr std::size_t J = VESKAR_FLM_J, I = VESKAR_FLM_I;
  for (std::size_t x = 0; x < k * kWidth; ++x) g1[x] = 0.0;
  // Samples in blocks, each block's rows added to every g1 row before the next block starts:
  // every sum still runs over the samples in order.
  for (std::size_t i0 = 0; i0 < n; i0 += kSampleBlock) {
    const std::size_t i1 = i0 + kSampleBlock < n ? i0 + kSampleBlock : n;
    std::size_t j0 = 0;
    for (; j0 + J <= k; j0 += J) g1_block<static_cast<int>(J)>(u1, k, g, g1, j0, i0, i1);
    for (; j0 < k; ++j0) g1_block<1>(u1, k, g, g1, j0, i0, i1);
  }
  std::size_t i0 = 0;
  for (; i0 + I <= n; i0 += I) g2_block<static_cast<int>(I)>(u1, k, g, g1, i0);
  for (; i0 < n; ++i0) g2_block<1>(u1, k, g, g1, i0);
}

}  // namespace

Projector VESKAR_FLM_SET() { return Projector{kWidth, project}; }

}  // namespace veskar::stats::fastlmm_tile
