#include "stats/lmm/ai_reml_multi.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "common/checked_size.hpp"
#include "common/random.hpp"
#include "common/uninit_buffer.hpp"
#include "math/linalg/blas.hpp"
#include "math/linalg/blas_api.hpp"
#include "math/linalg/dense.hpp"
#include "math/moments.hpp"

namespace veskar::lmm {

std::vector<double> trace_probe_block(std::size_t n, std::size_t count, std::uint64_t seed) {
  std::vector<double> z(checked_size(n, count));
  RandomStream stream(seed);
  for (double& v : z) v = stream.uniform() < 0.5 ? -1.0 : 1.0;
  return z;
}

namespace {

using Buffer = UninitVector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kTile = 64;
// The largest part of a step's expected gain that the probes' Monte-Carlo error may cost.
constexpr double kProbeNoise = 0.1;
// The least a probe step's model gain must fall, as a part of the last one's, to go on probing.
constexpr double kProbeStall = 0.5;

// Visits the pairs (i, j), i >= j, of an n x n triangle tile by tile, so that both the row
// and the column reads of a strided matrix stay in cache. f returns false to stop.
template <class F>
bool for_each_lower_pair(std::size_t n, F f) {
  for (std::size_t j0 = 0; j0 < n; j0 += kTile)
    for (std::size_t i0 = j0; i0 < n; i0 += kTile)
      for (std::size_t j = j0; j < std::min(n, j0 + kTile); ++j)
        for (std::size_t i = std::max(i0, j); i < std::min(n, i0 + kTile); ++i)
          if (!f(i, j)) return false;
  return true;
}

// The symmetrised kernels, each as the lower triangle of an n x n column-major buffer
// (element (i, j), i >= j, at j*n + i): the caller's memory when its kernel is row-major and
// (K + K')/2 reproduces it bit for bit, else a copy.
struct Kernels {
  std::vector<const double*> tri;
  std::vector<Buffer> owned;
};

Kernels symmetrised_kernels(std::span<const StridedView<double>> views, std::size_t n) {
  Kernels ks;
  ks.owned.reserve(views.size());
  for (const auto& k : views) {
    // In a row-major kernel, element (i, j) of the column-major lower triangle is K(j, i).
    const bool in_place = k.row_major() && for_each_lower_pair(n, [&](std::size_t i, std::size_t j) {
                            const double sym = (k.at(i, j) + k.at(j, i)) / 2.0;
                            return std::bit_cast<std::uint64_t>(sym) == std::bit_cast<std::uint64_t>(k.at(j, i));
                          });
    if (in_place) {
      ks.tri.push_back(k.data);
      continue;
    }
    Buffer& c = ks.owned.emplace_back(n * n);
    for_each_lower_pair(n, [&](std::size_t i, std::size_t j) {
      c[j * n + i] = (k.at(i, j) + k.at(j, i)) / 2.0;
      return true;
    });
    ks.tri.push_back(c.data());
  }
  return ks;
}

// Everything an iteration needs from the evaluation at theta; the factor of V itself stays
// in the fit's n x n buffer.
struct Evaluation {
  std::vector<double> vinv_x;  // V^-1 X, n x p column-major
  std::vector<double> minv;    // (X' V^-1 X)^-1, p x p, both triangles
  std::vector<double> py;      // P y
  double reml = kNaN, ml = kNaN, lik = kNaN, ypy = kNaN;
};

double dot(const double* a, const double* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

class MultiKernelFit {
 public:
  MultiKernelFit(const Kernels& k, RowMajorView<double> x, const double* y)
      : k_(k), n_(x.rows), p_(x.cols), q_(k.tri.size()), y_(y), xy_(n_ * (p_ + 1)), v_(checked_size(n_, n_)) {
    nn_ = linalg::lapack_dim(n_, "n in k_stack");
    pp_ = linalg::lapack_dim(p_, "columns of xcov");
    for (std::size_t i = 0; i < n_; ++i)
      for (std::size_t a = 0; a < p_; ++a) xy_[a * n_ + i] = x.at(i, a);
    // Q, an orthonormal basis of the columns of X, and log|X'X| = 2 sum ln |R_jj|.
    q_basis_.assign(xy_.begin(), xy_.begin() + static_cast<std::ptrdiff_t>(n_ * p_));
    std::vector<double> tau(p_);
    linalg::blas::LAPACKE_dgeqrf(LAPACK_COL_MAJOR, nn_, pp_, q_basis_.data(), nn_, tau.data());
    logdet_xtx_ = 0.0;
    for (std::size_t a = 0; a < p_; ++a) logdet_xtx_ += 2.0 * std::log(std::fabs(q_basis_[a * n_ + a]));
    linalg::blas::LAPACKE_dorgqr(LAPACK_COL_MAJOR, nn_, pp_, pp_, q_basis_.data(), nn_, tau.data());
    xtx_.resize(p_ * p_);
    linalg::blas::cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, pp_, pp_, nn_, 1.0, xc(), nn_, xc(), nn_, 0.0,
                              xtx_.data(), pp_);
    trace_.assign(q_, 0.0);
    for (std::size_t k = 0; k < q_; ++k)
      for (std::size_t i = 0; i < n_; ++i) trace_[k] += k_.tri[k][i * n_ + i];
  }

  std::size_t n() const { return n_; }
  std::size_t p() const { return p_; }
  std::size_t q() const { return q_; }
  double* v() { return v_.data(); }
  const double* kernel(std::size_t k) const { return k_.tri[k]; }

  // V at theta into the lower triangle of v().
  void fill_v(const std::vector<double>& theta) {
    const std::size_t n = n_;
    double* v = v_.data();
    for (std::size_t j = 0; j < n; ++j) {
      double* col = v + j * n;
      const double* t0 = k_.tri[0] + j * n;
      for (std::size_t i = j; i < n; ++i) col[i] = theta[0] * t0[i];
      for (std::size_t k = 1; k < q_; ++k) {
        const double* tk = k_.tri[k] + j * n;
        const double th = theta[k];
        for (std::size_t i = j; i < n; ++i) col[i] += th * tk[i];
      }
      col[j] += theta[q_];
    }
  }
  const double* xc() const { return xy_.data(); }

  // The evaluation at theta; false on any failure (V or X'V^-1X not positive definite, yPy
  // not finite and > 0). Leaves the factor of V' (below) in v().
  //
  // V' = V + c QQ', c = tr(V)/n, stands for V: the restricted likelihood sees V only through
  // L V L' for the contrasts L (LX = 0), which V' shares, so P, y'Py, the scores, the traces
  // tr(P K_k) and log|V| + log|X'V^-1X| are V's. V may be all but singular along span(X) (a
  // centred kinship's direction 1 at a residual on its floor); V' is not, and the fit reaches
  // such a boundary maximum in full precision. The ML likelihood takes log|V| = log|V'| +
  // log|X'X - c X'V'^-1X| - log|X'X| (the determinant lemma), whose p x p factor also tells
  // whether V itself is positive definite.
  bool evaluate(const std::vector<double>& theta, Evaluation& ev) {
    const std::size_t n = n_, p = p_;
    double* v = v_.data();
    double trace_v = static_cast<double>(n) * theta[q_];
    for (std::size_t k = 0; k < q_; ++k) trace_v += theta[k] * trace_[k];
    const double c = trace_v / static_cast<double>(n);
    fill_v(theta);
    if (!(std::isfinite(c) && c > 0.0)) return false;
    linalg::blas::cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, nn_, pp_, c, q_basis_.data(), nn_, 1.0, v, nn_);
    if (!linalg::spd_factor(v, n)) return false;

    // One solve for X and y together: V^-1 [X | y].
    std::copy(y_, y_ + n, xy_.begin() + static_cast<std::ptrdiff_t>(n * p));
    vxy_ = xy_;
    linalg::spd_solve(v, n, vxy_.data(), p + 1);
    ev.vinv_x.assign(vxy_.begin(), vxy_.begin() + static_cast<std::ptrdiff_t>(n * p));
    xtvx_.resize(p * p);
    linalg::blas::cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, pp_, pp_, nn_, 1.0, xc(), nn_, ev.vinv_x.data(),
                              nn_, 0.0, xtvx_.data(), pp_);
    lemma_.resize(p * p);
    for (std::size_t a = 0; a < p * p; ++a) lemma_[a] = xtx_[a] - c * xtvx_[a];
    if (!linalg::spd_factor(xtvx_.data(), p)) return false;
    const double logdet_x = linalg::spd_log_det(xtvx_.data(), p);
    ev.minv = xtvx_;
    if (!linalg::spd_inverse(ev.minv.data(), p)) return false;
    linalg::mirror_lower(ev.minv.data(), p);

