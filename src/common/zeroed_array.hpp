// Zero-filled arrays from calloc. A large one comes as fresh zero pages that its first writes
// fault in, instead of a fill of every page up front: a pass of gigabytes that cannot answer
// Ctrl+C and, near a memory limit, takes seconds.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace veskar {

struct CallocFree {
  void operator()(void* p) const noexcept { std::free(p); }
};

template <class T>
using ZeroedArray = std::unique_ptr<T[], CallocFree>;

// n zero-valued elements; std::bad_alloc when they cannot be had.
template <class T>
ZeroedArray<T> zeroed_array(std::size_t n) {
  static_assert(std::is_trivial_v<T>);
  void* p = std::calloc(n == 0 ? 1 : n, sizeof(T));
  if (!p) throw std::bad_alloc();
  return ZeroedArray<T>(static_cast<T*>(p));
}

}  // namespace veskar
