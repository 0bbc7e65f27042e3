// Memory-overlap test for calls that write into caller arrays: an output that shares bytes
// with an input (or with another output) would be read after it was partly overwritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "common/error.hpp"

namespace veskar {

// The bytes an array may touch, [lo, hi); empty when lo == hi.
struct ByteRange {
  const char* name;
  std::uintptr_t lo = 0;
  std::uintptr_t hi = 0;
};

// Extent of an N-dimensional view: base pointer, shape and byte strides (any sign).
inline ByteRange byte_range(const char* name, const void* base, const std::size_t* shape,
                            const std::ptrdiff_t* byte_strides, int ndim, std::size_t item_size) {
  ByteRange r{name, 0, 0};
  std::ptrdiff_t low = 0, high = 0;
  for (int d = 0; d < ndim; ++d) {
    if (shape[d] == 0) return r;
    const std::ptrdiff_t span = static_cast<std::ptrdiff_t>(shape[d] - 1) * byte_strides[d];
    (span < 0 ? low : high) += span;
  }
  const auto b = reinterpret_cast<std::uintptr_t>(base);
  r.lo = b + static_cast<std::uintptr_t>(low);  // low <= 0: wraps to b - |low|
  r.hi = b + static_cast<std::uintptr_t>(high) + item_size;
  return r;
}

inline bool ranges_overlap(const ByteRange& a, const ByteRange& b) {
  return a.lo < a.hi && b.lo < b.hi && a.lo < b.hi && b.lo < a.hi;
}

// RuntimeError "output {out} shares memory with {other}" when an output shares bytes with an input
// or with another output. Checked before the first write.
inline void refuse_overlap(std::initializer_list<ByteRange> outputs, std::initializer_list<ByteRange> inputs) {
  for (auto o = outputs.begin(); o != outputs.end(); ++o) {
    for (auto p = outputs.begin(); p != o; ++p)
      if (ranges_overlap(*o, *p)) runtime_error(std::string("output ") + o->name + " shares memory with " + p->name);
    for (const auto& in : inputs)
      if (ranges_overlap(*o, in)) runtime_error(std::string("output ") + o->name + " shares memory with " + in.name);
  }
}

}  // namespace veskar
