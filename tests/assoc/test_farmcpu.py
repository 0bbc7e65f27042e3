"""FarmCPU steps: lead selection by position bins, REM's delta-grid score against a profile
likelihood with a dense V, SUPER's pruning against a numpy restatement, dense against packed
genotypes, layouts, the lock, and the argument checks of all four entries."""
import math

import numpy as np
import pytest

import veskar
from assoc_reference import assert_refused
from farmcpu_reference import prune, rem_score, select_leads
from helpers.blas_threads import openblas_threads
from helpers.lock import assert_lock_released
from helpers.messages import SHAPE_PREFIX
from helpers.plink import pack_codes, packed_dosages
from helpers.processes import address_sanitizer_loaded, run_python


@pytest.fixture(autouse=True, scope="module")
def one_blas_thread():
    # The products here are small: BLAS threads only add their spinning on a busy machine.
    with openblas_threads(1):
        yield


class Cohort:
    """Random 2-bit genotypes (missing calls included, some rows flipped), their dosages, two
    covariates and a phenotype with two causal markers."""

    def __init__(self, rng, m=240, n=150):
        self.codes = rng.choice(4, size=(m, n), p=[0.4, 0.05, 0.35, 0.2]).astype(np.uint8)
        self.flip = rng.random(m) < 0.3
        self.maf = rng.uniform(0.0, 0.5, m).astype(np.float32)
        self.maf[[3, 7]] = [np.nan, -0.1]  # missing calls of these rows fill as 0
        self.packed = pack_codes(self.codes)
        self.g64 = packed_dosages(self.codes, self.flip, self.maf)
        self.g = self.g64.astype(np.float32)  # exact: 2 * maf is a float32 doubled
        self.x = np.column_stack([np.ones(n), rng.normal(size=n)])
        self.y = self.x @ [1.0, 0.5] + 0.6 * self.g64[10] + 0.4 * self.g64[200] + rng.normal(size=n)
        self.p = rng.uniform(size=m)
        self.p[[10, 200]] = [1e-9, 1e-6]
        self.pos = np.arange(m, dtype=np.int64) * 1000 + 17
        self.n = n


@pytest.fixture
def cohort(rng):
    return Cohort(rng)


def rem_both(c, sz, n_lead, **kw):
    """(score, leads) of the dense and the packed entry on the same genotypes."""
    dense = veskar.farmcpu_rem_dense(sz, n_lead, c.p, c.pos, c.g, c.y, c.x, **kw)
    packed = veskar.farmcpu_rem_packed(sz, n_lead, c.p, c.pos, c.packed, c.n, c.flip, c.maf, c.y, c.x, **kw)
    assert dense == packed
    return dense


# ---- REM -----------------------------------------------------------------------------------------

REM_CASES = [
    ("20 leads", 8000, 20, {}),
    ("one lead per bin", 1, 10**6, dict(delta_step=0.5)),
    ("no lead", 5000, 0, {}),
    ("one wide bin", 10**9, 3, {}),
    ("short grid", 20000, 5, dict(delta_exp_start=-1.0, delta_exp_end=2.0, delta_step=0.25)),
    ("no component above svd_eps", 20000, 5, dict(svd_eps=1e30)),
    ("single point", 20000, 5, dict(delta_exp_start=0.3, delta_exp_end=0.3)),
]


@pytest.mark.parametrize("name, sz, n_lead, kw", REM_CASES, ids=[c[0] for c in REM_CASES])
def test_rem_matches_dense_profile_likelihood(cohort, name, sz, n_lead, kw):
    c = cohort
    score, leads = rem_both(c, sz, n_lead, **kw)
    want = select_leads(sz, n_lead, c.p, c.pos)
    assert leads == want and all(type(v) is int for v in leads)
    grid = dict(start=kw.get("delta_exp_start", -5.0), end=kw.get("delta_exp_end", 5.0),
                step=kw.get("delta_step", 0.1), svd_eps=kw.get("svd_eps", 1e-8))
    assert score == pytest.approx(rem_score(c.y, c.x, c.g64[want].T, **grid), rel=1e-9)


