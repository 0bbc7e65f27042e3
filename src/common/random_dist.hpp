// Samplers over RandomStream (common/random.hpp). All are exact methods; the only
// approximation is the 53-bit resolution of the uniforms they consume.
//
//   standard_normal   Marsaglia-Tsang ziggurat with 256 layers (r = 3.6541528853610088,
//                     layer area 0.00492867323399), on one 64-bit output per try: bits 0-7
//                     pick the layer, bit 8 the sign, bits 11-63 the position, so layer and
//                     value are independent. Wedges are settled by one extra uniform and the
//                     base layer's tail by Marsaglia's exponential pair method.
//   exponential       inversion, -ln(1 - u) for one uniform u.
//   Gamma             Marsaglia-Tsang (2000) squeeze-and-reject for shape >= 1; for shape < 1
//                     the boost Gamma(shape + 1) * u^(1/shape).
//   ChiSquared        k = 1: the square of one standard normal; otherwise Gamma(k/2, scale 2).
//   Beta              X / (X + Y) with X ~ Gamma(a), Y ~ Gamma(b); when a shape is below 1 the
//                     two draws are combined in log space so tiny draws cannot give 0/0.
//
// Draw order is part of the contract: a given stream position gives the same value on
// every platform. Constructors refuse parameters that are not positive and finite with a
// ValueError (callers check their own arguments first).
#pragma once

#include <cmath>
#include <cstdint>

#include "common/random.hpp"

namespace veskar {

namespace detail {

struct NormalZiggurat {
  double x[257];   // layer right edges, x[0] = the base layer's pseudo-width, x[256] = 0
  double fx[257];  // exp(-x^2 / 2) at those edges
};
const NormalZiggurat& normal_ziggurat() noexcept;
double normal_slow(RandomStream& rng, std::uint64_t bits) noexcept;

}  // namespace detail

// One standard normal draw (double).
inline double standard_normal(RandomStream& rng) noexcept {
  static const detail::NormalZiggurat& z = detail::normal_ziggurat();
  const std::uint64_t bits = rng.next_u64();
  const unsigned i = static_cast<unsigned>(bits & 0xff);
  const double x = static_cast<double>(bits >> 11) * 0x1.0p-53 * z.x[i];
  if (x < z.x[i + 1]) return (bits & 0x100) ? -x : x;
  return detail::normal_slow(rng, bits);
}

// One draw of the exponential distribution with rate 1.
double exponential(RandomStream& rng) noexcept;

// Gamma(shape, scale): mean shape * scale.
class Gamma {
 public:
  Gamma(double shape, double scale);
  double operator()(RandomStream& rng) const noexcept;
  // ln of one Gamma(shape, 1) draw, without underflow for small shapes.
  double log_draw(RandomStream& rng) const noexcept;
  double shape() const noexcept { return shape_; }
  double scale() const noexcept { return scale_; }

 private:
  double unit_draw_at_least_one(RandomStream& rng) const noexcept;  // Gamma(max(shape, shape+1), 1)
  double shape_, scale_;
  double d_, c_;  // Marsaglia-Tsang constants of the shape used (shape, or shape + 1 below 1)
};

// Chi-square with k degrees of freedom.
class ChiSquared {
 public:
  explicit ChiSquared(double k);
  double operator()(RandomStream& rng) const noexcept;

 private:
  bool one_;
  Gamma gamma_;
};

// Beta(a, b).
class Beta {
 public:
  Beta(double a, double b);
  double operator()(RandomStream& rng) const noexcept;

 private:
  Gamma ga_, gb_;
  bool log_space_;
};

}  // namespace veskar
