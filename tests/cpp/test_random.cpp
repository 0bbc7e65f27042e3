// The random stream: ChaCha block function, PCG32 seed expansion, stream layout, uniforms.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/random.hpp"

using namespace veskar;

namespace {

// Reference ChaCha block written separately from the library's (straight from Bernstein's
// ChaCha paper: 16-word state, alternating column and diagonal rounds, one round at a time,
// feed-forward addition), used to check the vectorised generator block by block.
std::array<std::uint32_t, 16> reference_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                              int rounds) {
  std::array<std::uint32_t, 16> s = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (int i = 0; i < 8; ++i) s[4 + i] = key[static_cast<std::size_t>(i)];
  s[12] = static_cast<std::uint32_t>(counter);
  s[13] = static_cast<std::uint32_t>(counter >> 32);
  s[14] = 0;
  s[15] = 0;
  auto x = s;
  auto rot = [](std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  auto quarter = [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
    x[a] += x[b];
    x[d] ^= x[a];
    x[d] = rot(x[d], 16);
    x[c] += x[d];
    x[b] ^= x[c];
    x[b] = rot(x[b], 12);
    x[a] += x[b];
    x[d] ^= x[a];
    x[d] = rot(x[d], 8);
    x[c] += x[d];
    x[b] ^= x[c];
    x[b] = rot(x[b], 7);
  };
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      for (std::size_t c = 0; c < 4; ++c) quarter(c, c + 4, c + 8, c + 12);
    } else {
      for (std::size_t c = 0; c < 4; ++c) quarter(c, 4 + (c + 1) % 4, 8 + (c + 2) % 4, 12 + (c + 3) % 4);
    }
  }
  for (std::size_t i = 0; i < 16; ++i) x[i] += s[i];
  return x;
}

std::vector<std::uint32_t> reference_words(std::uint64_t seed, std::size_t n_words) {
  const auto key = pcg32_seed_expand(seed);
  std::vector<std::uint32_t> out;
  for (std::uint64_t b = 0; out.size() < n_words; ++b) {
    const auto blk = reference_block(key, b, 12);
    out.insert(out.end(), blk.begin(), blk.end());
  }
  out.resize(n_words);
  return out;
}

}  // namespace

// RFC 7539 / RFC 8439 section 2.3.2: the ChaCha20 block function on an explicit input state
// (their layout has a 32-bit counter in word 12 and a 96-bit nonce; the block function is the same).
TEST(ChaChaBlock, Rfc7539BlockFunctionVector) {
  const std::uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                                0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const std::uint32_t expected[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                      0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  std::uint32_t out[16];
  chacha_block(in, out, 20);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], expected[i]) << "word " << i;
}

// RFC 8439 appendix A.1, test vectors 1 and 2: all-zero key and nonce, block counters 0 and 1.
// With a zero nonce the layout matches ours (counter in word 12, zeros elsewhere).
TEST(ChaChaBlock, Rfc8439ZeroKeyKeystream) {
  const std::uint8_t block0[64] = {0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90, 0x40, 0x5d, 0x6a, 0xe5, 0x53,
                                   0x86, 0xbd, 0x28, 0xbd, 0xd2, 0x19, 0xb8, 0xa0, 0x8d, 0xed, 0x1a, 0xa8, 0x36,
                                   0xef, 0xcc, 0x8b, 0x77, 0x0d, 0xc7, 0xda, 0x41, 0x59, 0x7c, 0x51, 0x57, 0x48,
                                   0x8d, 0x77, 0x24, 0xe0, 0x3f, 0xb8, 0xd8, 0x4a, 0x37, 0x6a, 0x43, 0xb8, 0xf4,
                                   0x15, 0x18, 0xa1, 0x1c, 0xc3, 0x87, 0xb6, 0x69, 0xb2, 0xee, 0x65, 0x86};
  const std::uint8_t block1[64] = {0x9f, 0x07, 0xe7, 0xbe, 0x55, 0x51, 0x38, 0x7a, 0x98, 0xba, 0x97, 0x7c, 0x73,
                                   0x2d, 0x08, 0x0d, 0xcb, 0x0f, 0x29, 0xa0, 0x48, 0xe3, 0x65, 0x69, 0x12, 0xc6,
                                   0x53, 0x3e, 0x32, 0xee, 0x7a, 0xed, 0x29, 0xb7, 0x21, 0x76, 0x9c, 0xe6, 0x4e,
                                   0x43, 0xd5, 0x71, 0x33, 0xb0, 0x74, 0xd8, 0x39, 0xd5, 0x31, 0xed, 0x1f, 0x28,
                                   0x51, 0x0a, 0xfb, 0x45, 0xac, 0xe1, 0x0a, 0x1f, 0x4b, 0x79, 0x4d, 0x6f};
  for (std::uint32_t counter : {0u, 1u}) {
    const std::uint8_t* expected = counter == 0 ? block0 : block1;
    std::uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    in[12] = counter;
    std::uint32_t out[16];
    chacha_block(in, out, 20);
    for (int w = 0; w < 16; ++w) {
      const std::uint32_t want = expected[4 * w] | expected[4 * w + 1] << 8 | expected[4 * w + 2] << 16 |
                                 static_cast<std::uint32_t>(expected[4 * w + 3]) << 24;
      EXPECT_EQ(out[w], want) << "counter " << counter << " word " << w;
    }
  }
}