def test_degenerate_leads_follow_the_grid_rules(cohort):
    c = cohort
    # A constant lead collapses the grid to the single exponent 100.
    g = c.g64.copy()
    g[10] = 1.0
    score, leads = veskar.farmcpu_rem_dense(20000, 4, c.p, c.pos, g.astype(np.float32), c.y, c.x)
    assert 10 in leads
    assert score == pytest.approx(rem_score(c.y, c.x, g[leads].T, start=100.0, end=100.0), rel=1e-9)
    # Two identical leads: the rank-deficient pool loses its zero singular value.
    g = c.g64.copy()
    g[200] = g[10]
    score, leads = veskar.farmcpu_rem_dense(20000, 2, c.p, c.pos, g.astype(np.float32), c.y, c.x)
    assert leads == [10, 200]
    assert np.linalg.svd(g[leads].T, compute_uv=False)[1] < 1e-8
    assert score == pytest.approx(rem_score(c.y, c.x, g[leads].T), rel=1e-9)
    # A NaN genotype among the leads cannot be decomposed: a clear error, not a score.
    g = c.g.copy()
    g[10, 3] = np.nan
    with pytest.raises(RuntimeError, match="^SVD failed to produce U in ll score$"):
        veskar.farmcpu_rem_dense(20000, 2, c.p, c.pos, g, c.y, c.x)
    # A NaN outside the leads changes nothing.
    g[11, 3] = np.nan
    g[10, 3] = c.g[10, 3]
    assert veskar.farmcpu_rem_dense(20000, 2, c.p, c.pos, g, c.y, c.x) == rem_both(c, 20000, 2)


def test_phenotype_almost_explained_by_the_covariates(cohort):
    # The residual is a millionth of y's spread: its sum of squares must not be lost to
    # cancellation against |y|^2.
    c = cohort
    y = c.x @ [50.0, 3.0] + 1e-3 * c.g64[10] + 1e-3 * np.random.default_rng(5).normal(size=c.n)
    for n_lead in (0, 6):
        score, leads = veskar.farmcpu_rem_dense(8000, n_lead, c.p, c.pos, c.g, y, c.x)
        assert score == pytest.approx(rem_score(y, c.x, c.g64[leads].T), rel=1e-9)


def test_collinear_covariates_give_the_score_of_the_reduced_model(cohort):
    # X'V^-1X is singular at every grid point: the solve falls back to ridged Cholesky or LU,
    # and the fitted values, so the likelihood, are those of the independent columns.
    c = cohort
    base = rem_both(c, 8000, 6)
    for extra in (c.x[:, 1], 2.0 * c.x[:, 1], c.x[:, 0]):
        x = np.column_stack([c.x, extra])
        score, leads = veskar.farmcpu_rem_dense(8000, 6, c.p, c.pos, c.g, c.y, x)
        assert leads == base[1]
        assert score == pytest.approx(base[0], rel=1e-12)


def test_grid_walk_ends(cohort):
    c = cohort
    base = dict(sz=20000, n_lead=3, pvalue=c.p, pos=c.pos, g=c.g, y=c.y, x=c.x)
    # Beyond an exponent of about 709.8 delta overflows: an infinite end walks as far as that.
    far = veskar.farmcpu_rem_dense(**base, delta_exp_end=720.0, delta_step=0.5)
    assert veskar.farmcpu_rem_dense(**base, delta_exp_end=math.inf, delta_step=0.5) == far
    # An infinite start, and a start whose exponent overflows, give no usable point.
    for start in (-math.inf, 1e17):
        with pytest.raises(RuntimeError, match="^failed to evaluate valid LL in farmcpu ll scorer$"):
            veskar.farmcpu_rem_dense(**base, delta_exp_start=start, delta_exp_end=2e17)
    # A step too small to advance the exponent, or a grid of too many points, is refused.
    for start, step in ((-1e17, 1.0), (-5.0, 1e-9)):
        with pytest.raises(RuntimeError, match="^delta grid too long: more than 10000000 points$"):
            veskar.farmcpu_rem_dense(**base, delta_exp_start=start, delta_step=step)


def test_rem_without_leads_does_not_depend_on_delta(cohort):
    c = cohort
    a = rem_both(c, 1000, 0)
    b = rem_both(c, 1000, 0, delta_exp_start=3.0, delta_exp_end=3.0)
    assert a[1] == b[1] == []
    assert a[0] == pytest.approx(b[0], rel=1e-12)


# ---- lead selection ---------------------------------------------------------------------------

