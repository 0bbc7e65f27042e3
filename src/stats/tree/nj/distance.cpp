/*
 * Packs each sample's row into three bit planes of 64 columns per word: called, low base bit and
 * high base bit. Samples are encoded in parallel, using AVX2 for contiguous rows and a scalar loop
 * for the rest. Each pair's comparable sites and mismatches are then counted by popcount over
 * those planes. These counts give the p-distance and its JC69 correction, and fill_distance_matrix
 * writes either kind into a square matrix whose diagonal is zero.
 */
#include "stats/tree/nj/distance.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/error.hpp"

namespace veskar::tree::nj {

namespace {

// Base code of a byte: A=0, C=1, G=2, T=3 (either case), 4 for anything else. Bit 2 set means
// "not called" and leaves bits 0 and 1 clear.
struct BaseCodes {
  std::uint8_t v[256];
  BaseCodes() {
    for (auto& x : v) x = 4;
    const char* bases = "ACGT";
    for (std::uint8_t i = 0; i < 4; ++i) {
      v[static_cast<unsigned char>(bases[i])] = i;
      // Adding 32 gives the lower-case letter, so both cases share a code.
      v[static_cast<unsigned char>(bases[i] + 32)] = i;
    }
  }
};
const BaseCodes kCodes;

// Bits are OR-ed into the words, so out must start zeroed; it begins at `from` to finish the
// columns the AVX2 pass left.
void encode_sample_scalar(const AlignmentView& aln, std::size_t s, std::size_t w, std::size_t from,
                          std::uint64_t* out) {
  std::uint64_t* called = out;
  std::uint64_t* lo = out + w;
  std::uint64_t* hi = out + 2 * w;
  for (std::size_t i = from; i < aln.cols; ++i) {
    const std::uint64_t x = kCodes.v[aln.at(s, i)];
    const std::size_t word = i >> 6, bit = i & 63;
    // The called bit is the inverse of bit 2, so an uncalled site has all three bits clear.
    called[word] |= (((x >> 2) & 1) ^ 1) << bit;
    lo[word] |= (x & 1) << bit;
    hi[word] |= ((x >> 1) & 1) << bit;
  }
}

// Contiguous rows: 32 letters per compare, upper case by clearing bit 5 (only 'a'..'z' map
// onto 'A'..'Z' for the four letters). Returns the number of sites done.
[[gnu::target("avx2")]] std::size_t encode_sample_avx2(const std::uint8_t* row, std::size_t n, std::size_t w,
                                                       std::uint64_t* out) {
  // Clearing bit 5 with 0xDF upper-cases the four letters before the compares.
  const __m256i fold = _mm256_set1_epi8(static_cast<char>(0xDF));
  const __m256i A = _mm256_set1_epi8('A'), C = _mm256_set1_epi8('C'), G = _mm256_set1_epi8('G'),
                T = _mm256_set1_epi8('T');
  std::size_t i = 0;
  // Only whole 64-column blocks are done here, so each store fills exactly one word; the remaining
  // columns fall to the scalar loop.
  for (; i + 64 <= n; i += 64) {
    std::uint64_t m[4] = {0, 0, 0, 0};
    for (int half = 0; half < 2; ++half) {
      const __m256i x =
          _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i + 32 * half)), fold);
      const auto sh = 32 * half;
      m[0] |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, A))))
              << sh;
      m[1] |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, C))))
              << sh;
      m[2] |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, G))))
              << sh;
      m[3] |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, T))))
              << sh;
    }
    // Whole-word stores. Low bit = C or T (codes 1, 3), high bit = G or T (codes 2, 3), matching
    // the scalar encoding.
    out[i >> 6] = m[0] | m[1] | m[2] | m[3];
    out[w + (i >> 6)] = m[1] | m[3];
    out[2 * w + (i >> 6)] = m[2] | m[3];
  }
  return i;
}

void encode_sample(const AlignmentView& aln, std::size_t s, std::size_t w, std::uint64_t* out) {
  // The CPU check runs once and is cached in the static.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  std::size_t done = 0;
  if (avx2 && aln.col_stride == 1)
    done = encode_sample_avx2(aln.data + static_cast<std::ptrdiff_t>(s) * aln.row_stride, aln.cols, w, out);
  encode_sample_scalar(aln, s, w, done, out);
}