// ChaCha12, zero key, counter 0: the words below were derived with a separate Python
// reimplementation of the quarter round and block (written from Bernstein's ChaCha paper, not
// from this code), and agree with the in-test reference_block above.
TEST(ChaChaBlock, ChaCha12ZeroKeyVector) {
  const std::uint32_t expected[16] = {0x6a9af49b, 0x53f95507, 0x12ce1f81, 0xd583265f, 0xbbc32904, 0x1474e049,
                                      0xa589007e, 0x5f15ae2e, 0x79f86405, 0xc0e37ad2, 0x3428e82c, 0x798cfaac,
                                      0x2c9f623a, 0x1969dea0, 0x2fe80b61, 0xbe261341};
  const std::uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  std::uint32_t out[16];
  chacha_block(in, out, 12);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], expected[i]) << "word " << i;
  std::array<std::uint32_t, 16> lanes{};
  chacha12_blocks(std::array<std::uint32_t, 8>{}, 0, 0, lanes.data(), 1);
  const auto ref = reference_block(std::array<std::uint32_t, 8>{}, 0, 12);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ref[static_cast<std::size_t>(i)], expected[i]) << "reference word " << i;
  EXPECT_EQ(lanes, ref);
}

// The eight-lane generator against the reference at counters that carry into word 13 and
// wrap the 64-bit counter, for every alignment of the eight-block groups and the scalar tail.
TEST(ChaChaBlock, VectorisedBlocksMatchReferenceAcrossCounterCarry) {
  const auto key = pcg32_seed_expand(7);
  for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{0xFFFFFFFAull}, ~std::uint64_t{0} - 4}) {
    for (std::size_t n_blocks : {1u, 7u, 8u, 11u, 24u}) {
      std::vector<std::uint32_t> out(16 * n_blocks);
      chacha12_blocks(key, start, 0, out.data(), n_blocks);
      for (std::size_t b = 0; b < n_blocks; ++b) {
        const auto ref = reference_block(key, start + b, 12);
        for (std::size_t w = 0; w < 16; ++w)
          ASSERT_EQ(out[16 * b + w], ref[w]) << "start " << start << " block " << b << " word " << w;
      }
    }
  }
}

// PCG32 expansion of a few seeds, pinned by vectors of the plain-Python transcription in
// tests/random/stream_reference.py (which tests/random/test_stream.py checks against the
// stream at run time as well).
TEST(RandomSeeding, Pcg32ExpansionVectors) {
  struct Case {
    std::uint64_t seed;
    std::array<std::uint32_t, 8> key;
  };
  const Case cases[] = {
      {0, {0xf973f2ecu, 0x45cdb581u, 0x7346f087u, 0xad6cad06u, 0xe3a3d0d0u, 0x67e71733u, 0x72ea9bf2u, 0xfe7d8ad7u}},
      {1, {0x721dd8eau, 0x4e10265du, 0xf83b9c89u, 0x2e78ce42u, 0xda03d3bau, 0xc2d29799u, 0xac560212u, 0x1bfb6673u}},
      {42, {0x7ba18fa4u, 0x0a3d3258u, 0xcca1b8eau, 0xb8140169u, 0x75c88c2bu, 0x54f7b418u, 0xa16e448du, 0xf220dfe4u}},
      {~std::uint64_t{0},
       {0xe392472fu, 0x102810d6u, 0x952d5435u, 0x435ef92cu, 0x7b34e99au, 0x37c5dd03u, 0xb0c77a63u, 0x3e612043u}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pcg32_seed_expand(c.seed), c.key) << "seed " << c.seed;
    EXPECT_EQ(RandomStream(c.seed).key(), c.key) << "seed " << c.seed;
  }
}

