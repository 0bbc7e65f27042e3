// Single-core throughput of the random stream and its normal sampler.
// Prints "name value" lines; bench/random_stream.py builds, runs and tabulates it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/random.hpp"
#include "common/random_dist.hpp"

using namespace veskar;

// Runs f `repeat` times and keeps the shortest wall time, so a run slowed by outside load does not
// set the figure.
template <class F>
double best_seconds(F f, int repeat = 5) {
  double best = 1e300;
  for (int r = 0; r < repeat; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

int main() {
  // Each timed loop folds its result into this volatile, so the compiler cannot drop the work as
  // unused.
  volatile std::uint64_t sink = 0;
  const std::size_t words = std::size_t{1} << 27;  // 512 MiB of keystream per run
  RandomStream rng(1);
  const double t_u64 = best_seconds([&] {
    std::uint64_t acc = 0;
    // Each next_u64 call consumes two 32-bit words, so words / 2 calls read all `words` words,
    // which is the words * 4 bytes used for the rate below.
    for (std::size_t i = 0; i < words / 2; ++i) acc += rng.next_u64();
    sink = sink + acc;
  });
  std::printf("keystream_next_u64_GBps %.3f\n", words * 4.0 / t_u64 / 1e9);

  std::vector<std::uint32_t> buf(16 * 1024);
  const auto key = pcg32_seed_expand(1);
  std::uint64_t counter = 0;
  const double t_blocks = best_seconds([&] {
    for (std::size_t done = 0; done < words; done += buf.size()) {
      // Each call fills buf with buf.size() / 16 blocks of 16 words (1024 blocks for 16 * 1024
      // words), and the counter moves past them so that every call makes new blocks.
      chacha12_blocks(key, counter, 0, buf.data(), buf.size() / 16);
      counter += buf.size() / 16;
      // Reading one word of the output keeps the block writes observable.
      sink = sink + buf[5];
    }
  });
  std::printf("keystream_blocks_GBps %.3f\n", words * 4.0 / t_blocks / 1e9);

  const std::size_t n_normal = std::size_t{1} << 26;
  const double t_norm = best_seconds([&] {
    double acc = 0;
    for (std::size_t i = 0; i < n_normal; ++i) acc += standard_normal(rng);
    sink = sink + static_cast<std::uint64_t>(acc);
  });
  std::printf("normal_Mps %.1f\n", n_normal / t_norm / 1e6);

  const std::size_t n_unif = std::size_t{1} << 26;
  const double t_unif = best_seconds([&] {
    double acc = 0;
    for (std::size_t i = 0; i < n_unif; ++i) acc += rng.uniform();
    sink = sink + static_cast<std::uint64_t>(acc);
  });
  std::printf("uniform_Mps %.1f\n", n_unif / t_unif / 1e6);
  return 0;
}
