/*
 * A seeded random generator built on ChaCha with 12 rounds. A 64-bit seed is expanded by a
 * PCG32-style step into the eight key words, or a 32-byte key is taken as is, for example one from
 * os_entropy_key. Blocks are produced eight at a time in vector lanes, with a scalar path for the
 * rest, and both give identical words. RandomStream refills its buffer from consecutive block
 * counters on stream 0, and its integer and real draws are built on those words.
 */
#include "common/random.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

namespace veskar {

namespace {

constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};  // "expand 32-byte k"

// n is 7, 8, 12 or 16 here, so neither shift reaches 32.
constexpr std::uint32_t rotl32(std::uint32_t x, int n) noexcept { return (x << n) | (x >> (32 - n)); }

// Eight blocks side by side, one per lane, so the rounds run on vector registers.
constexpr std::size_t kLanes = 8;
using Lanes = std::uint32_t __attribute__((vector_size(4 * kLanes)));

// A macro, not a function: passing 32-byte vectors by value would depend on the target's ABI.
#define VESKAR_ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))

// The ChaCha quarter round on whole vectors: each step acts on all eight lanes at once, matching
// qr in chacha_block operation for operation.
#define VESKAR_QR(a, b, c, d) \
  a += b;                     \
  d ^= a;                     \
  d = VESKAR_ROTL(d, 16);     \
  c += d;                     \
  b ^= c;                     \
  b = VESKAR_ROTL(b, 12);     \
  a += b;                     \
  d ^= a;                     \
  d = VESKAR_ROTL(d, 8);      \
  c += d;                     \
  b ^= c;                     \
  b = VESKAR_ROTL(b, 7)

// Integer-only, so every instruction-set variant gives the same words.
__attribute__((target_clones("avx2", "default"))) void chacha12_eight(const std::array<std::uint32_t, 8>& key,
                                                                      std::uint64_t counter, std::uint64_t stream,
                                                                      std::uint32_t* out) noexcept {
  Lanes in[16];
  for (int w = 0; w < 4; ++w) in[w] = Lanes{} + kSigma[w];
  for (int w = 0; w < 8; ++w) in[4 + w] = Lanes{} + key[static_cast<std::size_t>(w)];
  // Words 0 to 11 and 14 to 15 are the same in every lane; only the 64-bit block counter differs,
  // lane l taking counter + l, low half in word 12 and high half in word 13.
  for (std::size_t l = 0; l < kLanes; ++l) {
    const std::uint64_t c = counter + l;
    in[12][l] = static_cast<std::uint32_t>(c);
    in[13][l] = static_cast<std::uint32_t>(c >> 32);
  }
  in[14] = Lanes{} + static_cast<std::uint32_t>(stream);
  in[15] = Lanes{} + static_cast<std::uint32_t>(stream >> 32);

  Lanes x0 = in[0], x1 = in[1], x2 = in[2], x3 = in[3], x4 = in[4], x5 = in[5], x6 = in[6], x7 = in[7];
  Lanes x8 = in[8], x9 = in[9], x10 = in[10], x11 = in[11], x12 = in[12], x13 = in[13], x14 = in[14], x15 = in[15];
  // Six double rounds make the 12 rounds: four column quarter rounds, then four diagonal ones.
  for (int r = 0; r < 6; ++r) {
    VESKAR_QR(x0, x4, x8, x12);
    VESKAR_QR(x1, x5, x9, x13);
    VESKAR_QR(x2, x6, x10, x14);
    VESKAR_QR(x3, x7, x11, x15);
    VESKAR_QR(x0, x5, x10, x15);
    VESKAR_QR(x1, x6, x11, x12);
    VESKAR_QR(x2, x7, x8, x13);
    VESKAR_QR(x3, x4, x9, x14);
  }
  const Lanes x[16] = {x0 + in[0],   x1 + in[1],   x2 + in[2],   x3 + in[3],  x4 + in[4],   x5 + in[5],
                       x6 + in[6],   x7 + in[7],   x8 + in[8],   x9 + in[9],  x10 + in[10], x11 + in[11],
                       x12 + in[12], x13 + in[13], x14 + in[14], x15 + in[15]};
  // Lanes back to blocks: lane l's 16 words land at out[l * 16], in the same order the scalar path
  // writes.
  for (std::size_t l = 0; l < kLanes; ++l)
    for (std::size_t w = 0; w < 16; ++w) out[l * 16 + w] = x[w][l];
}

#undef VESKAR_QR
#undef VESKAR_ROTL

}  // namespace