// First outputs of seeded streams, pinned by the same Python transcription: six 32-bit words,
// then (from a fresh stream that skipped 14 words) three 64-bit outputs built low word first.
TEST(RandomSeeding, FirstOutputsOfSeededStreams) {
  struct Case {
    std::uint64_t seed;
    std::array<std::uint32_t, 6> u32;
    std::array<std::uint64_t, 3> u64;
  };
  const Case cases[] = {
      {0,
       {0xcd2c6f7fu, 0xbb2a3fb2u, 0x8e27697bu, 0xc6017c94u, 0xcf310a16u, 0x069dc102u},
       {0xcb30ce1ac9ff61c7ull, 0xbfd4a4ae9e0d7facull, 0xf80c4de387b83854ull}},
      {1,
       {0xd3301861u, 0xf9681a64u, 0xcc0d694au, 0xb0f4d125u, 0x3248c9dau, 0x6d8fc15au},
       {0xb560cd66ff56cbc7ull, 0x85353f1c1cb3b3a6ull, 0x62b019a827e588eaull}},
      {42,
       {0x222724a2u, 0x86cc7763u, 0x3fad517du, 0x8af00a13u, 0xde5134d1u, 0xa2ef6071u},
       {0xd9688d9b2f8eb737ull, 0x219b7e47a11c835eull, 0x00d5211f7aba3a1eull}},
  };
  for (const auto& c : cases) {
    RandomStream a(c.seed);
    for (auto w : c.u32) EXPECT_EQ(a.next_u32(), w) << "seed " << c.seed;
    RandomStream b(c.seed);
    for (int i = 0; i < 14; ++i) b.next_u32();
    for (auto v : c.u64) EXPECT_EQ(b.next_u64(), v) << "seed " << c.seed;  // crosses into block 1
  }
}

// Mixed 32/64-bit reads follow the keystream word by word, including pairs that straddle a
// refill of the internal buffer, over several refills.
TEST(RandomStreamLayout, MixedReadsFollowKeystream) {
  const std::size_t total = 5 * RandomStream::kBufferWords + 3;
  const auto ref = reference_words(2026, total + 2);
  RandomStream rng(2026);
  std::size_t pos = 0;
  std::uint64_t pattern = 0x9e3779b97f4a7c15ull;
  while (pos + 2 <= total) {
    pattern = pattern * 6364136223846793005ull + 1;
    if ((pattern >> 60) & 1) {
      ASSERT_EQ(rng.next_u32(), ref[pos]) << "word " << pos;
      pos += 1;
    } else {
      ASSERT_EQ(rng.next_u64(), ref[pos] | static_cast<std::uint64_t>(ref[pos + 1]) << 32) << "word " << pos;
      pos += 2;
    }
  }
  // A pair that starts on the last word of a buffer.
  RandomStream s(2026);
  for (std::size_t i = 0; i + 1 < RandomStream::kBufferWords; ++i) s.next_u32();
  const std::size_t last = RandomStream::kBufferWords - 1;
  EXPECT_EQ(s.next_u64(), ref[last] | static_cast<std::uint64_t>(ref[last + 1]) << 32);
}

TEST(RandomSeeding, SameSeedSameStreamAndKeyBytesPath) {
  RandomStream a(123456789), b(123456789), c(123456790);
  bool differs = false;
  for (int i = 0; i < 10000; ++i) {
    const auto x = a.next_u64();
    ASSERT_EQ(x, b.next_u64());
    differs |= x != c.next_u64();
  }
  EXPECT_TRUE(differs);
  // 32 raw bytes: key word w is bytes 4w..4w+3 little-endian.
  const auto key = pcg32_seed_expand(99);
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t w = 0; w < 8; ++w)
    for (std::size_t k = 0; k < 4; ++k) bytes[4 * w + k] = static_cast<std::uint8_t>(key[w] >> (8 * k));
  RandomStream from_bytes = RandomStream::from_key(bytes);
  RandomStream from_seed(99);
  EXPECT_EQ(from_bytes.key(), key);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(from_bytes.next_u32(), from_seed.next_u32());
  // A byte pattern that is not symmetric fixes the byte order.
  std::array<std::uint8_t, 32> seq{};
  for (std::size_t i = 0; i < 32; ++i) seq[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(RandomStream::from_key(seq).key()[0], 0x03020100u);
  EXPECT_EQ(RandomStream::from_key(seq).key()[7], 0x1f1e1d1cu);
}

