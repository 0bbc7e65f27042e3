// Element counts of buffers sized by products of caller-given dimensions. A product beyond
// size_t could never be allocated, so it fails as an allocation would (MemoryError at the
// boundary) instead of wrapping into a small buffer.
#pragma once

#include <cstddef>
#include <new>

namespace veskar {

inline std::size_t checked_size(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw std::bad_alloc();
  return r;
}

}  // namespace veskar
