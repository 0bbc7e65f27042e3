// The shifted power iteration shared by the randomised SVDs: singular-value estimates are
// compared between iterations (float32 arithmetic), and the shift moves halfway toward the
// smallest estimate whenever it is below it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/random.hpp"
#include "common/random_dist.hpp"

namespace veskar::rsvd {

// The Gaussian sketch Omega: standard normal draws (double, rounded to float32) of the stream
// seeded with `seed`, filled row by row; rows can be taken one at a time as a pass needs them.
class GaussianRows {
 public:
  GaussianRows(std::uint64_t seed, std::size_t width) : rng_(seed), width_(width) {}
  void next(float* row) {
    for (std::size_t c = 0; c < width_; ++c) row[c] = static_cast<float>(standard_normal(rng_));
  }

 private:
  RandomStream rng_;
  std::size_t width_;
};

inline std::vector<float> gaussian_matrix(std::uint64_t seed, std::size_t rows, std::size_t width) {
  std::vector<float> out(rows * width);
  GaussianRows g(seed, width);
  for (std::size_t r = 0; r < rows; ++r) g.next(out.data() + r * width);
  return out;
}

// E = Q·V[:, :k] (Q: rows x l, V: l x l), each value summed in float64 and rounded.
inline std::vector<float> rotate_basis(const std::vector<float>& q, std::size_t rows, std::size_t l,
                                       const std::vector<float>& v, std::size_t k) {
  std::vector<float> e(rows * k);
  for (std::size_t a = 0; a < rows; ++a)
    for (std::size_t i = 0; i < k; ++i) {
      double acc = 0.0;
      for (std::size_t r = 0; r < l; ++r) acc += static_cast<double>(q[a * l + r]) * static_cast<double>(v[r * l + i]);
      e[a * k + i] = static_cast<float>(acc);
    }
  return e;
}

class ShiftedPower {
 public:
  explicit ShiftedPower(std::size_t width) : prev_(width, 0.0f) {}
  float alpha() const { return alpha_; }

  // sigma: the width estimates, largest first. Iteration 0 only records alpha + sigma; later
  // iterations compare the first `checked` of them with the previous values and return true
  // when the largest relative change is below tol (a NaN change never converges).
  bool converged(std::size_t iteration, const std::vector<float>& sigma, std::size_t checked, float tol) {
    if (iteration == 0) {
      for (std::size_t j = 0; j < prev_.size(); ++j) prev_[j] = alpha_ + sigma[j];
      return false;
    }
    float err = 0.0f;
    for (std::size_t j = 0; j < checked && j < prev_.size(); ++j) {
      const float v = alpha_ + sigma[j];
      const float rel = std::fabs(v - prev_[j]) / (v > 1e-12f ? v : 1e-12f);
      prev_[j] = v;
      if (std::isnan(rel) || rel > err) err = rel;
    }
    return err < tol;
  }

  void update_shift(float smallest) {
    if (alpha_ < smallest) alpha_ = (alpha_ + smallest) * 0.5f;
  }

 private:
  float alpha_ = 0.0f;
  std::vector<float> prev_;
};

}  // namespace veskar::rsvd