SELECT_CASES = [
    # (id, sz, n_lead, pvalue, pos, leads)
    ("more leads than bins", 10, 9, [0.5, 0.2, 0.9, 0.1], [1, 5, 15, 25], [1, 2, 3]),
    ("tie in a bin: lower index", 10, 5, [0.3, 0.3, 0.8], [1, 2, 11], [0, 2]),
    ("tie for the last place: lower bin", 10, 2, [0.1, 0.4, 0.4], [31, 12, 1], [0, 2]),
    ("negative positions", 10, 9, [0.5, 0.4, 0.3, 0.2], [-10, -1, -11, 0], [1, 2, 3]),
    ("-0.0 ranks before +0.0", 10, 1, [0.0, -0.0], [1, 11], [1]),
    ("NaN ranks after every number", 10, 9, [np.nan, 0.9, np.nan], [1, 11, 12], [0, 1]),
    ("NaN bin lead only after numbers", 10, 1, [np.nan, 0.9], [1, 11], [1]),
    ("ascending marker order", 1, 3, [0.3, 0.2, 0.1, 0.05], [0, 1, 2, 3], [1, 2, 3]),
    ("n_lead 0", 10, 0, [0.1, 0.2], [1, 2], []),
    ("no markers", 10, 3, [], [], []),
    ("extreme positions", 2**62, 9, [0.1, 0.2, 0.3, 0.4], [-2**63, 2**63 - 1, -1, 0], [0, 1, 2, 3]),
]


@pytest.mark.parametrize("name, sz, n_lead, p, pos, leads", SELECT_CASES, ids=[c[0] for c in SELECT_CASES])
def test_lead_selection(rng, name, sz, n_lead, p, pos, leads):
    p, pos = np.array(p, np.float64), np.array(pos, np.int64)
    assert select_leads(sz, n_lead, p, pos) == leads  # the restatement reads the rule the same way
    g = rng.integers(0, 3, size=(len(p), 12)).astype(np.float32)
    x = np.ones((12, 1))
    y = rng.normal(size=12)
    assert veskar.farmcpu_rem_dense(sz, n_lead, p, pos, g, y, x)[1] == leads


def test_lead_selection_on_random_ties_and_nans(rng):
    m = 3000
    p = rng.choice([0.5, 0.01, 1e-5, 0.2, np.nan, -np.nan, 0.0, -0.0, np.inf], size=m)
    fresh = rng.random(m) < 0.5
    p[fresh] = rng.uniform(size=fresh.sum())
    pos = rng.integers(-10**6, 10**6, size=m)
    g = np.zeros((m, 3), np.float32)
    for sz, n_lead in ((1000, 50), (7, 3000), (10**5, 4), (1, 10**9)):
        got = veskar.farmcpu_rem_dense(sz, n_lead, p, pos, g, np.array([1.0, 2.0, 4.0]), np.ones((3, 1)))[1]
        assert got == select_leads(sz, n_lead, p, pos)


# ---- SUPER -------------------------------------------------------------------------------------

def three_linked(rng, n=60):
    base = rng.normal(size=n)
    return np.stack([base + 0.05 * rng.normal(size=n) for _ in range(3)]).astype(np.float32)


ABC = [
    ("A best", [0.01, 0.02, 0.03], [True, False, True]),
    ("C best", [0.03, 0.02, 0.01], [False, False, True]),
    ("B best", [0.02, 0.01, 0.03], [False, True, False]),
    ("equal p: earlier dropped", [0.02, 0.02, 0.02], [False, False, True]),
    ("NaN p drops the later", [np.nan, 0.5, 0.5], [True, False, True]),
]


@pytest.mark.parametrize("name, p, mask", ABC, ids=[c[0] for c in ABC])
def test_pruning_worked_examples(rng, name, p, mask):
    g = three_linked(rng)
    rows = np.arange(3, dtype=np.int64)
    assert veskar.farmcpu_super_dense(rows, np.array(p), g).tolist() == mask
    assert prune(g.T.astype(np.float64), np.array(p), 0.7) == mask


