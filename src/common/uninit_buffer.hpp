// Output buffers that are written once by their producer and then handed to NumPy.
//  - resize leaves new elements uninitialised: zero-filling first would be a wasted pass;
//  - large buffers come straight from the kernel with transparent huge pages requested, so
//    that filling a chunk of hundreds of MB costs a few hundred page faults, not a million.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace veskar {

// Raw storage for the allocator below (defined in uninit_buffer.cpp).
void* allocate_output_bytes(std::size_t bytes);
void release_output_bytes(void* p, std::size_t bytes) noexcept;

template <class T>
struct DefaultInitAllocator {
  static_assert(std::is_trivially_default_constructible_v<T>);
  using value_type = T;
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_output_bytes(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { release_output_bytes(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const DefaultInitAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using UninitVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace veskar
