// Prints the seeded stream for the Python tests: for each seed given in decimal, one line
// "key" with the eight key words, then one line "words" with the first N keystream words
// (hex, N from the first argument).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "common/random.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s n_words seed...\n", argv[0]);
    return 2;
  }
  const unsigned long n_words = std::strtoul(argv[1], nullptr, 10);
  for (int a = 2; a < argc; ++a) {
    const std::uint64_t seed = std::strtoull(argv[a], nullptr, 10);
    std::printf("key");
    for (auto w : veskar::pcg32_seed_expand(seed)) std::printf(" %08" PRIx32, w);
    std::printf("\nwords");
    veskar::RandomStream rng(seed);
    for (unsigned long i = 0; i < n_words; ++i) std::printf(" %08" PRIx32, rng.next_u32());
    std::printf("\n");
  }
  return 0;
}