    const double* vy = vxy_.data() + n * p;
    xt_.resize(p);
    linalg::blas::cblas_dgemv(CblasColMajor, CblasTrans, nn_, pp_, 1.0, xc(), nn_, vy, 1, 0.0, xt_.data(), 1);
    beta_.resize(p);
    mul_small(ev.minv, xt_, beta_);
    // r = y - X beta and V^-1 r = V^-1 y - V^-1 X beta.
    r_.assign(y_, y_ + n);
    linalg::blas::cblas_dgemv(CblasColMajor, CblasNoTrans, nn_, pp_, -1.0, xc(), nn_, beta_.data(), 1, 1.0, r_.data(),
                              1);
    vy_.assign(vy, vy + n);
    linalg::blas::cblas_dgemv(CblasColMajor, CblasNoTrans, nn_, pp_, -1.0, ev.vinv_x.data(), nn_, beta_.data(), 1, 1.0,
                              vy_.data(), 1);
    const double ypy = dot(r_.data(), vy_.data(), n);
    if (!(std::isfinite(ypy) && ypy > 0.0)) return false;

    // Py = V^-1 r - V^-1 X M^-1 X' V^-1 r.
    linalg::blas::cblas_dgemv(CblasColMajor, CblasTrans, nn_, pp_, 1.0, xc(), nn_, vy_.data(), 1, 0.0, xt_.data(), 1);
    mul_small(ev.minv, xt_, beta_);
    ev.py = vy_;
    linalg::blas::cblas_dgemv(CblasColMajor, CblasNoTrans, nn_, pp_, -1.0, ev.vinv_x.data(), nn_, beta_.data(), 1, 1.0,
                              ev.py.data(), 1);

