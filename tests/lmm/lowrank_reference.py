"""A small cohort under a low-rank kinship (its k leading eigenpairs) and numpy references of
the low-rank mixed model, written from the model: dense generalised least squares with
V = U1·diag(s)·U1' + δ·I, and its ML and REML log-likelihoods."""
from dataclasses import dataclass

import numpy as np

from helpers.plink import bed_codes, pack_codes

LN2PI = np.log(2.0 * np.pi)


@dataclass
class LowRankCohort:
    s: np.ndarray      # k eigenvalues, largest first
    u1: np.ndarray     # n x k eigenvectors (float64)
    x: np.ndarray      # n x p design (intercept first)
    y: np.ndarray      # n phenotypes
    g: np.ndarray      # m x n raw dosages (float32)

    @property
    def u1t32(self):
        return np.ascontiguousarray(self.u1.T).astype(np.float32)

    def parts(self, a):
        """(U1'a, a − U1·U1'a) of a vector or of the columns of a matrix."""
        p1 = self.u1.T @ a
        return p1, a - self.u1 @ p1

    def model_args(self, x=None):
        x = self.x if x is None else x
        u1tx, u2tx = self.parts(x)
        u1ty, u2ty = self.parts(self.y)
        return dict(s=self.s.copy(), u1tx=np.ascontiguousarray(u1tx), u2tx=np.ascontiguousarray(u2tx),
                    u1ty=u1ty, u2ty=u2ty)


def make_lowrank_cohort(rng, n=180, k=30, m=16, q_extra=1, causal=2):
    """Kinship from simulated genotypes of n samples; its k leading eigenpairs (k = n: all)."""
    ref = rng.binomial(2, rng.uniform(0.1, 0.5, size=(400, 1)), size=(400, n)).astype(np.float64)
    z = (ref - ref.mean(1, keepdims=True)) / (ref.std(1, keepdims=True) + 1e-9)
    kin = z.T @ z / z.shape[0]
    s, u = np.linalg.eigh(kin)
    s, u = s[::-1][:k].copy(), np.ascontiguousarray(u[:, ::-1][:, :k])
    x = np.column_stack([np.ones(n)] + [rng.normal(size=n) for _ in range(q_extra)])
    g = rng.binomial(2, rng.uniform(0.05, 0.5, size=(m, 1)), size=(m, n)).astype(np.float32)
    y = x @ np.linspace(1.0, 0.3, x.shape[1]) + z[:200].sum(0) * 0.1 + g[:causal].sum(0) * 0.8 + rng.normal(size=n)
    return LowRankCohort(s=s, u1=u, x=x, y=y, g=g)


def dense_v(u1, s, delta):
    return u1 @ np.diag(s) @ u1.T + delta * np.eye(u1.shape[0])


def gls(u1, s, delta, design, y, ridge=1e-6):
    """GLS under V (σ² profiled out): (beta, se of every coefficient with σ² = r'V⁻¹r/(n − p),
    r'V⁻¹r, log|V|, log|X'V⁻¹X|). The scans add a ridge of 1e-6 to the diagonal of X'V⁻¹X
    before they solve; so does the reference (ridge=0 leaves it out)."""
    v = dense_v(u1, s, delta)
    vi = np.linalg.inv(v)
    a = design.T @ vi @ design + ridge * np.eye(design.shape[1])
    beta = np.linalg.solve(a, design.T @ vi @ y)
    r = y - design @ beta
    rss = float(r @ vi @ r)
    n, p = design.shape
    se = np.sqrt(rss / (n - p) * np.diag(np.linalg.inv(a)))
    return beta, se, rss, np.linalg.slogdet(v)[1], np.linalg.slogdet(a)[1]



def projected_gls(u1, s, delta, design, y, ridge=1e-6):
    """(beta, se) of GLS in the low-rank model's own coordinates, in float64: each column split
    into its part along U1 (U1'd) and its complement (d − U1·U1'd), weighted 1/(s + δ) and 1/δ.
    Equals gls() when U1 is orthonormal; with a widened float32 U1 it is the model the scans fit."""
    d1, y1 = u1.T @ design, u1.T @ y
    d2, y2 = design - u1 @ d1, y - u1 @ y1
    w = 1.0 / (s + delta)
    a = d1.T @ (w[:, None] * d1) + d2.T @ d2 / delta + ridge * np.eye(design.shape[1])
    beta = np.linalg.solve(a, d1.T @ (w * y1) + d2.T @ y2 / delta)
    r1, r2 = y1 - d1 @ beta, y2 - d2 @ beta
    rss = r1 @ (w * r1) + r2 @ r2 / delta
    return beta, np.sqrt(rss / (len(y) - design.shape[1]) * np.diag(np.linalg.inv(a)))

def ml_loglike(u1, s, delta, design, y):
    n = len(y)
    _, _, rss, logdet_v, _ = gls(u1, s, delta, design, y)
    return -0.5 * n * (LN2PI + np.log(rss / n) + 1.0) - 0.5 * logdet_v


def reml_loglike(u1, s, delta, design, y):
    n, p = design.shape
    _, _, rss, logdet_v, logdet_a = gls(u1, s, delta, design, y)
    df = n - p
    return -0.5 * df * (LN2PI + np.log(rss / df) + 1.0) - 0.5 * (logdet_v + logdet_a)


def recode(values, model):
    """The genetic models' recoding, in the precision of `values`."""
    v = np.asarray(values)
    one, zero, eps = v.dtype.type(1), v.dtype.type(0), v.dtype.type(1e-6)
    if model == "add":
        return v.copy()
    if model == "dom":
        return np.where(v > 0, one, zero)
    if model == "rec":
        return np.where(np.abs(v - v.dtype.type(2)) < eps, one, zero)
    return np.where(np.abs(v - one) < eps, one, zero)


def float32_parts(g32, u1t32):
    """(U1'g, g − Σ_l g1[l]·u1t[l]) of the rows of g32, every sum in float32 and in order:
    g1 accumulates over the samples, g2 subtracts one eigenvector after the other."""
    m, n = g32.shape
    g1 = np.zeros((m, u1t32.shape[0]), np.float32)
    for j in range(n):
        g1 = g1 + g32[:, j:j + 1] * u1t32[:, j][None, :]
    g2 = g32.copy()
    for col in range(u1t32.shape[0]):
        g2 = g2 - g1[:, col:col + 1] * u1t32[col][None, :]
    return g1, g2


@dataclass
class PackedCohort:
    packed: np.ndarray  # m x bytes uint8
    codes: np.ndarray   # m x n_samples 2-bit codes
    flip: np.ndarray
    maf: np.ndarray
    n_samples: int


def make_packed(rng, n_samples, m, missing=0.03):
    freq = rng.uniform(0.05, 0.6, size=(m, 1))
    dosage = rng.binomial(2, freq, size=(m, n_samples))
    dosage[rng.random(dosage.shape) < missing] = -1
    codes = bed_codes(dosage)
    called = codes != 1
    value = np.array([0.0, 0.0, 1.0, 2.0])[codes]
    with np.errstate(invalid="ignore", divide="ignore"):
        af = (value * called).sum(1) / (2.0 * called.sum(1))
    flip = af > 0.5
    maf = np.where(flip, 1.0 - af, af).astype(np.float32)
    return PackedCohort(pack_codes(codes), codes, flip, maf, n_samples)

