// Alignment arrays as core views (shared by the tree bindings).
#pragma once

#include "module/binding.hpp"
#include "stats/tree/tree_common.hpp"

namespace veskar::py {

// A strided 2-D core view (AlignmentView, GenoView) over a borrowed array, read in place
// whatever its layout (no row-major copy).
template <class View, class T>
View strided_view(const Array<const T, 2>& a) {
  View v;
  v.data = a.data();
  v.rows = a.shape(0);
  v.cols = a.shape(1);
  v.row_stride = a.stride(0);
  v.col_stride = a.stride(1);
  return v;
}

inline tree::AlignmentView alignment_view(const Array<const std::uint8_t, 2>& a) {
  return strided_view<tree::AlignmentView>(a);
}

}  // namespace veskar::py