def test_pruning_edges(rng):
    g = three_linked(rng)
    rows = np.arange(3, dtype=np.int64)
    p = np.array([0.01, 0.02, 0.03])
    const = g.copy()
    const[1] = 1.0  # constant: never linked
    assert veskar.farmcpu_super_dense(rows, p, const).tolist() == [True, True, False]
    assert veskar.farmcpu_super_dense(rows, p, g[:, :1]).tolist() == [True] * 3  # one sample
    assert veskar.farmcpu_super_dense(rows, p, g[:, :0]).tolist() == [True] * 3  # no sample
    assert veskar.farmcpu_super_dense(rows, p, g, thr=np.nan).tolist() == [True] * 3
    unrelated = rng.normal(size=(3, 400)).astype(np.float32)
    assert veskar.farmcpu_super_dense(rows, p, unrelated, thr=0.0).tolist() == [True, False, True]
    assert veskar.farmcpu_super_dense(rows, p, unrelated, thr=-1.0).tolist() == [True, False, True]
    # A row listed twice: one copy goes (the less significant, or the earlier on a tie).
    twice = np.array([2, 0, 2], np.int64)
    assert veskar.farmcpu_super_dense(twice, np.array([0.5, 0.9, 0.5]), unrelated).tolist() == [False, True, True]
    empty = veskar.farmcpu_super_dense(np.zeros(0, np.int64), np.zeros(0), g)
    assert empty.dtype == np.bool_ and empty.shape == (0,)


@pytest.mark.parametrize("seed", range(4))
def test_pruning_matches_numpy_on_random_candidates(seed):
    rng = np.random.default_rng(seed)
    c = Cohort(rng, m=400, n=90)
    # Linked blocks: neighbouring markers share most of their calls.
    for start in range(0, 400, 8):
        for r in range(start + 1, start + 8):
            keep = rng.random(c.n) < 0.85
            c.codes[r, keep] = c.codes[start, keep]
    c.packed = pack_codes(c.codes)
    c.g64 = packed_dosages(c.codes, c.flip, c.maf)
    k = 150
    rows = rng.choice(400, size=k, replace=True).astype(np.int64)
    p = rng.choice([0.1, 0.01, 0.5, np.nan], size=k)  # ties and NaN
    fresh = rng.random(k) < 0.5
    p[fresh] = rng.uniform(size=fresh.sum())
    samples = rng.choice(c.n, size=c.n + 5, replace=True).astype(np.int64)
    for thr in (0.3, 0.7):
        want = prune(c.g64[rows].T, p, thr)
        dense = veskar.farmcpu_super_dense(rows, p, c.g64.astype(np.float32), thr=thr)
        assert dense.tolist() == want
        assert 0 < sum(want) < k
        packed = veskar.farmcpu_super_packed(rows, p, c.packed, c.n, c.flip, c.maf, thr=thr)
        assert packed.tolist() == want
        sub = veskar.farmcpu_super_packed(rows, p, c.packed, c.n, c.flip, c.maf, sample_indices=samples, thr=thr)
        assert sub.tolist() == prune(c.g64[rows][:, samples].T, p, thr)


def test_pruning_does_not_depend_on_blas_threads(rng):
    c = Cohort(rng, m=600, n=300)
    rows = np.arange(600, dtype=np.int64)
    base = veskar.farmcpu_super_dense(rows, c.p, c.g, thr=0.1)
    score = veskar.farmcpu_rem_dense(20000, 20, c.p, c.pos, c.g, c.y, c.x)
    with openblas_threads(4):
        np.testing.assert_array_equal(veskar.farmcpu_super_dense(rows, c.p, c.g, thr=0.1), base)
        assert veskar.farmcpu_rem_dense(20000, 20, c.p, c.pos, c.g, c.y, c.x) == score


# ---- sources and layouts ------------------------------------------------------------------------

def test_packed_decoding_and_sample_lists(cohort):
    c = cohort
    # A missing call decodes to 2 * row_maf whether or not its row is flipped.
    assert (c.codes == 1).any() and c.flip.any()
    samples = np.array([4, 4, 0, 149, 3] + list(range(5, 100)), np.int64)
    y, x = c.y[: len(samples)], c.x[: len(samples)]
    got = veskar.farmcpu_rem_packed(8000, 12, c.p, c.pos, c.packed, c.n, c.flip, c.maf, y, x, sample_indices=samples)
    leads = select_leads(8000, 12, c.p, c.pos)
    assert got[1] == leads
    assert got[0] == pytest.approx(rem_score(y, x, c.g64[leads][:, samples].T), rel=1e-9)
    # Stray bits past n_samples in a row's last byte are never read.
    packed = c.packed.copy()
    assert c.n % 4
    packed[:, -1] |= (0xFF << (2 * (c.n % 4))) & 0xFF
    got = veskar.farmcpu_rem_packed(8000, 12, c.p, c.pos, packed, c.n, c.flip, c.maf, c.y, c.x)
    assert got == rem_both(c, 8000, 12)


