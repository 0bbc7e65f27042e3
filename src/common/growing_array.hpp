// Arrays appended to at their end whose final size is not known ahead (rows of a text table),
// handed to NumPy when complete.
//  - Grown by realloc: a block beyond malloc's mapping threshold (at most 32 MiB with glibc) is a
//    mapping of its own, which the kernel moves to a larger place without copying it, so the peak
//    of a large array is its own pages, not an old and a new copy.
//  - Elements are left uninitialised until written.
//  - The block is always allocated (never null) and released with std::free by its owner.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace veskar {

template <class T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);

 public:
  // An empty array; throws std::bad_alloc when no block can be had.
  GrowingArray() : data_(allocate(1)), capacity_(1) {}
  ~GrowingArray() { std::free(data_); }
  GrowingArray(GrowingArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  GrowingArray& operator=(GrowingArray&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    return *this;
  }
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }

  // Adds n elements at the end, uninitialised, and returns the first of them (valid until the
  // next call that grows the array). Throws std::bad_alloc when the block cannot grow.
  T* extend(std::size_t n) {
    if (n > capacity_ - size_) grow(n);
    T* at = data_ + size_;
    size_ += n;
    return at;
  }
  void push_back(const T& v) { *extend(1) = v; }

  // Gives the unused end of the block back.
  void shrink_to_fit() noexcept {
    const std::size_t keep = size_ == 0 ? 1 : size_;
    if (keep == capacity_) return;
    if (void* p = std::realloc(data_, keep * sizeof(T))) {
      data_ = static_cast<T*>(p);
      capacity_ = keep;
    }
  }

  // The block, which the caller now owns and frees with std::free; the array is left empty and
  // holds no block (only destruction or assignment may follow).
  T* release() noexcept {
    size_ = capacity_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  static T* allocate(std::size_t n) {
    void* p = std::malloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void grow(std::size_t n) {
    constexpr std::size_t kMax = static_cast<std::size_t>(-1) / sizeof(T);
    if (n > kMax - size_) throw std::bad_alloc();
    const std::size_t need = size_ + n;
    const std::size_t doubled = capacity_ > kMax / 2 ? kMax : capacity_ * 2;
    const std::size_t cap = need > doubled ? need : doubled;
    void* p = std::realloc(data_, cap * sizeof(T));
    if (!p) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = cap;
  }

  T* data_;
  std::size_t size_ = 0;
  std::size_t capacity_;
};

}  // namespace veskar
