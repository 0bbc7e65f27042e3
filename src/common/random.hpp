// The seeded random stream shared by the samplers of every subsystem.
//
// Stream: ChaCha with 12 rounds. Input state, in 32-bit words:
//   0..3    the constants "expand 32-byte k"
//   4..11   the 256-bit key, little-endian words
//   12..13  the 64-bit block counter (low word first), starting at 0
//   14..15  the 64-bit stream id (low word first), always 0 here
// Each block's 16 output words are (12 rounds applied to the input) + input, word by word;
// the keystream is the blocks' words in counter order. The generator reads that keystream
// one 32-bit word at a time:
//   next_u32()   the next word;
//   next_u64()   the next two words, the first one as the low half (a pair may straddle
//                two blocks);
//   uniform()    (next_u64() >> 11) * 2^-53, a double in [0, 1);
//   uniform_int(lo, hi)  an unbiased integer in [lo, hi) (see below).
//
// Seeding:
//   RandomStream(seed)       a 64-bit seed expanded by PCG32 into the eight key words
//                            (pcg32_seed_expand);
//   RandomStream::from_key   32 raw bytes used as the key (the OS-entropy path).
//
// The stream is deterministic: the same seed gives the same words on every platform.
// The samplers built on it (normal, exponential, gamma, chi-square, beta) are in
// common/random_dist.hpp. A stream is not thread-safe; give each thread its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace veskar {

// The PCG32 key expansion of a 64-bit seed: eight times
//   state = state * 6364136223846793005 + 11634580027462260723   (mod 2^64)
//   word  = rotr32((u32)(((state >> 18) ^ state) >> 27), state >> 59)
// starting from state = seed.
std::array<std::uint32_t, 8> pcg32_seed_expand(std::uint64_t seed) noexcept;

// One ChaCha block: `rounds` (even) rounds applied to `in`, then added to it word by word.
void chacha_block(const std::uint32_t in[16], std::uint32_t out[16], int rounds) noexcept;

// `n_blocks` consecutive ChaCha12 blocks of the key and stream id, starting at block
// `counter` (the 64-bit counter wraps), written as n_blocks * 16 keystream words.
void chacha12_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                     std::uint32_t* out, std::size_t n_blocks) noexcept;

class RandomStream {
 public:
  static constexpr std::size_t kBlocksPerRefill = 8;
  static constexpr std::size_t kBufferWords = 16 * kBlocksPerRefill;

  // Seeded from a 64-bit seed by the PCG32 expansion.
  explicit RandomStream(std::uint64_t seed) noexcept;
  // Seeded with 32 raw bytes as the key (key word w = bytes 4w..4w+3, little-endian).
  static RandomStream from_key(std::span<const std::uint8_t, 32> key) noexcept;

  std::uint32_t next_u32() noexcept {
    if (index_ >= kBufferWords) refill();
    return buffer_[index_++];
  }
  std::uint64_t next_u64() noexcept {
    if (index_ + 2 <= kBufferWords) {
      const std::uint64_t lo = buffer_[index_], hi = buffer_[index_ + 1];
      index_ += 2;
      return lo | (hi << 32);
    }
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return lo | (hi << 32);
  }
  // [0, 1) from the top 53 bits of one 64-bit output.
  double uniform() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }
  // An unbiased integer in [lo, hi); lo when hi <= lo + 1 (no word is drawn then).
  // Lemire's multiply-and-reject on 64-bit outputs: x = high half of next_u64() * span,
  // redrawn while the low half falls below 2^64 mod span.
  std::uint64_t uniform_int(std::uint64_t lo, std::uint64_t hi) noexcept;
  // A double in [lo, hi) as lo + (hi - lo) * uniform(); a result that rounds up to hi is
  // replaced by the largest double below hi. Needs lo < hi, both finite.
  double uniform_real(double lo, double hi) noexcept;

  // The key words in use (for tests and diagnostics).
  const std::array<std::uint32_t, 8>& key() const noexcept { return key_; }

 private:
  explicit RandomStream(const std::array<std::uint32_t, 8>& key) noexcept : key_(key) {}
  void refill() noexcept;

  std::array<std::uint32_t, 8> key_;
  std::uint64_t counter_ = 0;         // next block to generate
  std::size_t index_ = kBufferWords;  // next unread word of buffer_
  alignas(64) std::array<std::uint32_t, kBufferWords> buffer_{};
};

// 32 bytes from the operating system's entropy source (getentropy). On refusal returns
// nullopt and sets *error to the system's error description.
std::optional<std::array<std::uint8_t, 32>> os_entropy_key(std::string* error);

}  // namespace veskar