def test_layouts_read_logical_values(cohort):
    c = cohort
    base = rem_both(c, 8000, 10)
    big = np.zeros((c.g.shape[0], 2 * c.n), np.float32)
    big[:, ::2] = c.g
    for g in (np.asfortranarray(c.g), big[:, ::2]):
        assert veskar.farmcpu_rem_dense(8000, 10, c.p, c.pos, g, c.y, np.asfortranarray(c.x)) == base
    pk = np.asfortranarray(c.packed)
    assert veskar.farmcpu_rem_packed(8000, 10, c.p, c.pos, pk, c.n, c.flip, c.maf, c.y, c.x) == base
    rows = np.arange(0, 240, 3, dtype=np.int64)
    mask = veskar.farmcpu_super_dense(rows, c.p[rows], c.g, thr=0.2)
    for g in (np.asfortranarray(c.g), big[:, ::2]):
        np.testing.assert_array_equal(veskar.farmcpu_super_dense(rows, c.p[rows], g, thr=0.2), mask)
    np.testing.assert_array_equal(veskar.farmcpu_super_packed(rows, c.p[rows], pk, c.n, c.flip, c.maf, thr=0.2), mask)


@pytest.mark.parametrize("entry", ["rem", "super"])
def test_lock_is_released(rng, entry):
    c = Cohort(rng, m=3000, n=400)
    if entry == "rem":
        call = lambda: veskar.farmcpu_rem_dense(1, 400, c.p, c.pos, c.g, c.y, c.x, delta_step=0.001)  # noqa: E731
    else:
        rows = np.arange(3000, dtype=np.int64)
        call = lambda: veskar.farmcpu_super_dense(rows, c.p, c.g, thr=2.0)  # noqa: E731
    assert_lock_released(call)


# ---- argument checks, one table per entry -----------------------------------------------------

M, NS = 4, 6  # markers and samples of the check tables


def rem_dense_args():
    return dict(sz=10, n_lead=2, pvalue=np.linspace(0.1, 0.4, M), pos=np.arange(M, dtype=np.int64),
                g=np.arange(M * NS, dtype=np.float32).reshape(M, NS) % 3, y=np.linspace(0, 1, NS), x=np.ones((NS, 1)))


STRIDED_F = np.zeros(2 * M)[::2]
STRIDED_I = np.zeros(2 * M, np.int64)[::2]

REM_DENSE_BAD = [
    ("sz 0 first", dict(sz=0, pvalue=STRIDED_F), RuntimeError, "sz must be > 0"),
    ("sz negative", dict(sz=-5), RuntimeError, "sz must be > 0"),
    ("pvalue strided", dict(pvalue=STRIDED_F, pos=np.zeros(1, np.int64)), None, None),
    ("pos strided", dict(pos=STRIDED_I, y=np.zeros(3)), None, None),
    ("lengths", dict(pos=np.zeros(M + 1, np.int64), g=np.zeros((2, NS), np.float32)), RuntimeError,
     "pvalue and pos length mismatch in farmcpu_rem_dense"),
    ("g rows", dict(g=np.zeros((M + 2, NS), np.float32), y=np.zeros(2 * NS)[::2]), RuntimeError,
     f"g row count mismatch: g m={M + 2}, pvalue len={M}"),
    ("y strided", dict(y=np.zeros(2 * NS)[::2], x=np.ones((1, 1))), None, None),
    ("y length", dict(y=np.zeros(NS + 1), x=np.ones((1, 1))), RuntimeError,
     f"y length mismatch: got {NS + 1}, expected n={NS}"),
    ("x rows", dict(x=np.ones((NS - 1, 1))), RuntimeError, "X.n_rows must equal len(y)"),
    ("x without columns", dict(x=np.ones((NS, 0))), RuntimeError, "invalid shape in ll score: empty y/X"),
    ("no samples", dict(g=np.zeros((M, 0), np.float32), y=np.zeros(0), x=np.ones((0, 1))), RuntimeError,
     "invalid shape in ll score: empty y/X"),
    ("delta_step 0", dict(delta_step=0.0), RuntimeError, "delta_step must be positive and finite"),
    ("delta_step negative", dict(delta_step=-0.1), RuntimeError, "delta_step must be positive and finite"),
    ("delta_step inf", dict(delta_step=math.inf), RuntimeError, "delta_step must be positive and finite"),
    ("delta_step NaN", dict(delta_step=math.nan), RuntimeError, "delta_step must be positive and finite"),
    ("start above end", dict(delta_exp_start=5.1), RuntimeError, "failed to evaluate valid LL in farmcpu ll scorer"),
    ("NaN bound", dict(delta_exp_end=math.nan), RuntimeError, "failed to evaluate valid LL in farmcpu ll scorer"),
    # Refused before the fit, naming the value (once the scorer's failure, still a RuntimeError).
    ("NaN in y", dict(y=np.array([0.0, 1, 2, np.nan, 1, 0])), RuntimeError,
     "y must be finite: y[3] is nan (drop or impute missing values before the call)"),
    ("g float64", dict(g=np.zeros((M, NS))), TypeError, None),
    ("pos int32", dict(pos=np.zeros(M, np.int32)), TypeError, None),
    ("n_lead negative", dict(n_lead=-1), OverflowError, None),
    ("sz beyond int64", dict(sz=2**63), OverflowError, None),
]


