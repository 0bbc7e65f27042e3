/*
 * Computes a truncated SVD of the centred genotype matrix by randomised subspace iteration,
 * working either on a packed in-memory map of the kept rows or, when no map is loaded, by repeated
 * passes over the file. rsvd_stream first finds the row and sample counts and the sum of 2p(1-p)
 * over rows, then sizes the sketch and builds a Products whose three functions hide which source
 * is used. The sketch A'·Omega gives the first sample basis Q. Each power step forms A'·(A·Q)
 * minus alpha·Q and re-orthonormalises it. A last product B = A·Q yields s and V, and also U when
 * marker vectors are wanted.
 */
#include "stats/rsvd/stream_rsvd.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "stats/rsvd/factor.hpp"
#include "stats/rsvd/packed_rows.hpp"
#include "stats/rsvd/power.hpp"
#include "stats/rsvd/products.hpp"

namespace veskar::rsvd {

namespace {

constexpr std::size_t kProductRows = 512;  // markers of A·Q between interruption checks

// The three products of the iteration, on the packed map or by passes over the file.
struct Products {
  // Omega has one Gaussian row per kept marker, drawn in marker order; the result is n_samples x
  // width, row-major.
  std::function<std::vector<float>()> sketch;                          // A'·Omega
  std::function<std::vector<float>(const std::vector<float>&)> power;  // A'·(A·Q)
  // The thin SVD of B = A·Q: s and V, and U when asked (into u, kept rows x width).
  std::function<void(const std::vector<float>&, std::vector<float>&, std::vector<float>&, std::vector<float>*)> final;
};

std::string mismatch(const char* product, std::size_t seen, std::size_t expected, std::size_t n_seen,
                     std::size_t n_expected) {
  return std::string(product) + " pass row mismatch: seen=" + std::to_string(seen) +
         ", expected=" + std::to_string(expected) + ", n_seen=" + std::to_string(n_seen) +
         ", n_expected=" + std::to_string(n_expected);
}

// A pass over the file that must see the kept rows and samples of the first pass again. A row
// of another width is refused as it comes (the products index the basis by sample); too many
// rows as soon as one is too many; too few at the end.
PassCounts checked_pass(const StreamConfig& config, std::size_t n_kept, std::size_t n_samples, const char* product,
                        const CallHooks& hooks, const std::function<void(std::size_t, std::span<const float>)>& visit) {
  // Each row is checked before visit sees it, so a visitor that indexes Q or its output by sample
  // never goes past n_samples, and row r never goes past n_kept.
  const PassCounts c = for_each_kept_row(config, [&](std::size_t r, std::span<const float> values) {
    hooks.check_interrupt();
    if (r >= n_kept) runtime_error(std::string("streamed row count exceeded expected m in ") + product);
    if (values.size() != n_samples) runtime_error(mismatch(product, r, n_kept, values.size(), n_samples));
    visit(r, values);
  });
  // The totals catch a file that now yields fewer kept rows, or another sample count, than the
  // first pass found.
  if (c.kept_rows != n_kept || c.samples != n_samples)
    runtime_error(mismatch(product, c.kept_rows, n_kept, c.samples, n_samples));
  return c;
}

// Negative, NaN and infinite values count as missing and add nothing to any product.
bool valid_value(float v) { return v >= 0.0f && std::isfinite(v); }

// b[c] = sum over samples i in order of (v_i - 2f)·Q[i, c], float32.
void row_times(std::span<const float> values, float twice_f, const float* q, std::size_t width, float* b) {
  // b is overwritten, not accumulated; a row with no valid value leaves it all zero.
  std::fill(b, b + width, 0.0f);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!valid_value(values[i])) continue;
    const float x = values[i] - twice_f;
    const float* qi = q + i * width;
    for (std::size_t c = 0; c < width; ++c) b[c] += x * qi[c];
  }
}

// out[i, :] += (v_i - 2f)·b for every sample i with a valid value.
void add_outer(std::span<const float> values, float twice_f, const float* b, std::size_t width, float* out) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!valid_value(values[i])) continue;
    const float x = values[i] - twice_f;
    float* oi = out + i * width;
    for (std::size_t c = 0; c < width; ++c) oi[c] += x * b[c];
  }
}

