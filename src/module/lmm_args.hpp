// The rotated-model arrays (s, xcov, y_rot) shared by the mixed-model entries on
// eigen-rotated data.
#pragma once

#include <cstddef>
#include <vector>

#include "module/binding.hpp"
#include "stats/lmm/rotated_model.hpp"

namespace veskar::py {

// The model arrays with their shared checks: contiguous s then y_rot, then the xcov and s
// lengths against y_rot.
struct ModelArgs {
  Array<const double, 1> s;
  Array<const double, 2> xcov;
  Array<const double, 1> y_rot;
  const double* s_data = nullptr;
  const double* y_data = nullptr;
  std::size_t n = 0;

  explicit ModelArgs(Args& args)
      : s(args.array<const double, 1>("s")),
        xcov(args.array<const double, 2>("xcov")),
        y_rot(args.array<const double, 1>("y_rot")) {}

  void check() {
    s_data = contiguous_data(s);
    y_data = contiguous_data(y_rot);
    const std::vector<Axis> samples{axis_of(y_rot, 0), axis_of(xcov, 0), axis_of(s, 0)};
    if (xcov.shape(0) != y_rot.shape(0)) shared_extent(samples, "Xcov.n_rows must equal len(y_rot)");
    n = shared_extent(samples, "len(S) must equal len(y_rot)");
    require_finite(y_rot);
    require_finite(xcov);
  }

  lmm::RotatedModel model(const RowMajor<const double>& x) const {
    return lmm::RotatedModel{s_data, x.data(), y_data, n, x.cols()};
  }
};

}  // namespace veskar::py