    const double logdet_v = linalg::spd_log_det(v, n);
    const double nf = static_cast<double>(n), df = nf - static_cast<double>(p);
    ev.reml = ml_constant(n - p) - 0.5 * (df * std::log(ypy) + logdet_v + logdet_x);
    ev.lik = -0.5 * (ypy + logdet_v + logdet_x);
    // X'X - c X'V'^-1X = R'(I - c Q'V'^-1Q)R is positive definite exactly when V is.
    if (!linalg::spd_factor(lemma_.data(), p)) return false;
    const double logdet_true_v = logdet_v + linalg::spd_log_det(lemma_.data(), p) - logdet_xtx_;
    ev.ml = ml_constant(n) - 0.5 * (nf * std::log(ypy) + logdet_true_v);
    ev.ypy = ypy;
    return true;
  }

  // The ML log-likelihood of ev from a factor of V itself when V has one: the determinant
  // lemma loses digits where V is all but singular outside span(X). Leaves v() overwritten.
  double ml_of_v(const std::vector<double>& theta, const Evaluation& ev) {
    fill_v(theta);
    if (!linalg::spd_factor(v_.data(), n_)) return ev.ml;
    const double logdet_v = linalg::spd_log_det(v_.data(), n_);
    const double ml = ml_constant(n_) - 0.5 * (static_cast<double>(n_) * std::log(ev.ypy) + logdet_v);
    return std::isfinite(ml) ? ml : ev.ml;
  }

  int nn() const { return nn_; }
  int pp() const { return pp_; }

  // out = m * v for the p x p symmetric m.
  void mul_small(const std::vector<double>& m, const std::vector<double>& v, std::vector<double>& out) const {
    for (std::size_t a = 0; a < p_; ++a) {
      double s = 0.0;
      for (std::size_t b = 0; b < p_; ++b) s += m[b * p_ + a] * v[b];
      out[a] = s;
    }
  }

 private:
  const Kernels& k_;
  std::size_t n_, p_, q_;
  int nn_ = 0, pp_ = 0;
  const double* y_;
  std::vector<double> xy_;                             // [X | y], n x (p + 1) column-major
  std::vector<double> q_basis_, xtx_, trace_, lemma_;  // Q (n x p), X'X, tr K_k, X'X - c X'V'^-1X
  double logdet_xtx_ = 0.0;
  Buffer v_;  // V, its factor, or V^-1 (lower triangle)
  std::vector<double> vxy_, xtvx_, vy_, xt_, beta_, r_;
};

// sum over all (i, j) of a(i, j) * b(i, j) for two symmetric matrices given by their lower
// triangles.
double symmetric_inner(const double* a, const double* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double* ac = a + j * n;
    const double* bc = b + j * n;
    double off = 0.0;
    for (std::size_t i = j + 1; i < n; ++i) off += ac[i] * bc[i];
    s += ac[j] * bc[j] + 2.0 * off;
  }
  return s;
}

