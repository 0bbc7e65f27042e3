#include "stats/lmm/lowrank_packed.hpp"

#include <algorithm>

#include "common/bed_codes.hpp"
#include "common/error.hpp"
#include "common/packed_decode.hpp"
#include "math/brent.hpp"
#include "stats/lmm/lowrank_tile.hpp"
#include "stats/lmm/rotated_model.hpp"

namespace veskar::lmm {

namespace lowrank_tile {
const Projector& best_projector() {
  static const Projector p = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return avx512_projector();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return avx2_projector();
#endif
    return generic_projector();
  }();
  return p;
}
}  // namespace lowrank_tile

FastLmmPackedModel::FastLmmPackedModel(const FastLmmPackedInput& in)
    : n(in.n), k(std::min(in.n - 1, in.u.cols)), p(in.x.cols + 1) {
  // The design n x p, intercept first: needed only to form U1'X and the complement part.
  std::vector<double> x(n * p, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    x[i * p] = 1.0;
    for (std::size_t l = 0; l < in.x.cols; ++l) x[i * p + 1 + l] = in.x.at(i, l);
  }
  u1.resize(n * k);
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = in.u.row(in.samples ? in.samples[i] : i);
    for (std::size_t j = 0; j < k; ++j) u1[i * k + j] = row[j];
  }
  s1.resize(k);
  for (std::size_t j = 0; j < k; ++j) s1[j] = static_cast<double>(in.s[j]);

  // U1'y and U1'X, every sum over the selected samples in order.
  u1ty.assign(k, 0.0);
  u1tx.assign(k * p, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const float* ui = u1.data() + i * k;
    const double* xi = x.data() + i * p;
    for (std::size_t j = 0; j < k; ++j) {
      u1ty[j] += in.y[i] * ui[j];
      for (std::size_t l = 0; l < p; ++l) u1tx[j * p + l] += xi[l] * ui[j];
    }
  }
  // The complement parts y − U1·U1'y and X − U1·U1'X.
  y2.resize(n);
  x2.resize(n * p);
  for (std::size_t i = 0; i < n; ++i) {
    const float* ui = u1.data() + i * k;
    double sy = 0.0;
    for (std::size_t j = 0; j < k; ++j) sy += ui[j] * u1ty[j];
    y2[i] = in.y[i] - sy;
    for (std::size_t l = 0; l < p; ++l) {
      double sx = 0.0;
      for (std::size_t j = 0; j < k; ++j) sx += u1tx[j * p + l] * ui[j];
      x2[i * p + l] = x[i * p + l] - sx;
    }
  }
  null = make_lowrank_null_model(s1.data(), RowMajorView<double>{u1tx.data(), k, p},
                                 RowMajorView<double>{x2.data(), n, p}, u1ty.data(), y2.data());
  c_reml = profile_constant(static_cast<double>(n) - static_cast<double>(p));
  c_ml = profile_constant(static_cast<double>(n));
}

FastLmmNullFit fastlmm_packed_null(const FastLmmPackedModel& model, double low, double high, double tol,
                                   std::uint64_t max_iter, double tau) {
  const auto best = math::brent_minimize(
      [&](double x) { return fastlmm_null_objective(model.null, x, tau, model.c_reml, model.c_ml); }, low, high, tol,
      max_iter);
  auto fit = fastlmm_null_fit(model.null, best.x, tau, model.c_reml, model.c_ml);
  if (!fit) runtime_error("failed to evaluate null model at optimum");
  return std::move(*fit);
}