// Each product is one full pass over the file. Sizes and options are copied into the functions,
// but config and hooks are held by reference and must outlive the returned Products.
Products file_products(const StreamConfig& config, const StreamOptions& o, std::size_t n_kept, std::size_t n_samples,
                       std::size_t width, const CallHooks& hooks) {
  Products p;
  p.sketch = [=, &config, &hooks] {
    std::vector<float> y(n_samples * width, 0.0f), omega_row(width);
    // A fresh stream seeded with o.seed on every call draws the same Omega each time, the same
    // values gaussian_matrix fills row by row.
    GaussianRows omega(o.seed, width);
    checked_pass(config, n_kept, n_samples, "A^T*Omega", hooks, [&](std::size_t, std::span<const float> v) {
      omega.next(omega_row.data());
      add_outer(v, 2.0f * row_allele_frequency(v), omega_row.data(), width, y.data());
    });
    return y;
  };
  p.power = [=, &config, &hooks](const std::vector<float>& q) {
    std::vector<float> r(n_samples * width, 0.0f), b(width);
    checked_pass(config, n_kept, n_samples, "A*Omega", hooks, [&](std::size_t, std::span<const float> v) {
      const float twice_f = 2.0f * row_allele_frequency(v);
      // One row gives both halves of A'·(A·Q): b is this row of A·Q, and then the row's outer
      // product with b is added into r.
      row_times(v, twice_f, q.data(), width, b.data());
      add_outer(v, twice_f, b.data(), width, r.data());
    });
    return r;
  };
  p.final = [=, &config, &hooks](const std::vector<float>& q, std::vector<float>& s, std::vector<float>& v,
                                 std::vector<float>* u) {
    // Only the width x width Gram matrix of B is accumulated; B itself is kept (in all) only when
    // U is wanted.
    GramAccumulator gram(width);
    std::vector<float> b(width), all;
    if (u) all.resize(n_kept * width);
    checked_pass(config, n_kept, n_samples, "A*Omega", hooks, [&](std::size_t r, std::span<const float> values) {
      row_times(values, 2.0f * row_allele_frequency(values), q.data(), width, b.data());
      gram.add_row(b.data());
      if (u) std::copy(b.begin(), b.end(), all.begin() + static_cast<std::ptrdiff_t>(r * width));
    });
    gram.finish(s, v);
    if (u) {
      u->resize(n_kept * width);
      thin_svd_left(all, n_kept, width, s, v, u->data());
      *u = orthonormal_basis(*u, n_kept, width);
    }
  };
  return p;
}

// The map is read through geno. rows, pool and hooks are held by pointer or reference, so they
// must outlive the returned Products.
Products packed_products(ThreadPool& pool, const PackedRsvdRows& rows, const StreamOptions& o, std::size_t width,
                         std::size_t tile, const CallHooks& hooks) {
  const panel::Geno geno = rows.geno();
  const std::size_t n_kept = rows.n_kept(), n_samples = rows.n_samples;
  const PackedRsvdRows* const src = &rows;
  const auto at = [=, &pool, &hooks](const std::vector<float>& x) {
    src->check_intact();
    const Multiplier m = make_multiplier(StridedView<float>::dense(x.data(), n_kept, width));
    std::vector<float> out(n_samples * width);
    // Example: a tile of 1024 with 300 samples gives one tile of 300 columns, and each tile fills
    // its own rows of out.
    const std::size_t t = std::max<std::size_t>(std::min(tile, n_samples), 1);
    for (std::size_t c0 = 0; c0 < n_samples; c0 += t) {
      hooks.check_interrupt();
      at_product(pool, geno, m, c0, std::min(n_samples, c0 + t), RowOrder::Fold, out.data() + c0 * width);
    }
    return out;
  };
  const auto a = [=, &pool, &hooks](const std::vector<float>& q) {
    src->check_intact();
    const Multiplier m = make_multiplier(StridedView<float>::dense(q.data(), n_samples, width));
    std::vector<float> out(n_kept * width);
    for (std::size_t r0 = 0; r0 < n_kept; r0 += kProductRows) {
      hooks.check_interrupt();
      const std::size_t r1 = std::min(n_kept, r0 + kProductRows);
      a_product(pool, geno, m, r0, r1, out.data() + r0 * width);
    }
    return out;
  };
  Products p;
  // Unlike the file path, the whole n_kept x width Omega is built in memory before the product.
  p.sketch = [=] { return at(gaussian_matrix(o.seed, n_kept, width)); };
  p.power = [=](const std::vector<float>& q) { return at(a(q)); };
  p.final = [=](const std::vector<float>& q, std::vector<float>& s, std::vector<float>& v, std::vector<float>* u) {
    const std::vector<float> b = a(q);
    GramAccumulator gram(width);
    for (std::size_t r = 0; r < n_kept; ++r) gram.add_row(b.data() + r * width);
    gram.finish(s, v);
    if (u) {
      u->resize(n_kept * width);
      thin_svd_left(b, n_kept, width, s, v, u->data());
      *u = orthonormal_basis(*u, n_kept, width);
    }
  };
  return p;
}

// The thin SVD of an n x width matrix, whose U is the next basis. U = M·V / s is accurate only
// for the columns whose singular value stands clear of the rounding: when M has lower rank
// (a cohort hardly wider than the sketch, whose centring takes one rank; fewer distinct rows
// than components) the others are no unit vectors, and the basis is made orthonormal again.
ThinSvd basis_svd(const std::vector<float>& m, std::size_t n, std::size_t width) {
  ThinSvd svd = thin_svd_gram(m, n, width, false);
  svd.u = orthonormal_basis(svd.u, n, width);
  return svd;
}

}  // namespace