// The mean of y (one value a probe) corrected by control variates: x holds up to two more
// values a probe, each of known mean 0, and their least-squares regression on y is taken
// out of y, which keeps its corrected mean. A control that does not vary, or that the other
// explains, is left out. Returns the number of controls used.
std::size_t take_out_controls(double* y, std::vector<std::vector<double>>& x, std::size_t r) {
  const auto mean = [r](const double* v) {
    double s = 0.0;
    for (std::size_t j = 0; j < r; ++j) s += v[j];
    return s / static_cast<double>(r);
  };
  const auto cross = [&](const double* a, const double* b) {
    const double ma = mean(a), mb = mean(b);
    double s = 0.0;
    for (std::size_t j = 0; j < r; ++j) s += (a[j] - ma) * (b[j] - mb);
    return s;
  };
  std::erase_if(x, [&](const std::vector<double>& v) { return !(cross(v.data(), v.data()) > 0.0); });
  if (x.size() == 2) {
    const double s00 = cross(x[0].data(), x[0].data()), s11 = cross(x[1].data(), x[1].data());
    const double s01 = cross(x[0].data(), x[1].data());
    if (!(s00 * s11 - s01 * s01 > 1e-8 * s00 * s11)) x.erase(x.begin());
  }
  double beta[2] = {0.0, 0.0};
  if (x.size() == 1) {
    beta[0] = cross(x[0].data(), y) / cross(x[0].data(), x[0].data());
  } else if (x.size() == 2) {
    const double s00 = cross(x[0].data(), x[0].data()), s11 = cross(x[1].data(), x[1].data());
    const double s01 = cross(x[0].data(), x[1].data()), s0y = cross(x[0].data(), y), s1y = cross(x[1].data(), y);
    const double det = s00 * s11 - s01 * s01;
    beta[0] = (s11 * s0y - s01 * s1y) / det;
    beta[1] = (s00 * s1y - s01 * s0y) / det;
  }
  for (std::size_t a = 0; a < x.size(); ++a)
    for (std::size_t j = 0; j < r; ++j) y[j] -= beta[a] * x[a][j];
  return x.size();
}

// Whether a step on probe scores still pays. The scores g_p of R probes are unbiased, with a
// covariance S taken from the spread of the probes' own estimates; on the average-information
// model the step A^-1 g_p then gains (g'A^-1 g - tr(A^-1 S)) / 2 in expectation, where the exact
// step gains g'A^-1 g / 2. The step pays while the probes' cost tr(A^-1 S) is at most
// kProbeNoise of g_p'A^-1 g_p, over the components not held on the floor; never without a
// degree of freedom (dof) for S. per_probe holds each probe's estimate of every trace
// (component-major).
bool probe_step_pays(const std::vector<double>& ai, const std::vector<double>& g, const std::vector<double>& per_probe,
                     std::size_t r, std::size_t dof, const std::vector<double>& theta, double min_var) {
  const std::size_t c = g.size();
  std::vector<std::size_t> f;
  for (std::size_t k = 0; k < c; ++k)
    if (!(theta[k] <= min_var && g[k] <= 0.0)) f.push_back(k);
  const std::size_t m = f.size();
  if (dof < 1 || m == 0) return false;
  std::vector<double> mean(m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < r; ++j) mean[i] += per_probe[f[i] * r + j];
    mean[i] /= static_cast<double>(r);
  }
  // Right-hand sides [g_F | S], each solved with A_FF (the covariance of a score is a quarter
  // of its trace's: g = -(T - C - e) / 2).
  std::vector<double> rhs(m * (m + 1)), sub(m * m);
  for (std::size_t i = 0; i < m; ++i) rhs[i] = g[f[i]];
  for (std::size_t l = 0; l < m; ++l)
    for (std::size_t i = 0; i < m; ++i) {
      double cov = 0.0;
      for (std::size_t j = 0; j < r; ++j)
        cov += (per_probe[f[i] * r + j] - mean[i]) * (per_probe[f[l] * r + j] - mean[l]);
      rhs[(l + 1) * m + i] = 0.25 * cov / static_cast<double>(dof * r);
    }
  for (std::size_t col = 0; col <= m; ++col) {
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t l = 0; l < m; ++l) sub[l * m + i] = ai[f[l] * c + f[i]];
    if (!linalg::lu_solve(sub.data(), m, rhs.data() + col * m)) return false;
  }
  double gain = 0.0, cost = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    gain += g[f[i]] * rhs[i];
    cost += rhs[(i + 1) * m + i];
  }
  return cost <= kProbeNoise * gain;
}

// Monte-Carlo traces: tr(V^-1 K_k) (tr V^-1 for the residual) as the mean over R random +-1
// probes z_j of z_j'V^-1 K_k z_j. With five probes or more each component's estimates are
// corrected by control variates z'K_l z and z'V K_k z, whose means tr K_l and
// tr(V K_k) = sum_l theta_l tr(K_l K_k) + theta_res tr K_k are known: V^-1 is close to a + bV
// over V's spectrum, so w'K_k z follows them and their regression takes out most of its
// Monte-Carlo error (two degrees of freedom left).
class ProbeTraces {
 public:
  // The probes only; the workspace comes with reserve().
  ProbeTraces(std::size_t n, std::size_t r, std::uint64_t seed) : n_(n), r_(r) {
    if (r > 0) z_ = trace_probe_block(n, r, seed);
  }
  std::size_t count() const { return r_; }
  const std::vector<double>& probes() const { return z_; }
  const std::vector<double>& per_probe() const { return per_probe_; }
  // Degrees of freedom of the probes' spread after the last estimate's controls.
  std::size_t dof() const { return dof_; }

