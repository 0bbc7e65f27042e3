/*
 * Implements the samplers declared in the header on RandomStream draws. The ziggurat table is
 * built once on first use and then only read; standard_normal hands its rejected 64-bit output to
 * normal_slow, which settles wedge and tail cases and redraws. Parameter checks go through checked
 * before any sampler state is computed.
 */
#include "common/random_dist.hpp"

#include <string>

#include "common/error.hpp"

namespace veskar {

namespace detail {

namespace {

constexpr double kZigR = 3.6541528853610088;  // right edge of the base layer's rectangle
constexpr double kZigV = 0.00492867323399;    // area of every layer

NormalZiggurat build_normal_ziggurat() noexcept {
  NormalZiggurat z{};
  auto f = [](double x) { return std::exp(-0.5 * x * x); };
  // Pseudo-width chosen so the base rectangle x[0] * f(r) has area V like every layer; a point
  // landing past x[1] = r in it stands for the tail.
  z.x[0] = kZigV / f(kZigR);
  z.x[1] = kZigR;
  // Each next edge solves f(x[i+1]) = V / x[i] + f(x[i]), so the strip up to x[i] between heights
  // f(x[i]) and f(x[i+1]) also has area V.
  for (int i = 1; i < 255; ++i) z.x[i + 1] = std::sqrt(-2.0 * std::log(kZigV / z.x[i] + f(z.x[i])));
  z.x[256] = 0.0;
  for (int i = 0; i < 257; ++i) z.fx[i] = f(z.x[i]);
  z.fx[0] = 0.0;  // the base layer's wedge test is never taken (its overflow is the tail)
  z.fx[256] = 1.0;
  return z;
}

}  // namespace

const NormalZiggurat& normal_ziggurat() noexcept {
  static const NormalZiggurat z = build_normal_ziggurat();
  return z;
}

double normal_slow(RandomStream& rng, std::uint64_t bits) noexcept {
  const NormalZiggurat& z = normal_ziggurat();
  for (;;) {
    const unsigned i = static_cast<unsigned>(bits & 0xff);
    const bool negative = (bits & 0x100) != 0;
    double x = static_cast<double>(bits >> 11) * 0x1.0p-53 * z.x[i];
    // On entry from standard_normal this test has already failed; it matters for the fresh bits
    // drawn at the loop's end.
    if (x < z.x[i + 1]) return negative ? -x : x;
    if (i == 0) {
      // Tail beyond r: Marsaglia's method, exact for the normal tail.
      double t, y;
      do {
        // 1 - uniform() lies in (0, 1], so both logs stay finite; t is exponential with rate r,
        // and the pair is kept once 2y >= t^2.
        t = -std::log(1.0 - rng.uniform()) / kZigR;
        y = -std::log(1.0 - rng.uniform());
      } while (y + y < t * t);
      x = kZigR + t;
      return negative ? -x : x;
    }
    // Wedge between the layer's rectangle edges: uniform height under the layer.
    const double y = z.fx[i] + rng.uniform() * (z.fx[i + 1] - z.fx[i]);
    if (y < std::exp(-0.5 * x * x)) return negative ? -x : x;
    bits = rng.next_u64();
  }
}

}  // namespace detail

// Since uniform() < 1, the log's argument is at least 2^-53, so the result is at most 53 ln 2,
// about 36.74.
double exponential(RandomStream& rng) noexcept { return -std::log(1.0 - rng.uniform()); }

namespace {

bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

// Returns v so it can run inside member initialiser lists; NaN fails v > 0 and infinities fail
// isfinite.
double checked(double v, const char* what) {
  if (!positive_finite(v)) value_error(std::string(what) + " must be positive and finite, got " + std::to_string(v));
  return v;
}

}  // namespace

Gamma::Gamma(double shape, double scale) : shape_(shape), scale_(scale) {
  checked(shape, "gamma shape");
  checked(scale, "gamma scale");
  // Example: shape 0.5 uses a = 1.5, so d = 7/6 and c = 1/sqrt(10.5), about 0.309.
  const double a = shape < 1.0 ? shape + 1.0 : shape;
  d_ = a - 1.0 / 3.0;
  c_ = 1.0 / std::sqrt(9.0 * d_);
}

double Gamma::unit_draw_at_least_one(RandomStream& rng) const noexcept {
  for (;;) {
    double x, v;
    do {
      x = standard_normal(rng);
      v = 1.0 + c_ * x;
    } while (v <= 0.0);
    v = v * v * v;
    const double u = 1.0 - rng.uniform();  // (0, 1]
    const double x2 = x * x;
    if (u < 1.0 - 0.0331 * (x2 * x2)) return d_ * v;
    if (std::log(u) < 0.5 * x2 + d_ * (1.0 - v + std::log(v))) return d_ * v;
  }
}

double Gamma::operator()(RandomStream& rng) const noexcept {
  const double g = unit_draw_at_least_one(rng);
  if (shape_ >= 1.0) return g * scale_;
  const double u = 1.0 - rng.uniform();
  return g * std::pow(u, 1.0 / shape_) * scale_;
}

double Gamma::log_draw(RandomStream& rng) const noexcept {
  const double g = unit_draw_at_least_one(rng);
  if (shape_ >= 1.0) return std::log(g);
  const double u = 1.0 - rng.uniform();
  return std::log(g) + std::log(u) / shape_;
}

ChiSquared::ChiSquared(double k) : one_(k == 1.0), gamma_(0.5 * checked(k, "chi-square degrees of freedom"), 2.0) {}

double ChiSquared::operator()(RandomStream& rng) const noexcept {
  if (one_) {
    const double z = standard_normal(rng);
    return z * z;
  }
  return gamma_(rng);
}

Beta::Beta(double a, double b)
    : ga_(checked(a, "beta parameter a"), 1.0),
      gb_(checked(b, "beta parameter b"), 1.0),
      log_space_(a < 1.0 || b < 1.0) {}

double Beta::operator()(RandomStream& rng) const noexcept {
  if (!log_space_) {
    const double x = ga_(rng);
    const double y = gb_(rng);
    return x / (x + y);
  }
  const double lx = ga_.log_draw(rng);
  const double ly = gb_.log_draw(rng);
  // X/(X+Y) rewritten as 1/(1 + exp(ln Y - ln X)): an overflowing exp gives 0 and a very negative
  // difference gives 1, never 0/0.
  return 1.0 / (1.0 + std::exp(ly - lx));
}

}  // namespace veskar
