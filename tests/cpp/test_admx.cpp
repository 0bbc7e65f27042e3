/*
 * Unit tests of the admixture pieces: the float EM kernel's buffer checks and per-sample sums, the
 * byte-range overlap guard over strided arrays, the pairwise fold and chunking, the
 * instruction-set variants of the EM tile kernel against each other and against plain loops, and
 * the vectorised logarithm against std::log. The kernel tests share one 4-marker x 3-sample
 * genotype block built by make and run through run, which returns "ok" or the kernel's refusal
 * message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/fold.hpp"
#include "common/overlap.hpp"
#include "common/threads.hpp"
#include "stats/adamixture/admx.hpp"
#include "stats/adamixture/em_block.hpp"

using namespace veskar;
using namespace veskar::adamixture;

namespace {

// g is 4 markers x 3 samples, row-major; p has one row of k per marker, q one row of k per sample,
// and n and c are scratch per sample. view() rereads g.data(), so it stays valid after the struct
// is reassigned.
struct Buffers {
  std::vector<std::uint8_t> g;
  std::vector<float> p, q, p_em, q_em, n, c;
  StridedView<std::uint8_t> view() const { return StridedView<std::uint8_t>::dense(g.data(), 4, 3); }
};

Buffers make(std::size_t k) {
  Buffers b;
  // By rows {0,1,2}, {3,1,1}, {2,0,0}, {1,2,2}; column 0 holds the only 3, the missing code.
  b.g = {0, 1, 2, 3, 1, 1, 2, 0, 0, 1, 2, 2};
  b.p.assign(4 * k, 0.4f);
  b.q.assign(3 * k, 1.0f / static_cast<float>(k));
  // The -1 fill lets the tests see whether a call wrote any output.
  b.p_em.assign(4 * k, -1.0f);
  b.q_em.assign(3 * k, -1.0f);
  b.n.assign(3, 0.0f);
  b.c.assign(3 * k, 0.0f);
  return b;
}

// A tile of 3 covers all samples in one tile; a tile of 1 splits them one per tile.
std::string run(Buffers& b, std::size_t tile = 3) {
  std::string message;
  const bool ok = em_kernel_f32(global_thread_pool(), b.view(), b.p, b.q, b.p_em, b.q_em, b.n, b.c, tile, message);
  return ok ? "ok" : message;
}

}  // namespace

TEST(AdmxEmKernel, RefusesBuffersThatDoNotFitInOrder) {
  auto b = make(2);
  b.p.pop_back();
  EXPECT_EQ(run(b), "invalid P shape in EM helper");
  b = make(2);
  b.q.push_back(0.5f);
  EXPECT_EQ(run(b), "invalid Q shape in EM helper");
  b = make(2);
  // With both an output and a scratch buffer short, the output message comes first, which fixes
  // the order of the checks.
  b.q_em.pop_back();
  b.c.pop_back();
  EXPECT_EQ(run(b), "invalid EM output buffer size");
  b = make(2);
  b.c.pop_back();
  EXPECT_EQ(run(b), "invalid EM scratch buffer size");
  b = make(2);
  b.n.push_back(0.0f);
  EXPECT_EQ(run(b), "invalid EM scratch buffer size");
  // Nothing was written by any refused call.
  for (float v : b.p_em) EXPECT_EQ(v, -1.0f);
}

TEST(AdmxEmKernel, NoMarkersOrSamplesWritesNothing) {
  auto b = make(2);
  std::string message;
  // Zero marker rows over the same data, with empty P buffers: the call succeeds and leaves Q_EM
  // untouched.
  StridedView<std::uint8_t> none{b.g.data(), 0, 3, 3, 1};
  EXPECT_TRUE(em_kernel_f32(global_thread_pool(), none, {}, b.q, {}, b.q_em, b.n, b.c, 3, message));
  for (float v : b.q_em) EXPECT_EQ(v, -1.0f);
}

TEST(AdmxEmKernel, ScratchHoldsTheSampleSums) {
  auto b = make(2);
  ASSERT_EQ(run(b), "ok");
  // Twice the observed markers of each sample (column 0 has one missing call).
  EXPECT_EQ(b.n, (std::vector<float>{6.0f, 8.0f, 8.0f}));
  // Splitting samples one per tile must leave n and p_em exactly the same; c is compared within a
  // few units in the last place.
  auto t = make(2);
  ASSERT_EQ(run(t, 1), "ok");
  EXPECT_EQ(t.n, b.n);
  EXPECT_EQ(t.p_em, b.p_em);
  for (std::size_t i = 0; i < b.c.size(); ++i) EXPECT_FLOAT_EQ(t.c[i], b.c[i]);
}

TEST(AdmxOverlap, RangesFollowStridesOfAnySign) {
  double buf[12] = {};
  // Twelve doubles as 3 x 4, 32 bytes per row and 8 per column, so the forward range spans 96
  // bytes.
  const std::size_t shape[2] = {3, 4};
  const std::ptrdiff_t fwd[2] = {32, 8};
  const std::ptrdiff_t rev[2] = {-32, 8};  // rows reversed: base is the last row
  ByteRange a = byte_range("a", buf, shape, fwd, 2, sizeof(double));
  EXPECT_EQ(a.hi - a.lo, sizeof buf);
  // Base buf + 8 is the start of the last row; with row stride -32 the rows sit at buf + 8, buf +
  // 4 and buf, the same bytes as a.
  ByteRange r = byte_range("r", buf + 8, shape, rev, 2, sizeof(double));
  EXPECT_EQ(r.lo, a.lo);
  EXPECT_EQ(r.hi, a.hi);
  const std::size_t empty_shape[2] = {0, 4};
  ByteRange e = byte_range("e", buf, empty_shape, fwd, 2, sizeof(double));
  EXPECT_FALSE(ranges_overlap(e, a));
  // One row of four starting at the last element: it runs past the buffer but shares that element
  // with a. The next one starts just past the end and only touches a.
  ByteRange tail = byte_range("tail", buf + 11, shape + 1, fwd + 1, 1, sizeof(double));
  EXPECT_TRUE(ranges_overlap(tail, a));
  ByteRange after = byte_range("after", buf + 12, shape + 1, fwd + 1, 1, sizeof(double));
  EXPECT_FALSE(ranges_overlap(after, a));
  EXPECT_NO_THROW(refuse_overlap({after, e}, {a}));
  // refuse_overlap checks outputs against inputs; the empty range e is passed over and the message
  // names the output and then a.
  try {
    refuse_overlap({tail}, {e, a});
    FAIL() << "overlap not refused";
  } catch (const BoundaryError& err) {
    EXPECT_EQ(err.kind(), ErrorKind::RuntimeError);
    EXPECT_EQ(err.message(), "output tail shares memory with a");
  }
}

TEST(AdmxFold, CombinesPairwiseInAFixedTree) {
  std::vector<std::string> parts = {"a", "b", "c", "d", "e"};
  // Neighbours are combined pairwise in rounds, the odd last part waiting: (ab),(cd),e then
  // ((ab)(cd)),e then one part.
  combine_pairwise(parts, [](std::string& l, const std::string& r) { l = "(" + l + r + ")"; });
  EXPECT_EQ(parts[0], "(((ab)(cd))e)");
  // Ten items over 4 workers give chunks of 3, that is 3,3,3,1; zero items give no chunks.
  const Chunking c = chunks_per_worker(10, 4);
  EXPECT_EQ(c.size, 3u);
  EXPECT_EQ(c.count, 4u);
  EXPECT_EQ(chunks_per_worker(0, 4).count, 0u);
}

// Every instruction-set variant of the EM tile kernel gives the same bits.
TEST(AdmxEmBlock, VariantsAgreeBitForBit) {
  namespace eb = veskar::adamixture::em_block;
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> unif(0.05f, 0.95f);
  for (std::size_t k : {3u, 11u}) {
    // ld_q = 80 pads the Q rows past n = 37; k takes the values 3 and 11.
    const std::size_t m = 13, n = 37, ld_q = 64 + 16;
    std::vector<std::uint8_t> g(m * n);
    // Values 0 to 4: 3 is missing and is skipped by the reference loops below.
    for (auto& v : g) v = static_cast<std::uint8_t>(gen() % 5);  // 3 = missing, 4 a dosage
    std::vector<float> p(m * k), qp(ld_q * k, 0.0f), qt(k * ld_q, 0.0f);
    for (auto& v : p) v = unif(gen);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < k; ++c) qt[c * ld_q + i] = qp[i * k + c] = unif(gen) / static_cast<float>(k);
    const eb::Ctx x{StridedView<std::uint8_t>::dense(g.data(), m, n), p.data(), qp.data(), qt.data(), k, ld_q};
    struct Out {
      std::vector<float> p_em, ct, nb;
    };
    auto run = [&](eb::BlockFn fn) {
      // Output rows of length 40, at least n; ct is k rows of that length.
      const std::size_t ld = 40;
      Out o{std::vector<float>(m * k, 0.0f), std::vector<float>(k * ld, 0.0f), std::vector<float>(ld, 0.0f)};
      eb::Scratch sc(k);
      // Markers go in groups of kLanes, the last group given only the remaining count, over
      // samples 0 to n.
      for (std::size_t j0 = 0; j0 < m; j0 += eb::kLanes)
        fn(x, j0, std::min(eb::kLanes, m - j0), 0, n, o.ct.data(), o.nb.data(), ld, o.p_em.data(), sc);
      return o;
    };
    // The plain base variant is the reference; the others are added only where the CPU reports the
    // instruction set.
    const Out base = run(eb::block_fn_base(k, true, true));
    // The masked forms (for a Q with non-finite entries) give the same bits on a finite Q.
    std::vector<eb::BlockFn> others{eb::block_fn_base(k, true, true, true)};
    for (bool mask : {false, true}) {
      if (__builtin_cpu_supports("avx2")) others.push_back(eb::block_fn_avx2(k, true, true, mask));
      if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
        others.push_back(eb::block_fn_avx512(k, true, true, mask));
    }
    for (auto fn : others) {
      const Out o = run(fn);
      EXPECT_EQ(o.p_em, base.p_em) << "k=" << k;
      EXPECT_EQ(o.ct, base.ct) << "k=" << k;
      EXPECT_EQ(o.nb, base.nb) << "k=" << k;
    }
    // The plain loop over markers and samples gives the same sums.
    for (std::size_t i = 0; i < n; ++i) {
      float cnt = 0.0f;
      std::vector<float> sum(k, 0.0f);
      for (std::size_t j = 0; j < m; ++j) {
        const float gv = g[j * n + i];
        if (g[j * n + i] == 3) continue;
        cnt += 2.0f;
        float pq = 0.0f;
        for (std::size_t c = 0; c < k; ++c) pq += p[j * k + c] * qp[i * k + c];
        // pq is clamped to [1e-6, 0.999999] before dividing by pq and 1 - pq.
        pq = pq < 1e-6f ? 1e-6f : (pq > 0.999999f ? 0.999999f : pq);
        const float r = gv / pq, s = (2.0f - gv) / (1.0f - pq);
        // s + (r - s) * p equals r * p + s * (1 - p), written in the order whose bits the kernel
        // must match.
        for (std::size_t c = 0; c < k; ++c) sum[c] += s + (r - s) * p[j * k + c];
      }
      // Exact equality: the kernel must add in this same order, two per observed marker.
      EXPECT_EQ(base.nb[i], cnt);
      for (std::size_t c = 0; c < k; ++c) EXPECT_EQ(base.ct[c * 40 + i], sum[c]) << "sample " << i << " k " << c;
    }
    // ... and the same P rows.
    for (std::size_t j = 0; j < m; ++j) {
      std::vector<float> a(k, 0.0f), b(k, 0.0f);
      for (std::size_t i = 0; i < n; ++i) {
        if (g[j * n + i] == 3) continue;
        const float gv = g[j * n + i];
        float pq = 0.0f;
        for (std::size_t c = 0; c < k; ++c) pq += p[j * k + c] * qp[i * k + c];
        pq = pq < 1e-6f ? 1e-6f : (pq > 0.999999f ? 0.999999f : pq);
        const float r = gv / pq, s = (2.0f - gv) / (1.0f - pq);
        for (std::size_t c = 0; c < k; ++c) {
          a[c] += r * qp[i * k + c];
          b[c] += s * qp[i * k + c];
        }
      }
      for (std::size_t c = 0; c < k; ++c) {
        const float pv = p[j * k + c], den = b[c] + pv * (a[c] - b[c]);
        // A denominator near zero keeps the old P value; the result is then clamped to [1e-5,
        // 0.99999].
        float v = std::fabs(den) < 1e-8f ? pv : pv * a[c] / den;
        v = v < 1e-5f ? 1e-5f : (v > 0.99999f ? 0.99999f : v);
        EXPECT_EQ(base.p_em[j * k + c], v) << "marker " << j << " k " << c;
      }
    }
  }
}

// The likelihoods' logarithm: within one unit in the last place of the library's logarithm
// over the ranges the likelihoods use (pq and 1 - pq) and across binades, exact where the
// logarithm is, and the library's own value outside the positive normal numbers.
TEST(AdmxLog, WithinOneUlpOfTheLibrary) {
  std::mt19937_64 rng(17);
  std::vector<double> x;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // The first 200000 points lie inside (0, 1); the next draw a mantissa in [1, 2) scaled by
  // exponents from -1022 to 1021.
  for (int i = 0; i < 200000; ++i) x.push_back(1e-12 + unit(rng) * (1.0 - 2e-12));
  for (int i = 0; i < 200000; ++i) x.push_back(std::ldexp(1.0 + unit(rng), static_cast<int>(rng() % 2044) - 1022));
  // Float values the likelihoods meet: the clamp bounds 1e-6 and 0.999999, and neighbours of
  // 1/sqrt(2) and sqrt(2).
  for (float v : {1e-6f, 0.999999f, 0.5f, 0.70710677f, 0.70710683f, 1.4142135f}) x.push_back(v);
  // The last five inputs: 1.0 at size - 5 and 2.0 at size - 4 are checked for exact results below.
  for (double v : {1.0, 2.0, 0.25, 1.0 - 1e-16, 1.0 + 2.2e-16}) x.push_back(v);
  std::vector<double> got(x.size());
  log_many(x.data(), got.data(), x.size());
  std::size_t off = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want = std::log(x[i]);
    // The tolerance is one ulp of |log x|, and zero where the logarithm is exactly 0.
    const double ulp = std::nextafter(std::fabs(want), INFINITY) - std::fabs(want);
    ASSERT_LE(std::fabs(got[i] - want), want == 0 ? 0.0 : ulp) << x[i];
    off += got[i] != want;
  }
  // Beyond the one-ulp bound, fewer than a tenth of the results may differ from the library at
  // all.
  EXPECT_LT(off, x.size() / 10);  // mostly the very same value
  EXPECT_EQ(got[x.size() - 5], 0.0);
  EXPECT_EQ(got[x.size() - 4], std::log(2.0));
  // Zero, a negative, infinity, NaN, a subnormal and -0.0 must give the library's own result, NaN
  // checked by isnan.
  const std::vector<double> odd = {0.0, -1.0, INFINITY, NAN, 1e-310, -0.0};
  std::vector<double> out(odd.size());
  log_many(odd.data(), out.data(), odd.size());
  for (std::size_t i = 0; i < odd.size(); ++i) {
    const double want = std::log(odd[i]);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(out[i])) << odd[i];
    } else {
      EXPECT_EQ(out[i], want) << odd[i];
    }
  }
}