  void reserve(const MultiKernelFit& mk) {
    const std::size_t n = n_, q = mk.q(), c = q + 1;
    q_ = q;
    kz_.resize(checked_size(q, z_.size()));
    solved_.resize(r_ == 0 ? 0 : z_.size() + n * c);
    per_probe_.resize(c * r_);
    with_controls_ = r_ >= 5;
    tr_k_.assign(q, 0.0);
    tr_kk_.assign(q * q, 0.0);
    if (with_controls_)
      for (std::size_t l = 0; l < q; ++l) {
        for (std::size_t i = 0; i < n; ++i) tr_k_[l] += mk.kernel(l)[i * n + i];
        for (std::size_t k = 0; k <= l; ++k)
          tr_kk_[l * q + k] = tr_kk_[k * q + l] = symmetric_inner(mk.kernel(l), mk.kernel(k), n);
      }
  }

  // Keeps K_k z_j of kernel k, the probe columns of its product with the right-hand block.
  void keep_kernel_probes(std::size_t k, const double* products) {
    std::copy(products, products + n_ * r_, kz_.begin() + static_cast<std::ptrdiff_t>(k * n_ * r_));
  }

  // With the factor of V in v: V^-1 a_k into bmat (n x c) by the same solve as V^-1 z_j, and
  // the traces at theta into t.
  void estimate(const double* v, const std::vector<double>& amat, const std::vector<double>& theta,
                std::vector<double>& bmat, std::vector<double>& t) {
    const std::size_t n = n_, r = r_, q = q_, c = q + 1;
    std::copy(z_.begin(), z_.end(), solved_.begin());
    std::copy(amat.begin(), amat.end(), solved_.begin() + static_cast<std::ptrdiff_t>(z_.size()));
    linalg::spd_solve(v, n, solved_.data(), r + c);
    std::copy(solved_.begin() + static_cast<std::ptrdiff_t>(z_.size()), solved_.end(), bmat.begin());
    if (with_controls_) probe_cross_products();
    dof_ = r - 1;
    for (std::size_t k = 0; k < c; ++k) {
      const double* kzk = k == q ? z_.data() : kz_.data() + k * n * r;
      double* y_k = per_probe_.data() + k * r;
      for (std::size_t j = 0; j < r; ++j) y_k[j] = dot(solved_.data() + j * n, kzk + j * n, n);
      if (with_controls_) dof_ = std::min(dof_, r - 1 - take_out_controls(y_k, control_variates(k, theta), r));
      double sum = 0.0;
      for (std::size_t j = 0; j < r; ++j) sum += y_k[j];
      t[k] = (1.0 / static_cast<double>(r)) * sum;
    }
  }

 private:
  // zk[l][j] = z_j'K_l z_j and zz[l][k][j] = z_j'K_l K_k z_j.
  void probe_cross_products() {
    const std::size_t n = n_, r = r_, q = q_;
    zk_.resize(q * r);
    zz_.resize(q * q * r);
    for (std::size_t l = 0; l < q; ++l)
      for (std::size_t j = 0; j < r; ++j) {
        const double* kzl = kz_.data() + (l * r + j) * n;
        zk_[l * r + j] = dot(z_.data() + j * n, kzl, n);
        for (std::size_t k = 0; k <= l; ++k)
          zz_[(l * q + k) * r + j] = zz_[(k * q + l) * r + j] = dot(kzl, kz_.data() + (k * r + j) * n, n);
      }
  }

  // The controls of component k, each of mean 0: z'K_k z - tr K_k (a constant for the
  // residual, so left out) and z'V K_k z - tr(V K_k).
  std::vector<std::vector<double>>& control_variates(std::size_t k, const std::vector<double>& theta) {
    const std::size_t r = r_, q = q_;
    controls_.assign(k == q ? 1 : 2, std::vector<double>(r));
    for (std::size_t j = 0; j < r; ++j) {
      double vk = 0.0, vk_mean = 0.0;
      for (std::size_t l = 0; l < q; ++l) {
        vk += theta[l] * (k == q ? zk_[l * r + j] : zz_[(l * q + k) * r + j]);
        vk_mean += theta[l] * (k == q ? tr_k_[l] : tr_kk_[l * q + k]);
      }
      if (k < q) {
        vk += theta[q] * zk_[k * r + j];
        vk_mean += theta[q] * tr_k_[k];
        controls_[0][j] = zk_[k * r + j] - tr_k_[k];
      }
      controls_.back()[j] = vk - vk_mean;
    }
    return controls_;
  }