// Comparable sites and mismatches of one pair.
[[gnu::target_clones("arch=icelake-server", "avx2", "default")]] void pair_counts(const std::uint64_t* a,
                                                                                  const std::uint64_t* b, std::size_t w,
                                                                                  std::uint64_t& comparable,
                                                                                  std::uint64_t& mismatched) {
  std::uint64_t comp = 0, mis = 0;
  for (std::size_t k = 0; k < w; ++k) {
    // A site is comparable only when both samples are called there.
    const std::uint64_t both = a[k] & b[k];
    comp += static_cast<std::uint64_t>(__builtin_popcountll(both));
    // A mismatch is a comparable site where either base bit differs; e.g. A (lo 0, hi 0) against G
    // (lo 0, hi 1) differs in the high bit.
    const std::uint64_t diff = ((a[w + k] ^ b[w + k]) | (a[2 * w + k] ^ b[2 * w + k])) & both;
    mis += static_cast<std::uint64_t>(__builtin_popcountll(diff));
  }
  comparable = comp;
  mismatched = mis;
}

double kind_value(const SampleBaseBits& bits, std::size_t i, std::size_t j, std::uint64_t min_overlap,
                  DistanceKind kind) {
  const auto pd = pairwise_p_distance(bits, i, j, min_overlap);
  // A pair without enough overlap gets distance 1 for either kind.
  if (!pd) return 1.0;
  return kind == DistanceKind::Jc69 ? jc69_distance(*pd) : *pd;
}

}  // namespace

SampleBaseBits::SampleBaseBits(const AlignmentView& aln, std::size_t n, const Pool& pool)
    : n_(n), w_((aln.cols + 63) / 64), bits_(n * 3 * w_, 0) {
  auto body = [&](std::size_t b, std::size_t e) {
    for (std::size_t s = b; s < e; ++s) encode_sample(aln, s, w_, bits_.data() + s * 3 * w_);
  };
  pool.parallel_for(0, n, body);
}

std::optional<PairDistance> pair_distance(const SampleBaseBits& bits, std::size_t i, std::size_t j,
                                          std::uint64_t min_overlap) {
  const std::size_t w = bits.words();
  // An alignment with no columns has no pair distance.
  if (w == 0) return std::nullopt;
  std::uint64_t comparable, mismatched;
  pair_counts(bits.sample(i), bits.sample(j), w, comparable, mismatched);
  if (comparable == 0 || comparable < min_overlap) return std::nullopt;
  // p is mismatches over comparable sites, capped at 1.
  return PairDistance{std::min(static_cast<double>(mismatched) / static_cast<double>(comparable), 1.0), comparable};
}

std::optional<double> pairwise_p_distance(const SampleBaseBits& bits, std::size_t i, std::size_t j,
                                          std::uint64_t min_overlap) {
  const auto pd = pair_distance(bits, i, j, min_overlap);
  if (!pd) return std::nullopt;
  return pd->p;
}

double jc69_distance(double p) {
  double q = p;
  if (q < 0.0) q = 0.0;
  // p is capped just below 0.75 so the log argument stays positive; p = 0.3 gives x = 0.6 and d =
  // -0.75 ln 0.6 ≈ 0.383.
  if (q > 0.749999999999) q = 0.749999999999;
  double x = ((q * -4.0) / 3.0) + 1.0;
  x = x > 1e-12 ? x : 1e-12;
  const double d = std::log(x) * -0.75;
  // A non-finite result becomes distance 1; otherwise the distance is passed through clamp_length.
  if (!std::isfinite(d)) return 1.0;
  return clamp_length(d);
}

std::size_t square_cells(std::size_t n) {
  std::size_t cells = 0;
  // Fails when n * n overflows or the matrix's bytes would exceed PTRDIFF_MAX.
  if (__builtin_mul_overflow(n, n, &cells) || cells > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double))
    value_error("distance matrix size overflow");
  return cells;
}

void fill_distance_matrix(const AlignmentView& aln, std::size_t n, std::uint64_t min_overlap, const Pool& pool,
                          DistanceKind kind, double* out, std::size_t stride, const CallHooks& hooks) {
  const SampleBaseBits bits(aln, n, pool);
  // The diagonal is zeroed here, because the pair loop does not write it.
  for (std::size_t a = 0; a < n; ++a) out[a * stride + a] = 0.0;
  for_each_pair_tiled(n, pool, hooks, [&](std::size_t a, std::size_t j0, std::size_t j1) {
    double* row = out + a * stride;
    for (std::size_t j = j0; j < j1; ++j) row[j] = kind_value(bits, a, j, min_overlap, kind);
  });
}

}  // namespace veskar::tree::nj