TEST(RandomSeeding, OsEntropyGivesDistinctKeys) {
  std::string err;
  const auto a = os_entropy_key(&err);
  const auto b = os_entropy_key(&err);
  ASSERT_TRUE(a && b) << err;
  EXPECT_NE(*a, *b);
}

TEST(RandomUniform, DoubleIsTop53BitsOfOneOutput) {
  RandomStream a(5), b(5);
  for (int i = 0; i < 1000; ++i) {
    const double u = a.uniform();
    const std::uint64_t v = b.next_u64();
    ASSERT_EQ(u, static_cast<double>(v >> 11) / 9007199254740992.0);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(RandomUniform, IntegerRangeEdges) {
  RandomStream a(11), b(11);
  // Empty and one-value ranges draw nothing.
  EXPECT_EQ(a.uniform_int(5, 5), 5u);
  EXPECT_EQ(a.uniform_int(7, 3), 7u);
  EXPECT_EQ(a.uniform_int(9, 10), 9u);
  EXPECT_EQ(a.next_u64(), b.next_u64());
  // Full 64-bit range and the top of the range.
  for (int i = 0; i < 1000; ++i) {
    const auto x = a.uniform_int(~std::uint64_t{0} - 3, ~std::uint64_t{0});
    ASSERT_GE(x, ~std::uint64_t{0} - 3);
    ASSERT_LT(x, ~std::uint64_t{0});
  }
  std::array<int, 7> seen{};
  for (int i = 0; i < 7000; ++i) {
    const auto x = a.uniform_int(100, 107);
    ASSERT_GE(x, 100u);
    ASSERT_LT(x, 107u);
    seen[x - 100]++;
  }
  for (int c : seen) EXPECT_GT(c, 800);
}

// A span of 3 * 2^62: the plain "v % span" map would put half of all draws below 2^62
// instead of a third; the unbiased draw gives thirds within sampling error.
TEST(RandomUniform, IntegerDrawIsUnbiasedForHugeSpan) {
  const std::uint64_t span = 3ull << 62;
  for (std::uint64_t seed : {1ull, 2ull, 3ull}) {
    RandomStream rng(seed);
    const int n = 300000;
    int below = 0;
    for (int i = 0; i < n; ++i) below += rng.uniform_int(0, span) < (1ull << 62);
    const double frac = static_cast<double>(below) / n;
    EXPECT_NEAR(frac, 1.0 / 3.0, 5 * std::sqrt(2.0 / 9.0 / n)) << "seed " << seed;
  }
}

// Small spans: chi-square goodness of fit over the values (critical value at p = 0.001).
TEST(RandomUniform, IntegerDrawIsUniformOverSmallSpans) {
  for (std::uint64_t k : {2u, 3u, 10u, 37u}) {
    RandomStream rng(k);
    std::vector<double> count(k, 0.0);
    const int n = 200000;
    for (int i = 0; i < n; ++i) count[rng.uniform_int(1000, 1000 + k) - 1000] += 1;
    double chi2 = 0;
    for (double c : count) chi2 += (c - n / double(k)) * (c - n / double(k)) / (n / double(k));
    const double df = static_cast<double>(k - 1);
    // Wilson-Hilferty upper 0.001 point of chi-square(df).
    const double z = 3.09, h = 2.0 / (9.0 * df);
    const double crit = df * std::pow(1 - h + z * std::sqrt(h), 3);
    EXPECT_LT(chi2, std::max(crit, 10.83)) << "span " << k;
  }
}

TEST(RandomUniform, RealRangeStaysBelowUpperBound) {
  RandomStream rng(3);
  for (int i = 0; i < 100000; ++i) {
    const double x = rng.uniform_real(2.0, 5.0);
    ASSERT_GE(x, 2.0);
    ASSERT_LT(x, 5.0);
  }
  // A range so narrow that lo + (hi - lo) * u rounds to hi for large u.
  const double lo = 1.0, hi = std::nextafter(1.0, 2.0);
  for (int i = 0; i < 1000; ++i) ASSERT_LT(rng.uniform_real(lo, hi), hi);
}