  std::size_t n_, r_, q_ = 0;
  bool with_controls_ = false;
  std::size_t dof_ = 0;
  std::vector<double> z_;          // the probes, n x r column-major
  std::vector<double> kz_;         // K_k z_j, kernel-major
  std::vector<double> solved_;     // V^-1 [z | a_1 ... a_c]
  std::vector<double> per_probe_;  // each probe's estimate of every trace, component-major
  std::vector<double> tr_k_, tr_kk_, zk_, zz_;
  std::vector<std::vector<double>> controls_;
};

// The terms of one average-information step at an evaluation: with a_k = K_k Py (a_res = Py),
// the scores g_k = -(T_k - C_k - e_k) / 2 from the traces T_k = tr(V^-1 K_k), the corrections
// C_k = tr(M^-1 (V^-1 X)' K_k (V^-1 X)) and e_k = Py'a_k, and the average-information matrix
// A_kl = a_k' P a_l / 2.
class AiTerms {
 public:
  AiTerms(const MultiKernelFit& mk, ProbeTraces& probes)
      : mk_(mk), probes_(probes), n_(mk.n()), p_(mk.p()), q_(mk.q()), c_(q_ + 1), nn_(mk.nn()), pp_(mk.pp()) {
    cc_ = linalg::lapack_dim(c_, "number of kernels");
    const std::size_t n = n_, p = p_, c = c_, r = probes.count();
    // Right-hand block of the kernel products: [V^-1 X | Py | probes].
    if (r > std::numeric_limits<std::size_t>::max() - p - 1) throw std::bad_alloc();
    const std::size_t rhs_cols = p + 1 + r;
    rc_probes_ = linalg::lapack_dim(rhs_cols, "trace_probes");
    rc_exact_ = pp_ + 1;
    rhs_.resize(checked_size(n, rhs_cols));
    krhs_.resize(rhs_.size());
    if (r > 0)
      std::copy(probes.probes().begin(), probes.probes().end(),
                rhs_.begin() + static_cast<std::ptrdiff_t>(n * (p + 1)));
    probes.reserve(mk);
    amat_.resize(n * c);
    bmat_.resize(n * c);
    g.resize(c);
    t_.resize(c);
    ck_.resize(c);
    e_.resize(c);
    ai.resize(c * c);
    gram_.resize(p * p);
    xa_.resize(p * c);
    ua_.resize(p * c);
  }

  std::vector<double> g;   // the scores
  std::vector<double> ai;  // the average-information matrix, both triangles

