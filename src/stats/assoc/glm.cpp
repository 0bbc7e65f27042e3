#include "stats/assoc/glm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/bed_codes.hpp"
#include "common/packed_decode.hpp"
#include "math/student_t.hpp"
#include "stats/assoc/glm_kernel.hpp"

namespace veskar::assoc {

namespace glm_kernel {
const Kernels& best_kernels() {
  static const Kernels k = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw"))
      return avx512_kernels();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return avx2_kernels();
#endif
    return generic_kernels();
  }();
  return k;
}
}  // namespace glm_kernel

namespace {
// Models wider than this run the plain per-marker loop.
constexpr std::size_t kMaxKernelLanes = 32;
// Markers of a selection gathered at a time (a multiple of the kernels' groups).
constexpr std::size_t kGatherMarkers = 256;
constexpr double kCollinear = 1e-8;
}  // namespace

GlmModel make_glm_model(const double* y, std::size_t n, RowMajorView<double> x, RowMajorView<double> ixx) {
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
  m.t_fit = math::StudentT(static_cast<std::uint32_t>(n - m.q0 - 1));
  m.t_collinear = math::StudentT(static_cast<std::uint32_t>(n - m.q0));
  m.lanes = glm_kernel::lane_count(m.q0);
  constexpr double kFusableBound = 0x1p1022;
  m.fusable = true;
  for (std::size_t i = 0; i < n; ++i) {
    m.fusable = m.fusable && std::fabs(y[i]) <= kFusableBound;
    const double* xi = x.row(i);
    for (std::size_t j = 0; j < m.q0; ++j) m.fusable = m.fusable && std::fabs(xi[j]) <= kFusableBound;
  }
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

namespace {

// Steps 2 to 9 of a marker fit up to the t statistics: writes the coefficients and standard
// errors into the row and the q0 + 1 statistics into stat; returns whether the marker is
// collinear with the covariates.
bool stage_glm_marker(const double* xg, double gg, double gy, const GlmModel& model, GlmScratch& s, double* row,
                      GlmLayout layout, double* stat) {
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
  const double df = (collinear ? model.t_collinear : model.t_fit).d;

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
  const double sigma2 = (model.yty - beta_b) / df;

  // A table row needs the marker's statistic alone.
  for (std::size_t j = layout == GlmLayout::Table ? q0 : 0; j < q1; ++j) {
    const double beta = s.beta[j];
    const double se = std::sqrt(sigma2 * c[j * q1 + j]);
    stat[j] = beta / se;
    if (layout == GlmLayout::Full) {
      row[3 * j] = beta;
      row[3 * j + 1] = se;
    } else if (j == q0) {
      row[0] = beta;
      row[1] = se;
    }
  }
  return collinear;
}

// A table row from its staged beta and se, the marker's statistic and p-value: NaN throughout
// for a collinear marker, and + 0.0 so that no value is a negative zero.
void complete_table_row(double stat, double p, bool collinear, double* row) {
  if (collinear) {
    row[0] = row[1] = row[2] = row[3] = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  row[0] += 0.0;
  row[1] += 0.0;
  row[2] = stat + 0.0;
  row[3] = p + 0.0;
}

// Writes the p-values of a staged row, then the NaN cells of a collinear marker.
void complete_glm_row(const double* p, bool collinear, std::size_t q0, double* row, GlmLayout layout) {
  for (std::size_t j = 0; j <= q0; ++j) row[layout == GlmLayout::Marker ? j + 2 : 3 * j + 2] = p[j];
  if (collinear) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (layout == GlmLayout::Marker) {
      row[0] = row[1] = row[q0 + 2] = nan;
    } else {
      row[3 * q0] = row[3 * q0 + 1] = row[3 * q0 + 2] = nan;
    }
  }
}

}  // namespace

void finish_glm_marker(const double* xg, double gg, double gy, const GlmModel& model, GlmScratch& s, double* row,
                       GlmLayout layout) {
  const bool collinear = stage_glm_marker(xg, gg, gy, model, s, row, layout, s.stat.data());
  if (layout == GlmLayout::Table) {
    const double stat = s.stat[model.q0];
    const double p = collinear ? 0.0 : math::student_t_two_sided_p(model.t_fit.df, stat);
    complete_table_row(stat, p, collinear, row);
    return;
  }
  math::student_t_two_sided_p_many(collinear ? model.t_collinear : model.t_fit, s.stat.data(), s.p.data(),
                                   model.q0 + 1);
  complete_glm_row(s.p.data(), collinear, model.q0, row, layout);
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

// Markers staged by the sink wait here so that the p-values of several markers share the
// continued-fraction lanes; flush() completes them.
struct SinkContext {
  static constexpr std::size_t kBatch = 8;
  SinkContext(const GlmModel* m, GlmScratch* s, double* o, std::size_t w, GlmLayout l)
      : model(m), scratch(s), out(o), width(w), layout(l), stat(kBatch * (m->q0 + 1)), p(kBatch * (m->q0 + 1)) {}
  const GlmModel* model;
  GlmScratch* scratch;
  double* out;
  std::size_t width;
  GlmLayout layout;
  std::vector<double> stat, p;
  double* rows[kBatch] = {};
  bool collinear[kBatch] = {};
  std::size_t staged = 0;

  void flush() {
    const std::size_t q1 = model->q0 + 1;
    if (layout == GlmLayout::Table) {
      // The fitted markers' statistics side by side; a collinear marker has no p-value.
      double t[kBatch], pt[kBatch];
      std::size_t fitted = 0;
      for (std::size_t k = 0; k < staged; ++k)
        if (!collinear[k]) t[fitted++] = stat[k * q1 + model->q0];
      math::student_t_two_sided_p_many(model->t_fit, t, pt, fitted);
      for (std::size_t k = 0, f = 0; k < staged; ++k)
        complete_table_row(stat[k * q1 + model->q0], collinear[k] ? 0.0 : pt[f++], collinear[k], rows[k]);
      staged = 0;
      return;
    }
    // Fitted markers share one call; a collinear one (another df) goes alone.
    std::size_t fitted = 0;
    for (std::size_t k = 0; k < staged; ++k) fitted += collinear[k] ? 0 : 1;
    if (fitted == staged) {
      math::student_t_two_sided_p_many(model->t_fit, stat.data(), p.data(), staged * q1);
    } else {
      for (std::size_t k = 0; k < staged; ++k)
        math::student_t_two_sided_p_many(collinear[k] ? model->t_collinear : model->t_fit, stat.data() + k * q1,
                                         p.data() + k * q1, q1);
    }
    for (std::size_t k = 0; k < staged; ++k)
      complete_glm_row(p.data() + k * q1, collinear[k], model->q0, rows[k], layout);
    staged = 0;
  }
};

void sink_marker(void* ctx, std::size_t marker, const double* lanes) {
  auto& c = *static_cast<SinkContext*>(ctx);
  const std::size_t q1 = c.model->q0 + 1;
  double* row = c.out + marker * c.width;
  c.rows[c.staged] = row;
  c.collinear[c.staged] = stage_glm_marker(lanes + 2, lanes[1], lanes[0], *c.model, *c.scratch, row, c.layout,
                                           c.stat.data() + c.staged * q1);
  if (++c.staged == SinkContext::kBatch) c.flush();
}

}  // namespace

void fit_glm_marker(const double* g, const GlmModel& model, GlmScratch& scratch, double* row, GlmLayout layout) {
  fit_marker_plain([g](std::size_t i) { return g[i]; }, model, scratch, row, layout);
}

namespace {

glm_kernel::SampleRows sample_rows(const GlmModel& m) {
  return glm_kernel::SampleRows{m.lanes_by_sample.data(), m.n, m.lanes, m.q0 + 2, m.fusable};
}

// The block loop shared by the scans: the vector kernel over a task's run of markers, or the
// plain loop for models too wide for it.
template <class KernelRange, class PlainRow>
void glm_scan(const GlmModel& model, std::size_t m, std::size_t step, const Pool& pool, double* out, GlmLayout layout,
              KernelRange kernel_range, PlainRow plain_row, const CallHooks& hooks) {
  const std::size_t width = glm_row_width(model.q0, layout);
  run_marker_blocks(
      m, step, pool, [&] { return GlmScratch(model.q0); },
      [&](std::size_t b, std::size_t e, GlmScratch& scratch) {
        if (model.lanes <= kMaxKernelLanes) {
          SinkContext ctx(&model, &scratch, out, width, layout);
          kernel_range(b, e, ctx);
          ctx.flush();
        } else {
          for (std::size_t r = b; r < e; ++r) plain_row(r, scratch, out + r * width);
        }
      },
      glm_kernel::kMarkerGroup, hooks);
}

}  // namespace

void glm_scan_dense(const GlmModel& model, RowMajorView<float> g, std::size_t step, const Pool& pool, double* out,
                    GlmLayout layout, const CallHooks& hooks) {
  const auto& kernels = glm_kernel::best_kernels();
  glm_scan(
      model, g.rows, step, pool, out, layout,
      [&](std::size_t b, std::size_t e, SinkContext& ctx) {
        kernels.dense(sample_rows(model), glm_kernel::DenseSource{g.data, g.cols}, b, e, sink_marker, &ctx);
      },
      [&](std::size_t r, GlmScratch& scratch, double* row) {
        const float* gr = g.row(r);
        fit_marker_plain([gr](std::size_t i) { return static_cast<double>(gr[i]); }, model, scratch, row, layout);
      },
      hooks);
}

void glm_scan_packed(const GlmModel& model, const PackedMarkers& packed, const std::uint64_t* samples, std::size_t step,
                     const Pool& pool, double* out, GlmLayout layout, const CallHooks& hooks) {
  const auto& kernels = glm_kernel::best_kernels();
  const glm_kernel::PackedSource src{packed.data, packed.bytes_per_row, packed.flip, packed.maf, samples};
  // A selection is gathered into rows of its own, so that the kernels read 32 samples a load
  // instead of one sample of each marker at a time; the sums and their order are the same.
  const std::vector<std::uint64_t> masks =
      samples ? code_masks(samples, model.n, packed.bytes_per_row) : std::vector<std::uint64_t>{};
  const std::vector<CodeRun> runs = samples && masks.empty() ? code_runs(samples, model.n) : std::vector<CodeRun>{};
  const std::size_t words = (model.n + 31) / 32;
  const std::size_t width = glm_row_width(model.q0, layout);
  glm_scan(
      model, packed.rows, step, pool, out, layout,
      [&](std::size_t b, std::size_t e, SinkContext& ctx) {
        if (!samples) {
          kernels.packed(sample_rows(model), src, b, e, sink_marker, &ctx);
          return;
        }
        const std::size_t chunk = std::min<std::size_t>(e - b, kGatherMarkers);
        std::vector<std::uint64_t> rows(chunk * words);
        const glm_kernel::PackedSource gathered{reinterpret_cast<const std::uint8_t*>(rows.data()),
                                                words * sizeof(std::uint64_t), nullptr, nullptr, nullptr};
        for (std::size_t r0 = b; r0 < e; r0 += chunk) {
          const std::size_t r1 = std::min(e, r0 + chunk);
          for (std::size_t r = r0; r < r1; ++r) {
            const std::uint8_t* row = packed.data + r * packed.bytes_per_row;
            std::uint64_t* into = rows.data() + (r - r0) * words;
            if (masks.empty()) select_bed_codes(row, packed.bytes_per_row, runs, into, words);
            else select_bed_codes_masked(row, packed.bytes_per_row, masks, into, words);
          }
          glm_kernel::PackedSource part = gathered;
          part.flip = packed.flip + r0;
          part.maf = packed.maf + r0;
          ctx.out = out + r0 * width;
          kernels.packed(sample_rows(model), part, 0, r1 - r0, sink_marker, &ctx);
        }
      },
      [&](std::size_t r, GlmScratch& scratch, double* row) {
        const std::uint8_t* bytes = packed.data + r * packed.bytes_per_row;
        double table[4];
        packed_dosage_table<double>(packed.flip[r], packed_fill_f64(packed.maf[r]), table);
        fit_marker_plain([&](std::size_t i) { return table[bed_code(bytes, samples ? samples[i] : i)]; }, model,
                         scratch, row, layout);
      },
      hooks);
}

}  // namespace veskar::assoc