// Example: k = 30 with 1000 markers and 12 samples, for sample output, gives k1 = 12, width =
// min(1000, 12, 40) = 12 and 12 components. With k = 5 and 300 samples, width = min(1000, 300, 20)
// = 20 and there are 5 components.
StreamSizes stream_sizes(StreamOutput what, std::size_t k, std::size_t n_kept, std::size_t n_samples) {
  const std::size_t k1 = std::min(k, what == StreamOutput::Markers ? n_kept : n_samples);
  const std::size_t width = std::min({n_kept, n_samples, std::max<std::size_t>(k1 + 10, 20)});
  return StreamSizes{std::min(k1, width), width};
}

StreamResult rsvd_stream(ThreadPool& pool, const RsvdSettings& settings, const StreamConfig& config,
                         const StreamOptions& o, StreamOutput what, const CallHooks& hooks) {
  const std::optional<PackedRsvdRows> packed = load_packed_rsvd_rows(pool, config, settings);

  std::size_t n_kept = 0, n_samples = 0;
  double varsum = 0.0;
  if (packed) {
    n_kept = packed->n_kept();
    n_samples = packed->n_samples;
    for (const float f : packed->row_maf) {
      const double p = f;
      varsum += 2.0 * p * (1.0 - p);
    }
  } else {
    // Without a map, a first pass counts kept rows and samples and forms the same sum; every later
    // pass must match these counts.
    const PassCounts c = for_each_kept_row(config, [&](std::size_t, std::span<const float> v) {
      hooks.check_interrupt();
      const double p = row_allele_frequency(v);
      varsum += 2.0 * p * (1.0 - p);
    });
    n_kept = c.kept_rows;
    n_samples = c.samples;
  }
  if (n_kept == 0) runtime_error("no SNPs passed filtering in streaming RSVD");
  // !(varsum > 0) also rejects NaN. Only sample eigenvalues are divided by varsum, so marker
  // output skips this check.
  if (what == StreamOutput::Samples && (!(varsum > 0.0) || !std::isfinite(varsum)))
    runtime_error("invalid scaling denominator in streaming RSVD (varsum <= 0)");

  const StreamSizes sz = stream_sizes(what, o.k, n_kept, n_samples);
  const std::size_t width = sz.width;
  const Products prod = packed ? packed_products(pool, *packed, o, width, settings.tile, hooks)
                               : file_products(config, o, n_kept, n_samples, width, hooks);

  std::vector<float> q = basis_svd(prod.sketch(), n_samples, width).u;
  ShiftedPower power(width);
  for (std::size_t it = 0; it < o.power; ++it) {
    std::vector<float> r = prod.power(q);
    const float alpha = power.alpha();
    // Shift: R = (A'A - alpha·I)·Q, where alpha starts at 0.
    for (std::size_t i = 0; i < r.size(); ++i) r[i] -= alpha * q[i];
    ThinSvd svd = basis_svd(r, n_samples, width);
    // converged adds alpha back to R's singular values before comparing them. Iteration 0 never
    // converges; on convergence this iteration's basis is kept and the shift is left as it is.
    if (power.converged(it, svd.s, sz.components, o.tol)) {
      q = std::move(svd.u);
      break;
    }
    // s is largest first, so s[width - 1] is the smallest estimate.
    power.update_shift(svd.s[width - 1]);
    q = std::move(svd.u);
  }

  StreamResult res;
  res.components = sz.components;
  std::vector<float> s, v, u;
  prod.final(q, s, v, what == StreamOutput::Markers ? &u : nullptr);
  res.values.resize(sz.components);
  if (what == StreamOutput::Markers) {
    for (std::size_t i = 0; i < sz.components; ++i) res.values[i] = s[i] * s[i];
    res.rows = n_kept;
    res.vectors.resize(n_kept * sz.components);
    for (std::size_t r = 0; r < n_kept; ++r)
      std::copy_n(u.begin() + static_cast<std::ptrdiff_t>(r * width), sz.components,
                  res.vectors.begin() + static_cast<std::ptrdiff_t>(r * sz.components));
  } else {
    // varsum is rounded to float32 before the division.
    const float vs = static_cast<float>(varsum);
    for (std::size_t i = 0; i < sz.components; ++i) res.values[i] = s[i] * s[i] / vs;
    res.rows = n_samples;
    // The sample vectors are Q·V[:, :components], the right singular vectors of A given by the
    // basis.
    res.vectors = rotate_basis(q, n_samples, width, v, sz.components);
  }
  return res;
}

}  // namespace veskar::rsvd