  // a_k, e_k and C_k at ev; while probing also K_k z_j.
  void kernel_terms(const Evaluation& ev, bool probing) {
    const std::size_t n = n_, p = p_;
    const int nn = nn_, pp = pp_, rc = probing ? rc_probes_ : rc_exact_;
    std::copy(ev.vinv_x.begin(), ev.vinv_x.end(), rhs_.begin());
    std::copy(ev.py.begin(), ev.py.end(), rhs_.begin() + static_cast<std::ptrdiff_t>(n * p));
    for (std::size_t k = 0; k < c_; ++k) {
      const bool residual = k == q_;
      const double* a_k = ev.py.data();     // K_k Py
      const double* kx = ev.vinv_x.data();  // K_k V^-1 X
      if (!residual) {
        linalg::blas::cblas_dsymm(CblasColMajor, CblasLeft, CblasLower, nn, rc, 1.0, mk_.kernel(k), nn, rhs_.data(), nn,
                                  0.0, krhs_.data(), nn);
        kx = krhs_.data();
        a_k = krhs_.data() + n * p;
        if (probing) probes_.keep_kernel_probes(k, krhs_.data() + n * (p + 1));
      }
      std::copy(a_k, a_k + n, amat_.begin() + static_cast<std::ptrdiff_t>(k * n));
      e_[k] = dot(ev.py.data(), a_k, n);
      linalg::blas::cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, pp, pp, nn, 1.0, ev.vinv_x.data(), nn, kx, nn,
                                0.0, gram_.data(), pp);
      ck_[k] = 0.0;
      for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = 0; b < p; ++b) ck_[k] += ev.minv[a * p + b] * gram_[a * p + b];
    }
  }

  // Exact traces from V^-1 (lower triangle) in vinv.
  void exact_traces(const double* vinv) {
    const std::size_t n = n_;
    for (std::size_t k = 0; k < q_; ++k) t_[k] = symmetric_inner(vinv, mk_.kernel(k), n);
    t_[q_] = 0.0;
    for (std::size_t i = 0; i < n; ++i) t_[q_] += vinv[i * n + i];
  }
  // The exact traces and V^-1 a_k, from V^-1 in vinv.
  void exact_solve(const double* vinv) {
    exact_traces(vinv);
    linalg::blas::cblas_dsymm(CblasColMajor, CblasLeft, CblasLower, nn_, cc_, 1.0, vinv, nn_, amat_.data(), nn_, 0.0,
                              bmat_.data(), nn_);
  }
  // The probe traces and V^-1 a_k, from the factor of V in v.
  void probe_solve(const double* v, const std::vector<double>& theta) { probes_.estimate(v, amat_, theta, bmat_, t_); }

  void scores() {
    for (std::size_t k = 0; k < c_; ++k) g[k] = -0.5 * (t_[k] - ck_[k] - e_[k]);
  }

  // A from V^-1 a_k: b_k = P a_k = V^-1 a_k - V^-1 X M^-1 (V^-1 X)' a_k, with a small ridge.
  void average_information(const Evaluation& ev) {
    const std::size_t n = n_, c = c_;
    const int nn = nn_, pp = pp_, cc = cc_;
    linalg::blas::cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, pp, cc, nn, 1.0, ev.vinv_x.data(), nn,
                              amat_.data(), nn, 0.0, xa_.data(), pp);
    linalg::blas::cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, pp, cc, pp, 1.0, ev.minv.data(), pp,
                              xa_.data(), pp, 0.0, ua_.data(), pp);
    linalg::blas::cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, nn, cc, pp, -1.0, ev.vinv_x.data(), nn,
                              ua_.data(), pp, 1.0, bmat_.data(), nn);
    for (std::size_t k = 0; k < c; ++k)
      for (std::size_t l = 0; l <= k; ++l) {
        const double a_kl = 0.5 * dot(amat_.data() + k * n, bmat_.data() + l * n, n);
        ai[l * c + k] = a_kl;
        ai[k * c + l] = a_kl;
      }
    for (std::size_t k = 0; k < c; ++k) ai[k * c + k] += 1e-10;
  }

 private:
  const MultiKernelFit& mk_;
  ProbeTraces& probes_;
  std::size_t n_, p_, q_, c_;
  int nn_, pp_, cc_ = 0, rc_probes_ = 0, rc_exact_ = 0;
  std::vector<double> rhs_, krhs_;   // [V^-1 X | Py | probes] and a kernel's product with it
  std::vector<double> amat_, bmat_;  // a_k and V^-1 a_k, then P a_k; n x c
  std::vector<double> t_, ck_, e_, gram_, xa_, ua_;
};

// The step halvings from theta along delta: true with theta_new and trial at the first trial
// whose likelihoods do not fall below ev's.
bool halving_search(MultiKernelFit& mk, const std::vector<double>& theta, const std::vector<double>& delta,
                    const std::vector<char>& held, double min_var, const Evaluation& ev, std::vector<double>& theta_new,
                    Evaluation& trial) {
  double step = 1.0;
  bool accepted = false;
  for (int tr = 0; tr < kAiRemlStepTrials && !accepted; ++tr, step /= 2.0) {
    for (std::size_t k = 0; k < theta.size(); ++k)
      theta_new[k] = floored_trial(theta[k], delta[k], step, held[k], min_var);
    accepted = mk.evaluate(theta_new, trial) && step_accepted(trial.reml, trial.lik, ev.reml, ev.lik);
  }
  return accepted;
}

