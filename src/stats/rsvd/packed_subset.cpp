#include "stats/rsvd/packed_subset.hpp"

#include <algorithm>
#include <cmath>

#include "common/bed_codes.hpp"
#include "common/error.hpp"
#include "stats/rsvd/factor.hpp"
#include "stats/rsvd/power.hpp"
#include "stats/rsvd/products.hpp"

namespace veskar::rsvd {

namespace {

constexpr std::size_t kStatsBlock = 1024;   // markers between interruption checks
constexpr std::size_t kProductBlock = 512;  // markers of A·Q between interruption checks

struct Subset {
  const PackedSubsetInput& in;
  panel::Geno geno;
  std::size_t n_sel;
};

// A'·X, X of n_snps x width, in tiles of samples.
std::vector<float> at_omega(ThreadPool& pool, const Subset& s, const std::vector<float>& x, std::size_t width,
                            std::size_t tile, const CallHooks& hooks) {
  const Multiplier m = make_multiplier(StridedView<float>::dense(x.data(), s.in.n_snps, width));
  std::vector<float> out(s.n_sel * width);
  const std::size_t t = std::max<std::size_t>(std::min(tile, s.n_sel), 1);
  for (std::size_t c0 = 0; c0 < s.n_sel; c0 += t) {
    hooks.check_interrupt();
    const std::size_t c1 = std::min(s.n_sel, c0 + t);
    at_product(pool, s.geno, m, c0, c1, RowOrder::Fold, out.data() + c0 * width);
  }
  return out;
}

// A·Q, Q of n_sel x width, in blocks of markers.
std::vector<float> a_omega(ThreadPool& pool, const Subset& s, const std::vector<float>& q, std::size_t width,
                           const CallHooks& hooks) {
  const Multiplier m = make_multiplier(StridedView<float>::dense(q.data(), s.n_sel, width));
  std::vector<float> out(s.in.n_snps * width);
  for (std::size_t r0 = 0; r0 < s.in.n_snps; r0 += kProductBlock) {
    hooks.check_interrupt();
    const std::size_t r1 = std::min(s.in.n_snps, r0 + kProductBlock);
    a_product(pool, s.geno, m, r0, r1, out.data() + r0 * width);
  }
  return out;
}

// Singular values of R, largest first: the estimates of the shifted iteration. (Column norms
// of R are no estimates: the LU basis's columns are not orthogonal and each carries the leading
// components, so even the smallest norm stays high and the shift grows past later eigenvalues;
// the smallest eigenvalues, 0 for the centring, then outgrow those and their components come
// out wrong.)
std::vector<float> singular_values(const std::vector<float>& r, std::size_t rows, std::size_t width) {
  GramAccumulator gram(width);
  for (std::size_t i = 0; i < rows; ++i) gram.add_row(r.data() + i * width);
  std::vector<float> s, v;
  gram.finish(s, v);
  return s;
}

}  // namespace

PackedRowStats packed_subset_row_stats(ThreadPool& pool, const PackedSubsetInput& in, const CallHooks& hooks) {
  PackedRowStats st;
  st.row_maf.assign(in.n_snps, 0.0f);
  st.row_flip.assign(in.n_snps, 0);
  std::vector<double> var(in.n_snps, 0.0);
  const bool all = in.samples.empty();
  const std::size_t n = all ? static_cast<std::size_t>(in.n_samples) : in.samples.size();
  for (std::size_t b0 = 0; b0 < in.n_snps; b0 += kStatsBlock) {
    hooks.check_interrupt();
    const std::size_t b1 = std::min(in.n_snps, b0 + kStatsBlock);
    pool.parallel_for(b0, b1, [&](std::size_t b, std::size_t e) {
      for (std::size_t j = b; j < e; ++j) {
        const std::uint8_t* row = in.packed + j * in.bytes_per_snp;
        std::uint64_t c = 0, a = 0;
        if (all) {
          const BedCodeCounts k = count_bed_codes(row, static_cast<std::size_t>(in.n_samples));
          c = n - k.missing;
          a = k.het + 2 * k.hom_alt;
        } else {
          for (const std::uint64_t s : in.samples) {
            const unsigned code = bed_code(row, s);
            if (code == 1) continue;
            ++c;
            a += code == 0 ? 0 : code - 1;
          }
        }
        if (c == 0) continue;
        const double p = static_cast<double>(a) / (2.0 * static_cast<double>(c));
        const double m = std::min(p, 1.0 - p);
        st.row_maf[j] = static_cast<float>(m);
        st.row_flip[j] = p > 0.5;
        var[j] = 2.0 * m * (1.0 - m);
      }
    });
  }
  // Markers without a call keep var 0, which adds nothing.
  for (std::size_t j = 0; j < in.n_snps; ++j) st.varsum += var[j];
  return st;
}

PackedSubsetResult rsvd_packed_subset(ThreadPool& pool, const PackedSubsetInput& in, const PackedSubsetOptions& o,
                                      const CallHooks& hooks) {
  PackedSubsetResult res;
  PackedRowStats st = packed_subset_row_stats(pool, in, hooks);
  if (!(st.varsum > 0.0) || !std::isfinite(st.varsum))
    runtime_error("invalid scaling denominator in packed subset RSVD");

  const std::size_t n_sel = in.samples.empty() ? static_cast<std::size_t>(in.n_samples) : in.samples.size();
  const std::size_t k1 = std::min(o.k, n_sel);
  const std::size_t width = std::min({n_sel, std::max<std::size_t>(in.n_snps, 1), std::max<std::size_t>(k1 + 10, 20)});

  panel::Geno geno;
  geno.kind = panel::GenoKind::Packed;
  geno.base = in.packed;
  geno.row_stride = static_cast<std::ptrdiff_t>(in.bytes_per_snp);
  geno.row_bytes = in.bytes_per_snp;
  geno.columns = in.samples.empty() ? nullptr : in.samples.data();
  geno.centre = st.row_maf.data();
  geno.flip = st.row_flip.data();
  geno.n_rows = in.n_snps;
  geno.n_cols = n_sel;
  const Subset s{in, geno, n_sel};

  // A'A may have lower rank than the sketch is wide: a cohort no wider than the sketch (the
  // centring takes one rank), few polymorphic markers, repeated samples. Its sketch and products
  // then have dependent columns; Gram-Schmidt puts a unit vector in their place, so the basis
  // still holds the whole range and the null directions come out with eigenvalue 0.
  constexpr DependentColumn kDependent = DependentColumn::Replace;
  std::vector<float> q;
  {
    const std::vector<float> omega = gaussian_matrix(o.seed, in.n_snps, width);
    q = qr_normalize_mgs(at_omega(pool, s, omega, width, o.tile, hooks), n_sel, width, kDependent);
  }
  ShiftedPower power(width);
  for (std::size_t it = 0; it < o.power; ++it) {
    hooks.check_interrupt();
    std::vector<float> r = at_omega(pool, s, a_omega(pool, s, q, width, hooks), width, o.tile, hooks);
    const float alpha = power.alpha();
    for (std::size_t i = 0; i < r.size(); ++i) r[i] -= alpha * q[i];
    LuBasis next;
    if (it + 1 < o.power) {
      next = lu_normalize_with_qr_fallback(r, n_sel, width, kDependent);
    } else {
      next.basis = qr_normalize_mgs(r, n_sel, width, kDependent);
      next.orthonormal = true;
    }
    const std::vector<float> sigma = singular_values(r, n_sel, width);
    if (power.converged(it, sigma, std::max<std::size_t>(k1, 1), o.tol)) {
      q = next.orthonormal ? std::move(next.basis) : qr_normalize_mgs(next.basis, n_sel, width, kDependent);
      break;
    }
    power.update_shift(sigma[width - 1]);
    q = std::move(next.basis);
  }

  const std::vector<float> b = a_omega(pool, s, q, width, hooks);
  GramAccumulator gram(width);
  for (std::size_t i = 0; i < in.n_snps; ++i) {
    if (i % 1024 == 0) hooks.check_interrupt();
    gram.add_row(b.data() + i * width);
  }
  std::vector<float> sv, v;
  gram.finish(sv, v);

  res.components = std::min(k1, width);
  const float varsum = static_cast<float>(st.varsum);
  res.eigvals.resize(res.components);
  for (std::size_t i = 0; i < res.components; ++i) res.eigvals[i] = sv[i] * sv[i] / varsum;
  res.eigvecs = rotate_basis(q, n_sel, width, v, res.components);
  res.row_maf = std::move(st.row_maf);
  res.row_flip = std::move(st.row_flip);
  return res;
}

}  // namespace veskar::rsvd
