// The +-1 probes of the multi-kernel fit against the seeded stream's own pinned outputs: each
// entry is -1 exactly when the top bit of its 64-bit draw is clear (a uniform below 0.5), and
// the entries follow the stream probe after probe.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stats/lmm/ai_reml_multi.hpp"

using veskar::lmm::trace_probe_block;

TEST(TraceProbes, FollowTheSeededStreamProbeAfterProbe) {
  // Seed 42: 64-bit outputs 0..2 from its first six words (low word first), 7..9 as pinned
  // after fourteen words.
  const std::uint64_t draws[][2] = {{0, 0x86cc7763222724a2ull}, {1, 0x8af00a133fad517dull}, {2, 0xa2ef6071de5134d1ull},
                                    {7, 0xd9688d9b2f8eb737ull}, {8, 0x219b7e47a11c835eull}, {9, 0x00d5211f7aba3a1eull}};
  const std::vector<double> z = trace_probe_block(5, 2, 42);  // probe j's entry i at j * 5 + i
  ASSERT_EQ(z.size(), 10u);
  for (const auto& d : draws) EXPECT_EQ(z[d[0]], (d[1] >> 63) != 0 ? 1.0 : -1.0) << "draw " << d[0];
  for (const double v : z) EXPECT_TRUE(v == 1.0 || v == -1.0);
  EXPECT_EQ(trace_probe_block(5, 2, 42), z);
  EXPECT_NE(trace_probe_block(64, 1, 43), trace_probe_block(64, 1, 42));
}