def test_rem_start_above_end_still_scores_a_collapsed_grid():
    kwargs = rem_dense_args()
    kwargs.update(sz=1)
    kwargs["g"][:] = 1.0  # constant leads: the grid is the exponent 100 alone
    score, leads = veskar.farmcpu_rem_dense(**kwargs, delta_exp_start=5.1)
    assert leads == [0, 1]
    pool = kwargs["g"][leads].T.astype(np.float64)
    assert score == pytest.approx(rem_score(kwargs["y"], kwargs["x"], pool, start=100.0, end=100.0), rel=1e-9)


def rem_packed_args():
    codes = np.arange(M * NS).reshape(M, NS) % 4
    return dict(sz=10, n_lead=2, pvalue=np.linspace(0.1, 0.4, M), pos=np.arange(M, dtype=np.int64),
                packed=pack_codes(codes), n_samples=NS, row_flip=np.zeros(M, bool), row_maf=np.full(M, 0.2, np.float32),
                y=np.linspace(0, 1, NS), x=np.ones((NS, 1)))


REM_PACKED_BAD = [
    ("sz 0 first", dict(sz=0, pvalue=STRIDED_F), RuntimeError, "sz must be > 0"),
    ("pvalue strided", dict(pvalue=STRIDED_F, packed=np.zeros((M, 9), np.uint8)), None, None),
    ("pos strided", dict(pos=STRIDED_I), None, None),
    ("lengths", dict(pos=np.zeros(M + 1, np.int64), packed=np.zeros((M, 9), np.uint8)), RuntimeError,
     "pvalue and pos length mismatch in farmcpu_rem_packed"),
    ("width", dict(packed=np.zeros((M + 1, 3), np.uint8)), RuntimeError,
     "packed second dimension mismatch: got 3, expected 2"),
    # (n_samples + 3) / 4 must not wrap around to 0 for the largest counts
    ("huge n_samples", dict(packed=np.zeros((M, 0), np.uint8), n_samples=2**64 - 1), RuntimeError,
     f"packed second dimension mismatch: got 0, expected {2**62}"),
    ("packed rows", dict(packed=np.zeros((M + 1, 2), np.uint8), row_flip=np.zeros(1, bool)), RuntimeError,
     f"packed row count mismatch: packed m={M + 1}, pvalue len={M}"),
    ("row_flip strided", dict(row_flip=np.zeros(2 * M, bool)[::2], row_maf=np.zeros(1, np.float32)), None,
     None),
    ("row_maf strided", dict(row_maf=np.zeros(2 * M, np.float32)[::2], row_flip=np.zeros(1, bool)), None,
     None),
    ("row_flip length", dict(row_flip=np.zeros(M - 1, bool), y=np.zeros(2 * NS)[::2]), RuntimeError,
     "row_flip/row_maf length mismatch with packed rows"),
    ("row_maf length", dict(row_maf=np.zeros(M + 1, np.float32)), RuntimeError,
     "row_flip/row_maf length mismatch with packed rows"),
    ("y strided", dict(y=np.zeros(2 * NS)[::2], x=np.ones((1, 1))), None, None),
    ("x rows", dict(x=np.ones((NS + 1, 1)), sample_indices=np.array([-1], np.int64)), RuntimeError,
     "X.n_rows must equal len(y)"),
    ("sample_indices strided", dict(sample_indices=np.zeros(2 * NS, np.int64)[::2]), None, None),
    ("sample_indices negative", dict(sample_indices=np.array([0, -2], np.int64), y=np.zeros(3), x=np.ones((3, 1))),
     RuntimeError, "sample_indices[1] must be >= 0, got -2"),
    ("sample_indices bound", dict(sample_indices=np.array([NS], np.int64)), RuntimeError,
     f"sample_indices[0] out of range: {NS} >= {NS}"),
    ("sample list length", dict(sample_indices=np.array([0, 1], np.int64)), RuntimeError,
     f"sample_indices length mismatch: got 2, expected len(y)={NS}"),
    ("all samples, y length", dict(y=np.zeros(NS - 1), x=np.ones((NS - 1, 1))), RuntimeError,
     f"sample_indices length mismatch: got {NS}, expected len(y)={NS - 1}"),
    ("delta_step 0", dict(delta_step=0.0), RuntimeError, "delta_step must be positive and finite"),
    ("row_flip uint8", dict(row_flip=np.zeros(M, np.uint8)), TypeError, None),
    ("n_samples negative", dict(n_samples=-1), OverflowError, None),
]


