#include <gtest/gtest.h>

#include "common/uninit_buffer.hpp"

using veskar::UninitVector;

TEST(OutputBuffers, LargeMappingsAreReusedOnlyAtTheSameSize) {
  const std::size_t n = (std::size_t{24} << 20) / sizeof(float);
  const float* first;
  {
    UninitVector<float> a(n);
    a.back() = 1.0f;
    a.front() = 2.0f;
    first = a.data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % (std::size_t{2} << 20), 0u);
  }
  {
    UninitVector<float> b;
    b.reserve(n);
    EXPECT_EQ(b.data(), first);  // the released mapping came back
    UninitVector<float> c;
    c.reserve(n);
    EXPECT_NE(c.data(), first);
    c.resize(n);
    c[n - 1] = 3.0f;
  }
  {
    // Both mappings are cached now; a buffer of another rounded size takes neither.
    UninitVector<float> d;
    d.reserve(n + (std::size_t{2} << 20) / sizeof(float));
    EXPECT_NE(d.data(), first);
    UninitVector<float> e;
    e.reserve(n);
    EXPECT_EQ(e.data(), first);  // still cached for its own size
  }
  // Small buffers go through malloc and work as usual.
  UninitVector<std::uint8_t> s(100);
  s[99] = 7;
  EXPECT_EQ(s[99], 7);
}
