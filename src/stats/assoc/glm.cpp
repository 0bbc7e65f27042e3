#include "stats/assoc/glm.hpp"

#include <cmath>
#include <limits>

#include "stats/assoc/glm_kernel.hpp"
#include "stats/assoc/packed.hpp"
#include "stats/assoc/student_t.hpp"

namespace veskar::stats {

namespace glm_kernel {
const Kernels& best_kernels() {
  static const Kernels k = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw"))
      return avx512_kernels();
    if (__builtin_cpu_supports("avx2")) return avx2_kernels();
#endif
    return generic_kernels();
  }();
  return k;
}
}  // namespace glm_kernel

namespace {
// Models wider than this run the plain per-marker loop.
constexpr std::size_t kMaxKernelLanes = 32;
constexpr double kCollinear = 1e-8;
}  // namespace

GlmModel make_glm_model(const double* y, std::size_t n, MatrixView<double> x, MatrixView<double> ixx) {
  GlmModel m;
  m.y = y;
  m.x = x;
  m.ixx = ixx;
  m.n = n;
  m.q0 = x.cols;
  m.xty.assign(m.q0, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* xi = x.row(i);
    for (std::size_t j = 0; j < m.q0; ++j) m.xty[j] += xi[j] * y[i];
  }
  double yty = 0.0;
  for (std::size_t i = 0; i < n; ++i) yty += y[i] * y[i];
  m.yty = yty;
  m.lanes = glm_kernel::lane_count(m.q0);
  if (m.lanes <= kMaxKernelLanes) {
    m.lanes_by_sample.assign(n * m.lanes, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      double* zi = m.lanes_by_sample.data() + i * m.lanes;
      zi[0] = y[i];
      const double* xi = x.row(i);
      for (std::size_t j = 0; j < m.q0; ++j) zi[2 + j] = xi[j];
    }
  }
  return m;
}

void finish_glm_marker(const double* xg, double gg, double gy, const GlmModel& model, GlmScratch& s, double* row,
                       GlmLayout layout) {
  const std::size_t q0 = model.q0;
  const std::size_t q1 = q0 + 1;
  const double* ixx = model.ixx.data;
  // h = ixx·X'g, read column-wise
  for (std::size_t i = 0; i < q0; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < q0; ++j) acc += ixx[j * q0 + i] * xg[j];
    s.h[i] = acc;
  }
  double xgh = 0.0;
  for (std::size_t j = 0; j < q0; ++j) xgh += xg[j] * s.h[j];
  const double schur = gg - xgh;
  // A NaN Schur complement is not taken as collinear.
  const bool collinear = schur < kCollinear;
  const double t = collinear ? 0.0 : 1.0 / schur;
  const auto df = static_cast<std::uint32_t>(model.n - q0 - (collinear ? 0 : 1));

  double* c = s.inv.data();
  for (std::size_t i = 0; i < q0; ++i) {
    for (std::size_t j = 0; j < q0; ++j) c[i * q1 + j] = ixx[i * q0 + j] + t * s.h[i] * s.h[j];
    const double border = -t * s.h[i];
    c[i * q1 + q0] = border;
    c[q0 * q1 + i] = border;
  }
  c[q0 * q1 + q0] = t;

  for (std::size_t j = 0; j < q0; ++j) s.rhs[j] = model.xty[j];
  s.rhs[q0] = gy;
  double beta_b = 0.0;
  for (std::size_t i = 0; i < q1; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < q1; ++j) acc += c[i * q1 + j] * s.rhs[j];
    s.beta[i] = acc;
  }
  for (std::size_t i = 0; i < q1; ++i) beta_b += s.beta[i] * s.rhs[i];
  const double sigma2 = (model.yty - beta_b) / static_cast<double>(df);

  for (std::size_t j = 0; j < q1; ++j) {
    const double beta = s.beta[j];
    const double se = std::sqrt(sigma2 * c[j * q1 + j]);
    const double p = student_t_two_sided_p(df, beta / se);
    if (layout == GlmLayout::Marker) {
      row[j + 2] = p;
      if (j == q0) {
        row[0] = beta;
        row[1] = se;
      }
    } else {
      row[3 * j] = beta;
      row[3 * j + 1] = se;
      row[3 * j + 2] = p;
    }
  }
  if (collinear) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (layout == GlmLayout::Marker) {
      row[0] = row[1] = row[q0 + 2] = nan;
    } else {
      row[3 * q0] = row[3 * q0 + 1] = row[3 * q0 + 2] = nan;
    }
  }
}