def super_dense_args():
    return dict(row_indices=np.array([0, 2, 3], np.int64), pvalue=np.array([0.1, 0.2, 0.3]),
                g=np.arange(M * NS, dtype=np.float32).reshape(M, NS) % 3)


SUPER_DENSE_BAD = [
    ("row_indices strided", dict(row_indices=STRIDED_I, pvalue=np.zeros(1)), None, None),
    ("pvalue strided", dict(pvalue=STRIDED_F), None, None),
    ("lengths", dict(pvalue=np.zeros(2), row_indices=np.array([0, 9, 1], np.int64)), RuntimeError,
     "row_indices and pvalue length mismatch in farmcpu_super_dense"),
    ("row_indices negative", dict(row_indices=np.array([0, -1, 9], np.int64)), RuntimeError,
     "row_indices[1] must be >= 0, got -1"),
    ("row_indices bound", dict(row_indices=np.array([0, 1, M], np.int64)), RuntimeError,
     f"row_indices[2] out of range: {M} >= {M}"),
    ("g 1-D", dict(g=np.zeros(M, np.float32)), TypeError, None),
    ("thr text", dict(thr="0.7"), TypeError, None),
]


def super_packed_args():
    return dict(row_indices=np.array([0, 2, 3], np.int64), pvalue=np.array([0.1, 0.2, 0.3]),
                packed=np.zeros((M, 2), np.uint8), n_samples=NS, row_flip=np.zeros(M, bool),
                row_maf=np.zeros(M, np.float32))


SUPER_PACKED_BAD = [
    ("row_indices strided", dict(row_indices=STRIDED_I, pvalue=np.zeros(1)), None, None),
    ("pvalue strided", dict(pvalue=STRIDED_F), None, None),
    ("lengths", dict(pvalue=np.zeros(2), packed=np.zeros((M, 7), np.uint8)), RuntimeError,
     "row_indices and pvalue length mismatch in farmcpu_super_packed"),
    ("width", dict(packed=np.zeros((M, 1), np.uint8), row_flip=np.zeros(1, bool)), RuntimeError,
     "packed second dimension mismatch: got 1, expected 2"),
    ("row_flip strided", dict(row_flip=np.zeros(2 * M, bool)[::2]), None, None),
    ("row_maf strided", dict(row_maf=np.zeros(2 * M, np.float32)[::2]), None, None),
    ("row_maf length", dict(row_maf=np.zeros(M - 1, np.float32), row_indices=np.array([0, 1, 9], np.int64)),
     RuntimeError, "row_flip/row_maf length mismatch with packed rows"),
    ("row_indices bound", dict(row_indices=np.array([0, M, 1], np.int64), sample_indices=np.array([-1], np.int64)),
     RuntimeError, f"row_indices[1] out of range: {M} >= {M}"),
    ("sample_indices strided", dict(sample_indices=np.zeros(4, np.int64)[::2]), None, None),
    ("sample_indices bound", dict(sample_indices=np.array([0, NS + 3], np.int64)), RuntimeError,
     f"sample_indices[1] out of range: {NS + 3} >= {NS}"),
    ("n_samples negative", dict(n_samples=-1), OverflowError, None),
]