// Seed 0 still yields varied words, since the increment is added before the first output is taken.
std::array<std::uint32_t, 8> pcg32_seed_expand(std::uint64_t seed) noexcept {
  constexpr std::uint64_t kMul = 6364136223846793005ull;
  constexpr std::uint64_t kInc = 11634580027462260723ull;
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (auto& word : key) {
    state = state * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<unsigned>(state >> 59);
    // The rotation is the state's top five bits; masking with 31 keeps the left shift below 32
    // when rot is 0.
    word = (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
  }
  return key;
}

void chacha_block(const std::uint32_t in[16], std::uint32_t out[16], int rounds) noexcept {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  auto qr = [&x](int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = rotl32(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl32(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl32(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl32(x[b] ^ x[c], 7);
  };
  // rounds is taken two at a time, so an odd count runs one extra round: 11 runs 12.
  for (int r = 0; r < rounds; r += 2) {
    qr(0, 4, 8, 12);
    qr(1, 5, 9, 13);
    qr(2, 6, 10, 14);
    qr(3, 7, 11, 15);
    qr(0, 5, 10, 15);
    qr(1, 6, 11, 12);
    qr(2, 7, 8, 13);
    qr(3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

void chacha12_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                     std::uint32_t* out, std::size_t n_blocks) noexcept {
  std::size_t b = 0;
  // Whole groups of eight use the vector routine and the last 0 to 7 blocks use the scalar one.
  // For 19 blocks, blocks 0 to 15 take two vector calls and 16 to 18 are scalar, so the output
  // does not depend on that split.
  for (; b + kLanes <= n_blocks; b += kLanes) chacha12_eight(key, counter + b, stream, out + b * 16);
  for (; b < n_blocks; ++b) {
    const std::uint64_t c = counter + b;
    std::uint32_t in[16] = {kSigma[0],
                            kSigma[1],
                            kSigma[2],
                            kSigma[3],
                            key[0],
                            key[1],
                            key[2],
                            key[3],
                            key[4],
                            key[5],
                            key[6],
                            key[7],
                            static_cast<std::uint32_t>(c),
                            static_cast<std::uint32_t>(c >> 32),
                            static_cast<std::uint32_t>(stream),
                            static_cast<std::uint32_t>(stream >> 32)};
    chacha_block(in, out + b * 16, 12);
  }
}

RandomStream::RandomStream(std::uint64_t seed) noexcept : key_(pcg32_seed_expand(seed)) {}

RandomStream RandomStream::from_key(std::span<const std::uint8_t, 32> key) noexcept {
  std::array<std::uint32_t, 8> words{};
  // Little-endian words: key bytes 0 to 3 form word 0, with byte 0 lowest.
  for (std::size_t w = 0; w < 8; ++w)
    words[w] = static_cast<std::uint32_t>(key[4 * w]) | static_cast<std::uint32_t>(key[4 * w + 1]) << 8 |
               static_cast<std::uint32_t>(key[4 * w + 2]) << 16 | static_cast<std::uint32_t>(key[4 * w + 3]) << 24;
  return RandomStream(words);
}

void RandomStream::refill() noexcept {
  // The stream word is always 0 here; each refill takes the next kBlocksPerRefill counter values,
  // so blocks do not repeat until the counter wraps.
  chacha12_blocks(key_, counter_, 0, buffer_.data(), kBlocksPerRefill);
  counter_ += kBlocksPerRefill;
  index_ = 0;
}

std::uint64_t RandomStream::uniform_int(std::uint64_t lo, std::uint64_t hi) noexcept {
  // A reversed range, an empty one or a single value returns lo without drawing.
  if (hi <= lo || hi - lo == 1) return lo;
  const std::uint64_t span = hi - lo;
  // The high 64 bits of draw × span lie in [0, span). Redrawing only while the low half is below
  // 2^64 mod span removes the bias. For span 3 the threshold is 1, so only low == 0 is redrawn.
  unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * span;
  auto low = static_cast<std::uint64_t>(m);
  if (low < span) {
    // 0 - span wraps to 2^64 - span, whose remainder by span equals 2^64 mod span.
    const std::uint64_t threshold = (0 - span) % span;  // 2^64 mod span
    while (low < threshold) {
      m = static_cast<unsigned __int128>(next_u64()) * span;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return lo + static_cast<std::uint64_t>(m >> 64);
}

double RandomStream::uniform_real(double lo, double hi) noexcept {
  const double x = lo + (hi - lo) * uniform();
  // Rounding in lo + (hi - lo) * u can land on hi; that result becomes the largest double below
  // hi, so the range stays half-open.
  return x < hi ? x : std::nextafter(hi, lo);
}

// On failure this returns nothing and, when error is given, stores the text for errno.
std::optional<std::array<std::uint8_t, 32>> os_entropy_key(std::string* error) {
  std::array<std::uint8_t, 32> key{};
  if (::getentropy(key.data(), key.size()) != 0) {
    if (error) *error = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  return key;
}

}  // namespace veskar