namespace {

// The plain sample loop, for models too wide for the kernels.
template <class Dosage>
void fit_marker_plain(Dosage dosage, const GlmModel& model, GlmScratch& s, double* row, GlmLayout layout) {
  const std::size_t q0 = model.q0;
  for (std::size_t j = 0; j < q0; ++j) s.xg[j] = 0.0;
  double gg = 0.0, gy = 0.0;
  for (std::size_t i = 0; i < model.n; ++i) {
    const double g = dosage(i);
    const double* xi = model.x.row(i);
    for (std::size_t j = 0; j < q0; ++j) s.xg[j] += xi[j] * g;
    gg += g * g;
    gy += g * model.y[i];
  }
  finish_glm_marker(s.xg.data(), gg, gy, model, s, row, layout);
}

struct SinkContext {
  const GlmModel* model;
  GlmScratch* scratch;
  double* out;
  std::size_t width;
  GlmLayout layout;
};

void sink_marker(void* ctx, std::size_t marker, const double* lanes) {
  auto& c = *static_cast<SinkContext*>(ctx);
  c.scratch->xg.assign(lanes + 2, lanes + 2 + c.model->q0);
  finish_glm_marker(c.scratch->xg.data(), lanes[1], lanes[0], *c.model, *c.scratch, c.out + marker * c.width,
                    c.layout);
}

}  // namespace

void fit_glm_marker(const double* g, const GlmModel& model, GlmScratch& scratch, double* row, GlmLayout layout) {
  fit_marker_plain([g](std::size_t i) { return g[i]; }, model, scratch, row, layout);
}

namespace {

// The block loop shared by the scans: the vector kernel over a task's run of markers, or the
// plain loop for models too wide for it.
template <class KernelRange, class PlainRow>
void glm_scan(const GlmModel& model, std::size_t m, std::size_t step, ThreadPool* pool, double* out,
              GlmLayout layout, KernelRange kernel_range, PlainRow plain_row) {
  const std::size_t width = glm_row_width(model.q0, layout);
  run_marker_ranges(
      m, step, pool, [&] { return GlmScratch(model.q0); },
      [&](std::size_t b, std::size_t e, GlmScratch& scratch) {
        if (model.lanes <= kMaxKernelLanes) {
          SinkContext ctx{&model, &scratch, out, width, layout};
          kernel_range(b, e, ctx);
        } else {
          for (std::size_t r = b; r < e; ++r) plain_row(r, scratch, out + r * width);
        }
      });
}

}  // namespace

void glm_scan_dense(const GlmModel& model, MatrixView<float> g, std::size_t step, ThreadPool* pool, double* out,
                    GlmLayout layout) {
  const auto& kernels = glm_kernel::best_kernels();
  glm_scan(
      model, g.rows, step, pool, out, layout,
      [&](std::size_t b, std::size_t e, SinkContext& ctx) {
        kernels.dense(model.lanes_by_sample.data(), model.n, model.lanes, glm_kernel::DenseSource{g.data, g.cols}, b,
                      e, sink_marker, &ctx);
      },
      [&](std::size_t r, GlmScratch& scratch, double* row) {
        const float* gr = g.row(r);
        fit_marker_plain([gr](std::size_t i) { return static_cast<double>(gr[i]); }, model, scratch, row, layout);
      });
}

void glm_scan_packed(const GlmModel& model, const PackedMarkers& packed, const std::uint64_t* samples,
                     std::size_t step, ThreadPool* pool, double* out) {
  const auto& kernels = glm_kernel::best_kernels();
  const glm_kernel::PackedSource src{packed.data, packed.bytes_per_row, packed.flip, packed.maf, samples};
  glm_scan(
      model, packed.rows, step, pool, out, GlmLayout::Marker,
      [&](std::size_t b, std::size_t e, SinkContext& ctx) {
        kernels.packed(model.lanes_by_sample.data(), model.n, model.lanes, src, b, e, sink_marker, &ctx);
      },
      [&](std::size_t r, GlmScratch& scratch, double* row) {
        const std::uint8_t* bytes = packed.data + r * packed.bytes_per_row;
        double table[4];
        packed_dosage_table<double>(packed.flip[r], packed_fill_f64(packed.maf[r]), table);
        fit_marker_plain([&](std::size_t i) { return table[packed_code(bytes, samples ? samples[i] : i)]; }, model,
                         scratch, row, GlmLayout::Marker);
      });
}

}  // namespace veskar::stats