// The fit of y as given; ai_reml_multi runs it in FitUnits.
//
// Probe traces steer the early steps only: their Monte-Carlo error moves the root of the
// scores, so the fit ends on exact traces. It switches to them for good as soon as a probe
// step no longer pays (probe_step_pays), when a probe step's model gain stops falling
// (kProbeStall), when no halving of a probe step is taken, or when a probe step's change is
// below tol; convergence is only declared on an exact step.
AiRemlMultiFit fit_in_units(std::span<const StridedView<double>> kernels, RowMajorView<double> x, const double* y,
                            const AiRemlMultiOptions& opt, const CallHooks& hooks) {
  // The fit is sequential: OpenBLAS's threads would change its bits with their count.
  const linalg::BlasSingleThread one_blas_thread;
  const double min_var = positive_or(opt.min_var, 1e-12);
  const double tol = positive_or(opt.tol, 1e-6);
  const std::size_t n = x.rows, c = kernels.size() + 1;

  const Kernels ks = symmetrised_kernels(kernels, n);
  const bool exact_only = opt.trace_probes == 0 || n <= kExactTraceMaxSamples;
  ProbeTraces probes(n, exact_only ? 0 : static_cast<std::size_t>(opt.trace_probes), opt.trace_seed);

  const double var = math::centred_sum_of_squares(y, n) / (static_cast<double>(n) - 1.0);
  const double var0 = std::isfinite(var) && var > 0.0 ? var : 1.0;
  AiRemlMultiFit fit{std::vector<double>(c, std::max(var0 / static_cast<double>(c), min_var)), kNaN, kNaN, 0, false};
  if (opt.max_iter == 0) return fit;

  MultiKernelFit mk(ks, x, y);
  AiTerms terms(mk, probes);
  std::vector<double> delta(c), theta_new(c);
  std::vector<char> held;
  bool probing = !exact_only;
  double probe_gain = std::numeric_limits<double>::infinity();

  Evaluation ev, trial;
  bool have_eval = false;
  std::vector<double>& theta = fit.theta;
  while (fit.iterations < opt.max_iter) {
    if (fit.iterations > 0) hooks.check_interrupt();
    ++fit.iterations;
    if (!have_eval && !(have_eval = mk.evaluate(theta, ev))) break;
    if (!std::isfinite(ev.reml) || !std::isfinite(ev.ml)) break;
    fit.reml = ev.reml;
    fit.ml = ev.ml;

    double* v = mk.v();
    if (!probing && !linalg::spd_inverse(v, n)) break;
    terms.kernel_terms(ev, probing);
    if (!probing) terms.exact_solve(v);
    else terms.probe_solve(v, theta);
    terms.scores();
    terms.average_information(ev);

    // The step: on probe traces while it pays and its model gain g'd still falls by
    // kProbeStall (else their error keeps it moving), otherwise on exact traces.
    bool hand_over = probing && !probe_step_pays(terms.ai, terms.g, probes.per_probe(), probes.count(), probes.dof(),
                                                 theta, min_var);
    bool stepped = false;
    if (probing && !hand_over) {
      if (!floored_ai_step(terms.ai, terms.g, theta, min_var, delta, held)) break;
      const double gain = dot(terms.g.data(), delta.data(), c);
      hand_over = !(gain < kProbeStall * probe_gain);
      stepped = !hand_over;
      probe_gain = gain;
    }
    if (hand_over) {
      if (!linalg::spd_inverse(v, n)) break;
      terms.exact_traces(v);
      terms.scores();
      probing = false;
    }
    if (!stepped && !floored_ai_step(terms.ai, terms.g, theta, min_var, delta, held)) break;

    const bool accepted = halving_search(mk, theta, delta, held, min_var, ev, theta_new, trial);
    if (!accepted && probing) {  // the factor of V is gone: evaluate theta again, for exact traces
      probing = have_eval = false;
      continue;
    }
    if (!accepted) break;
    double change = 0.0;
    for (std::size_t k = 0; k < c; ++k)
      change = std::max(change, std::fabs(theta_new[k] - theta[k]) / std::max(theta[k], min_var));
    theta = theta_new;
    std::swap(ev, trial);
    fit.reml = ev.reml;
    fit.ml = ev.ml;
    if (change < tol) {
      if (!probing) {
        fit.converged = true;
        break;
      }
      probing = false;
    }
  }
  if (have_eval && std::isfinite(fit.ml) && fit.ml == ev.ml) fit.ml = mk.ml_of_v(theta, ev);
  return fit;
}

}  // namespace

AiRemlMultiFit ai_reml_multi(std::span<const StridedView<double>> kernels, RowMajorView<double> x, const double* y,
                             const AiRemlMultiOptions& opt, const CallHooks& hooks) {
  const std::size_t n = x.rows;
  const double var = math::centred_sum_of_squares(y, n) / (static_cast<double>(n) - 1.0);
  const FitUnits units(var);
  std::vector<double> y_fit(n);
  for (std::size_t i = 0; i < n; ++i) y_fit[i] = units.value_to_fit(y[i]);
  AiRemlMultiOptions in_units = opt;
  in_units.min_var = fit_floor(positive_or(opt.min_var, 1e-12), units.variance_to_fit(var));
  AiRemlMultiFit fit = fit_in_units(kernels, x, y_fit.data(), in_units, hooks);
  for (double& t : fit.theta) t = units.variance_from_fit(t);
  fit.ml = units.loglik_from_fit(fit.ml, static_cast<double>(n));
  fit.reml = units.loglik_from_fit(fit.reml, static_cast<double>(n) - static_cast<double>(x.cols));
  return fit;
}

}  // namespace veskar::lmm