namespace {

// Buffers of one parallel task: a tile of centred markers (their complement parts after the
// projection) and of their U1 parts, lane t = marker t.
struct TileScratch {
  TileScratch(std::size_t n, std::size_t k, std::size_t p, std::size_t tile)
      : g(n * tile, 0.0), g1(k * tile, 0.0), lanes(n * kGroup, 0.0), lanes1(k * kGroup, 0.0), test(p) {}
  std::vector<double> g, g1;
  // A group of lanes taken apart: each marker's values one run, so that its test reads them in
  // order (a group spans one cache line of a tile row; for large n the strided reads of a
  // whole tile would miss every cache level).
  static constexpr std::size_t kGroup = 8;
  std::vector<double> lanes, lanes1;
  double means[lowrank_tile::kMaxTile];
  FastLmmScratch test;
};

// Lanes first .. first+count-1 of rows x width -> count runs of `rows` values, in blocks of
// rows that keep both sides in the cache.
void lanes_apart(const double* src, std::size_t rows, std::size_t width, std::size_t first, std::size_t count,
                 double* dst) {
  constexpr std::size_t kBlock = 64;
  for (std::size_t r0 = 0; r0 < rows; r0 += kBlock) {
    const std::size_t r1 = std::min(rows, r0 + kBlock);
    for (std::size_t t = 0; t < count; ++t)
      for (std::size_t r = r0; r < r1; ++r) dst[t * rows + r] = src[r * width + first + t];
  }
}

// The tile's markers: packed rows first .. first+count-1 decoded at the selected samples,
// recoded and centred, marker t in lane t of rows `width` wide (idle lanes 0). The samples are
// the outer loop, so the lanes' running sums are independent chains; each still adds its
// marker's values in sample order.
void decode_tile(const FastLmmPackedInput& in, std::size_t first, std::size_t count, std::size_t width, double* means,
                 double* g) {
  using lowrank_tile::kMaxTile;
  double table[kMaxTile][4];
  const std::uint8_t* rows[kMaxTile];
  for (std::size_t t = 0; t < count; ++t) {
    const std::size_t r = first + t;
    packed_dosage_table<double>(in.flip[r], packed_fill_f64(in.maf[r]), table[t]);
    for (double& v : table[t]) v = recode_marker(v, in.genetic_model);
    rows[t] = in.packed.row(r);
    means[t] = 0.0;
  }
  const std::size_t n = in.n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t sample = in.samples ? in.samples[i] : i;
    double* gi = g + i * width;
    for (std::size_t t = 0; t < count; ++t) {
      const double v = table[t][bed_code(rows[t], sample)];
      gi[t] = v;
      means[t] += v;  // the sum, until it is divided below
    }
    for (std::size_t t = count; t < width; ++t) gi[t] = 0.0;
  }
  for (std::size_t t = 0; t < count; ++t) means[t] = means[t] / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    double* gi = g + i * width;
    for (std::size_t t = 0; t < count; ++t) gi[t] -= means[t];
  }
}

}  // namespace

void fastlmm_packed_scan(const FastLmmPackedModel& model, const FastLmmNullFit& fit, double tau,
                         const FastLmmPackedInput& in, std::size_t block, const Pool& pool, const CallHooks& hooks,
                         double* out) {
  FastLmmSettings st;
  st.inv_delta = 1.0 / (fit.lambda + tau);
  st.df = static_cast<double>(model.n) - static_cast<double>(model.p) - 1.0;
  st.n = static_cast<double>(model.n);
  st.c_n = model.c_ml;
  st.logdet_v = fit.logdet_v;
  st.l0 = fit.ll_ml;
  const lowrank_tile::Projector& proj = lowrank_tile::best_projector();
  const std::size_t tile = proj.tile;
  const std::size_t m = in.packed.rows, n = model.n, k = model.k;
  const std::size_t rows_per_block = block > 0 ? block : std::max<std::size_t>(m, 1);

  std::size_t start = 0;
  while (start < m) {
    const std::size_t end = start + std::min(rows_per_block, m - start);
    const std::size_t tiles = (end - start + tile - 1) / tile;
    parallel_for_rounds(pool, hooks, 0, tiles, [&](std::size_t tb, std::size_t te) {
      TileScratch sc(n, k, model.p, tile);
      for (std::size_t t0 = tb; t0 < te; ++t0) {
        const std::size_t first = start + t0 * tile;
        const std::size_t count = std::min(tile, end - first);
        // Idle lanes of a short tile carry zeros; their results are never read.
        decode_tile(in, first, count, tile, sc.means, sc.g.data());
        proj.project(model.u1.data(), n, k, sc.g.data(), sc.g1.data());
        for (std::size_t g0 = 0; g0 < count; g0 += TileScratch::kGroup) {
          const std::size_t group = std::min(TileScratch::kGroup, count - g0);
          lanes_apart(sc.g.data(), n, tile, g0, group, sc.lanes.data());
          lanes_apart(sc.g1.data(), k, tile, g0, group, sc.lanes1.data());
          for (std::size_t t = 0; t < group; ++t) {
            const auto res =
                fastlmm_marker_test(model.null, fit, st, std::span<const double>(sc.lanes1.data() + t * k, k),
                                    std::span<const double>(sc.lanes.data() + t * n, n), sc.test);
            double* row = out + (first + g0 + t) * 4;
            for (std::size_t c = 0; c < 4; ++c) row[c] = res[c];
          }
        }
      }
    });
    hooks.check_interrupt();
    hooks.report(end, m);
    start = end;
  }
}

}  // namespace veskar::lmm
