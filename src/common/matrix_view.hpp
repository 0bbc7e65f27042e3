// Read-only two-dimensional views over memory the caller owns: the core's one way to see a
// matrix. Strides are in elements and may be any sign (a transposed or reversed NumPy array
// is seen in place). Orientation is the caller's: markers x samples for genotypes, samples x
// sites for alignments.
#pragma once

#include <cstddef>

namespace veskar {

// Any layout, read through both strides.
template <class T>
struct StridedView {
  const T* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;

  const T& at(std::size_t r, std::size_t c) const {
    return data[static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride];
  }
  bool row_major() const { return col_stride == 1 && row_stride == static_cast<std::ptrdiff_t>(cols); }
  // A C-order block of rows x cols.
  static StridedView dense(const T* d, std::size_t r, std::size_t c) {
    return StridedView{d, r, c, static_cast<std::ptrdiff_t>(c), 1};
  }
};

// Row-major with rows of exactly `cols` elements: rows are contiguous runs.
template <class T>
struct RowMajorView {
  const T* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;

  const T* row(std::size_t r) const { return data + r * cols; }
  const T& at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
  StridedView<T> strided() const { return StridedView<T>::dense(data, rows, cols); }
};

}  // namespace veskar