CHECKS = [(entry, args) + case for entry, args, table in (
    ("farmcpu_rem_dense", rem_dense_args, REM_DENSE_BAD), ("farmcpu_rem_packed", rem_packed_args, REM_PACKED_BAD),
    ("farmcpu_super_dense", super_dense_args, SUPER_DENSE_BAD),
    ("farmcpu_super_packed", super_packed_args, SUPER_PACKED_BAD)) for case in table]


@pytest.mark.parametrize("entry, args, case, changes, kind, message", CHECKS, ids=[f"{c[0]}-{c[2]}" for c in CHECKS])
def test_checks(entry, args, case, changes, kind, message):
    kwargs = args()
    kwargs.update(changes)
    assert_refused(getattr(veskar, entry), kwargs, kind, message)


def rem_packed_selected_args():
    return dict(rem_packed_args(), sample_indices=np.arange(NS, dtype=np.int64))


# Every axis that an argument of REM shares with others, made one longer and one shorter:
# (entry, arguments, argument, axis). The argument changed is the one out of step with the
# others, and it is blamed.
BLAME = [(entry, args, arg, axis) for entry, args, cases in (
    ("farmcpu_rem_dense", rem_dense_args, [("pvalue", 0), ("pos", 0), ("g", 0), ("g", 1), ("y", 0), ("x", 0)]),
    ("farmcpu_rem_packed", rem_packed_args, [("pvalue", 0), ("pos", 0), ("packed", 0), ("row_flip", 0),
                                             ("row_maf", 0), ("y", 0), ("x", 0)]),
    ("farmcpu_rem_packed", rem_packed_selected_args, [("y", 0), ("x", 0), ("sample_indices", 0)]),
) for arg, axis in cases]


@pytest.mark.parametrize("delta", [1, -1])
@pytest.mark.parametrize("entry, args, arg, axis", BLAME,
                         ids=[f"{e[8:]}{'-selected' if a is rem_packed_selected_args else ''}-{g}{x}"
                              for e, a, g, x in BLAME])
def test_shape_refusal_blames_the_argument_out_of_step(entry, args, arg, axis, delta):
    kwargs = args()
    given = kwargs[arg]
    shape = list(given.shape)
    shape[axis] += delta
    # Same values where they are read before the shapes (indices within range).
    kwargs[arg] = np.resize(given, shape)
    with pytest.raises(veskar.InputError) as info:
        getattr(veskar, entry)(**kwargs)
    m = SHAPE_PREFIX.match(str(info.value))
    assert m and m.group(1) == arg and m.group(3) == str(given.shape)[1:-1], str(info.value)


def test_super_packed_sample_list_is_not_compared_with_anything():
    kwargs = super_packed_args()
    got = veskar.farmcpu_super_packed(**kwargs, sample_indices=np.array([1, 1, 5, 0, 2, 3, 4, 4, 0], np.int64))
    assert got.tolist() == [True] * 3  # all-zero genotypes: constant, never linked


@pytest.mark.skipif(address_sanitizer_loaded(), reason="the address sanitizer reserves more than the address limit")
@pytest.mark.parametrize("entry", ["rem", "super"])
def test_a_pool_that_does_not_fit_in_memory_raises_memory_error(entry):
    # 100,000 candidates of 20,000 samples read through zero strides: their snp_pool (16 GB)
    # cannot be had within 3 GiB of address space.
    out = run_python(f"""
        import resource
        import numpy as np
        import veskar
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        m, n = 100000, 20000
        g = np.broadcast_to(np.float32(1.0), (m, n))
        p = np.linspace(0.0, 1.0, m)
        try:
            if "{entry}" == "rem":
                veskar.farmcpu_rem_dense(1, m, p, np.arange(m), g, np.ones(n), np.ones((n, 1)))
            else:
                veskar.farmcpu_super_dense(np.arange(m), p, g)
        except MemoryError:
            print("MemoryError")
    """, OPENBLAS_NUM_THREADS=1)
    assert out.strip() == "MemoryError"
