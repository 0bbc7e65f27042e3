"""Kernels on packed 2-bit genotypes: flip mask, code counts, row decoding, glmf32_packed and
glmf32_packed_table."""
import numpy as np
import pytest

import veskar
from assoc_reference import assert_refused
from helpers.plink import pack_codes, packed_dosages

# code -> dosage of the second allele; code 1 is a missing call
DOSAGE = np.array([0.0, np.nan, 1.0, 2.0])


def numpy_flip(codes):
    called = codes != 1
    s = np.where(called, DOSAGE[codes], 0.0).sum(axis=1)
    d = called.sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return (d > 0) & (s / (2.0 * d) > 0.5)


@pytest.fixture
def codes(rng):
    m, n = 30, 37  # n not a multiple of 4: a partial last byte
    c = rng.choice(4, size=(m, n), p=[0.45, 0.05, 0.35, 0.15]).astype(np.uint8)
    c[0] = 1  # every call missing
    c[1, :] = 2  # frequency exactly one half
    c[2, :4] = [3, 3, 2, 0]  # s = 5, d = 4: flipped
    c[2, 4:] = 1
    c[3] = 3  # all homozygous second allele
    c[4] = 0  # no variation once decoded
    return c


def test_flip_mask_equals_numpy(codes):
    packed = pack_codes(codes)
    # stray bits past n_samples in the last byte are never read
    packed[:, -1] |= 0b11000000
    flip = veskar.bed_packed_row_flip_mask(packed, codes.shape[1])
    assert flip.dtype == np.bool_ and flip.shape == (codes.shape[0],)
    np.testing.assert_array_equal(flip, numpy_flip(codes))
    assert list(flip[:4]) == [False, False, True, True]


@pytest.mark.parametrize("n", [37, 300])
@pytest.mark.parametrize("selection", ["all", "most in order", "few", "repeats and reversed", "most reversed"])
def test_row_counts_equal_numpy_at_any_selection(rng, n, selection):
    # A selection of most samples in order is counted as the whole row less the rest: both ways
    # must give the counts of the selected calls.
    c = rng.choice(4, size=(25, n), p=[0.45, 0.05, 0.35, 0.15]).astype(np.uint8)
    c[0] = 1
    c[1] = 3
    packed = pack_codes(c)
    packed[:, -1] |= 0b11000000 if n % 4 else 0  # stray bits past n_samples are never read
    samples = {
        "all": None,
        "most in order": np.sort(rng.choice(n, n - 5, replace=False)),
        "few": np.sort(rng.choice(n, 3, replace=False)),
        "repeats and reversed": np.array([n - 1, 0, 0, 5, n - 1]),
        "most reversed": np.arange(n)[::-1][: n - 2].copy(),
    }[selection]
    chosen = c if samples is None else c[:, samples]
    expected = np.stack([(chosen == k).sum(axis=1) for k in (0, 2, 3, 1)], axis=1)
    for threads in (1, 3):
        got = veskar.bed_packed_row_counts(packed, n, sample_indices=samples, threads=threads)
        assert got.dtype == np.int64
        np.testing.assert_array_equal(got, expected)


def test_row_counts_refuse_bad_input():
    packed = pack_codes(np.zeros((2, 6), np.uint8))
    with pytest.raises(RuntimeError, match="n_samples must be > 0"):
        veskar.bed_packed_row_counts(packed, 0)
    with pytest.raises(RuntimeError, match="packed second dimension mismatch"):
        veskar.bed_packed_row_counts(packed, 9)
    with pytest.raises(RuntimeError, match="out of range"):
        veskar.bed_packed_row_counts(packed, 6, sample_indices=np.array([0, 6]))


def test_decode_equals_numpy(codes, rng):
    m, n = codes.shape
    packed = pack_codes(codes)
    flip = numpy_flip(codes)
    maf = rng.uniform(0, 0.5, size=m).astype(np.float32)
    maf[0] = 0.1
    maf[5] = np.nan
    maf[6] = -0.2
    rows = np.array([0, 2, 5, 6, 2, m - 1], dtype=np.int64)
    out = veskar.bed_packed_decode_rows_f32(packed, n, rows, flip, maf)
    assert out.dtype == np.float32 and out.shape == (len(rows), n)
    np.testing.assert_array_equal(out, packed_dosages(codes, flip, maf, rows).astype(np.float32))
    np.testing.assert_array_equal(out[0], np.float32(0.2))  # all missing: fill whatever the flag
    np.testing.assert_array_equal(out[1, :4], [0, 0, 1, 2])
    samples = np.array([2, 2, 0, n - 1], dtype=np.int64)
    sel = veskar.bed_packed_decode_rows_f32(packed, n, rows, flip, maf, samples)
    np.testing.assert_array_equal(sel, packed_dosages(codes, flip, maf, rows, samples).astype(np.float32))
    np.testing.assert_array_equal(sel[:, 0], sel[:, 1])
    # Fortran-ordered packed bytes read the same logical rows
    np.testing.assert_array_equal(
        veskar.bed_packed_decode_rows_f32(np.asfortranarray(packed), n, rows, flip, maf), out)


def test_decode_empty_selections(codes):
    m, n = codes.shape
    packed = pack_codes(codes)
    flip = np.zeros(m, bool)
    maf = np.zeros(m, np.float32)
    assert veskar.bed_packed_decode_rows_f32(packed, n, np.zeros(0, np.int64), flip, maf).shape == (0, n)
    out = veskar.bed_packed_decode_rows_f32(packed, n, np.arange(3), flip, maf, np.zeros(0, np.int64))
    assert out.shape == (3, 0)


def _glm_inputs(codes, rng, n_used):
    x = np.column_stack([np.ones(n_used), rng.normal(size=(n_used, 2))])
    y = rng.normal(size=n_used)
    return y, x, np.linalg.inv(x.T @ x)


@pytest.mark.parametrize("selection", [None, "shuffled", "duplicates"])
def test_glm_packed_equals_glm_on_decoded_chunk(codes, rng, selection):
    m, n = codes.shape
    packed = pack_codes(codes)
    flip = veskar.bed_packed_row_flip_mask(packed, n)
    maf = rng.uniform(0, 0.5, size=m).astype(np.float32)
    maf[7] = np.nan
    samples = {None: None, "shuffled": rng.permutation(n)[:25].astype(np.int64),
               "duplicates": np.array([3, 3, 0, 5, 9, 12, 36, 36, 1, 2, 4, 8], dtype=np.int64)}[selection]
    n_used = n if samples is None else len(samples)
    y, x, ixx = _glm_inputs(codes, rng, n_used)
    chunk = veskar.bed_packed_decode_rows_f32(packed, n, np.arange(m, dtype=np.int64), flip, maf, samples)
    ref = veskar.glmf32(y, x, ixx, chunk)
    assert np.isnan(ref[4, [0, 1, x.shape[1] + 2]]).all()  # no variation: the collinear cells
    for step, threads in [(10000, 0), (1, 1), (7, 2), (0, 8)]:
        out = veskar.glmf32_packed(y, x, ixx, packed, n, flip, maf, samples, step=step, threads=threads)
        np.testing.assert_array_equal(out, ref, err_msg=f"step={step} threads={threads}")
    fortran = veskar.glmf32_packed(y, np.asfortranarray(x), ixx, np.asfortranarray(packed), n, flip, maf, samples)
    np.testing.assert_array_equal(fortran, ref)


def _selection(kind, n, rng):
    """Samples of n by kind: increasing with gaps (runs of every length, the last sample kept or
    not), shuffled, or with repeats."""
    if kind is None:
        return None
    if kind == "increasing":
        keep = rng.random(n) < 0.9
        keep[40:80] = True  # a run across 8-byte words
        keep[100:103] = False
        return np.flatnonzero(keep).astype(np.int64)
    if kind == "increasing, first and last":
        return np.array([0, *range(5, n - 1, 3), n - 1], dtype=np.int64)
    if kind == "shuffled":
        return rng.permutation(n)[: n - 7].astype(np.int64)
    return np.concatenate([np.arange(n // 2), np.arange(n // 3)[::-1], [n - 1, n - 1]]).astype(np.int64)


@pytest.fixture
def wide_codes(rng):
    """More samples than fit one 8-byte word of a row, and a marker count that is no multiple of
    the kernels' groups; a tenth of the rows with missing calls."""
    m, n = 45, 301
    c = rng.choice([0, 2, 3], size=(m, n), p=[0.5, 0.35, 0.15]).astype(np.uint8)
    rows = rng.random(m) < 0.3
    c[rows] = np.where(rng.random((rows.sum(), n)) < 0.05, 1, c[rows])
    c[4] = 0  # no variation
    c[5] = 1  # every call missing
    return c


@pytest.mark.parametrize("selection", [None, "increasing", "increasing, first and last", "shuffled", "repeats"])
def test_glm_packed_table_equals_the_markers_columns(wide_codes, rng, selection):
    m, n = wide_codes.shape
    packed = pack_codes(wide_codes)
    flip = veskar.bed_packed_row_flip_mask(packed, n)
    maf = rng.uniform(0, 0.5, size=m).astype(np.float32)
    samples = _selection(selection, n, rng)
    n_used = n if samples is None else len(samples)
    x = np.column_stack([np.ones(n_used), rng.normal(size=(n_used, 10))])
    y = rng.normal(size=n_used)
    ixx = np.linalg.inv(x.T @ x)
    chunk = veskar.bed_packed_decode_rows_f32(packed, n, np.arange(m, dtype=np.int64), flip, maf, samples)
    ref = veskar.glmf32(y, x, ixx, chunk)
    with np.errstate(invalid="ignore", divide="ignore"):
        expected = np.column_stack([ref[:, 0], ref[:, 1], ref[:, 0] / ref[:, 1], ref[:, -1]]) + 0.0
    expected[np.isnan(ref[:, -1])] = np.nan  # a collinear marker: no statistic either
    assert np.isnan(expected[4]).all() and np.isfinite(expected[0]).all()
    for threads in (0, 1, 3):
        table = veskar.glmf32_packed_table(y, x, ixx, packed, n, flip, maf, samples, threads=threads)
        np.testing.assert_array_equal(table, expected, err_msg=f"threads={threads}")
        assert not np.signbit(table[table == 0]).any()
    # The covariates' layout gives the same marker columns, from the same gathered rows.
    full = veskar.glmf32_packed(y, x, ixx, packed, n, flip, maf, samples, step=7, threads=2)
    np.testing.assert_array_equal(full, ref)


def test_glm_packed_table_wide_model_equals_dense(wide_codes, rng):
    m, n = wide_codes.shape
    packed = pack_codes(wide_codes)
    flip = veskar.bed_packed_row_flip_mask(packed, n)
    maf = np.full(m, 0.3, np.float32)
    samples = _selection("increasing", n, rng)
    x = np.column_stack([np.ones(len(samples)), rng.normal(size=(len(samples), 33))])
    y = rng.normal(size=len(samples))
    ixx = np.linalg.inv(x.T @ x)
    chunk = veskar.bed_packed_decode_rows_f32(packed, n, np.arange(m, dtype=np.int64), flip, maf, samples)
    ref = veskar.glmf32(y, x, ixx, chunk)
    table = veskar.glmf32_packed_table(y, x, ixx, packed, n, flip, maf, samples)
    np.testing.assert_array_equal(table[:, [0, 1, 3]], ref[:, [0, 1, -1]])


def test_glm_packed_wide_model_equals_dense(codes, rng):
    m, n = codes.shape
    packed = pack_codes(codes)
    flip = veskar.bed_packed_row_flip_mask(packed, n)
    maf = np.full(m, 0.3, np.float32)
    x = np.column_stack([np.ones(n), rng.normal(size=(n, 33))])
    y = rng.normal(size=n)
    ixx = np.linalg.inv(x.T @ x)
    chunk = veskar.bed_packed_decode_rows_f32(packed, n, np.arange(m, dtype=np.int64), flip, maf)
    np.testing.assert_array_equal(veskar.glmf32_packed(y, x, ixx, packed, n, flip, maf),
                                  veskar.glmf32(y, x, ixx, chunk))


# ---- checks, in order, one table per entry point ------------------------------------------

N = 5


def _packed(m=3, width=2):
    return np.zeros((m, width), np.uint8)


FLIP_BAD = [
    ("n_samples 0", dict(n_samples=0), RuntimeError, "n_samples must be > 0"),
    ("one column", dict(packed=_packed(width=1)), RuntimeError,
     "packed second dimension mismatch: got 1, expected 2 for n_samples=5"),
    ("three columns", dict(packed=_packed(width=3)), RuntimeError,
     "packed second dimension mismatch: got 3, expected 2 for n_samples=5"),
    # (n_samples + 3) / 4 must not wrap around to 0 for the largest counts
    ("huge n_samples", dict(packed=_packed(width=0), n_samples=2**64 - 2), RuntimeError,
     f"packed second dimension mismatch: got 0, expected {2**62} for n_samples={2**64 - 2}"),
    ("packed int8", dict(packed=np.zeros((3, 2), np.int8)), TypeError, None),
    ("negative n_samples", dict(n_samples=-1), OverflowError, None),
]


@pytest.mark.parametrize("case, changes, kind, message", FLIP_BAD, ids=[b[0] for b in FLIP_BAD])
def test_flip_mask_checks(case, changes, kind, message):
    kwargs = dict(packed=_packed(), n_samples=N)
    kwargs.update(changes)
    assert_refused(veskar.bed_packed_row_flip_mask, kwargs, kind, message)


def _decode_args():
    return dict(packed=_packed(), n_samples=N, row_indices=np.array([0, 2], np.int64),
                row_flip=np.zeros(3, bool), row_maf=np.zeros(3, np.float32))


DECODE_BAD = [
    ("n_samples 0", dict(n_samples=0, packed=_packed(width=7)), RuntimeError, "n_samples must be > 0"),
    ("width", dict(packed=_packed(width=3), row_flip=np.zeros(6, bool)[::2]), RuntimeError,
     "packed second dimension mismatch: got 3, expected 2 for n_samples=5"),
    ("huge n_samples", dict(packed=_packed(width=0), n_samples=2**64 - 1), RuntimeError,
     f"packed second dimension mismatch: got 0, expected {2**62} for n_samples={2**64 - 1}"),
    ("row_flip strided", dict(row_flip=np.zeros(6, bool)[::2], row_maf=np.zeros(6, np.float32)[::2]), None,
     None),
    ("row_maf strided", dict(row_maf=np.zeros(6, np.float32)[::2], row_flip=np.zeros(4, bool)), None,
     None),
    ("row_flip length", dict(row_flip=np.zeros(4, bool), row_maf=np.zeros(2, np.float32)), RuntimeError,
     "row_flip length mismatch: got 4, expected 3"),
    ("row_maf length", dict(row_maf=np.zeros(2, np.float32), row_indices=np.array([9], np.int64)), RuntimeError,
     "row_maf length mismatch: got 2, expected 3"),
    ("row_indices strided", dict(row_indices=np.zeros(4, np.int64)[::2]), None,
     None),
    ("row_indices bound", dict(row_indices=np.array([0, 3], np.int64), sample_indices=np.array([-1], np.int64)),
     RuntimeError, "row_indices[1] out of range: 3 >= 3"),
    ("row_indices negative", dict(row_indices=np.array([-4], np.int64)), RuntimeError,
     "row_indices[0] must be >= 0, got -4"),
    ("sample_indices strided", dict(sample_indices=np.zeros(4, np.int64)[::2]), None,
     None),
    ("sample_indices negative", dict(sample_indices=np.array([-1], np.int64)), RuntimeError,
     "sample_indices[0] must be >= 0, got -1"),
    ("sample_indices bound", dict(sample_indices=np.array([4, 5], np.int64)), RuntimeError,
     "sample_indices[1] out of range: 5 >= 5"),
    ("row_maf float64", dict(row_maf=np.zeros(3)), TypeError, None),
]


@pytest.mark.parametrize("case, changes, kind, message", DECODE_BAD, ids=[b[0] for b in DECODE_BAD])
def test_decode_checks(case, changes, kind, message):
    kwargs = _decode_args()
    kwargs.update(changes)
    assert_refused(veskar.bed_packed_decode_rows_f32, kwargs, kind, message)


def _glm_args(n=N, q0=2):
    return dict(y=np.linspace(0, 1, n), x=np.ones((n, q0)), ixx=np.eye(q0), packed=_packed(),
                n_samples=N, row_flip=np.zeros(3, bool), row_maf=np.zeros(3, np.float32))


GLM_BAD = [
    ("n_samples 0", dict(n_samples=0, y=np.zeros(6)[::2]), RuntimeError, "n_samples must be > 0"),
    ("y strided", dict(y=np.zeros(10)[::2], packed=_packed(width=3)), None, None),
    ("width", dict(packed=_packed(width=3), row_flip=np.zeros(6, bool)[::2]), RuntimeError,
     "packed second dimension mismatch: got 3, expected 2 for n_samples=5"),
    ("huge n_samples", dict(packed=_packed(width=0), n_samples=2**64 - 3), RuntimeError,
     f"packed second dimension mismatch: got 0, expected {2**62} for n_samples={2**64 - 3}"),
    ("row_flip strided", dict(row_flip=np.zeros(6, bool)[::2], row_maf=np.zeros(1, np.float32)), None,
     None),
    ("row_maf strided", dict(row_maf=np.zeros(6, np.float32)[::2], row_flip=np.zeros(1, bool)), None,
     None),
    ("row_flip length", dict(row_flip=np.zeros(1, bool), row_maf=np.zeros(1, np.float32)), RuntimeError,
     "row_flip length mismatch: got 1, expected 3"),
    ("row_maf length", dict(row_maf=np.zeros(4, np.float32), sample_indices=np.array([9], np.int64)), RuntimeError,
     "row_maf length mismatch: got 4, expected 3"),
    ("sample_indices strided", dict(sample_indices=np.zeros(10, np.int64)[::2]), None,
     None),
    ("sample_indices bound", dict(sample_indices=np.array([0, 1, 2, 3, 5], np.int64), y=np.zeros(2)), RuntimeError,
     "sample_indices[4] out of range: 5 >= 5"),
    ("selection length", dict(sample_indices=np.array([0, 1, 2], np.int64), x=np.ones((2, 2))), RuntimeError,
     "sample_indices length mismatch: got 3, expected len(y)=5"),
    # Without sample_indices y is blamed, with the shape the packed rows call for.
    ("n_samples vs len(y)", dict(y=np.zeros(4), x=np.ones((3, 2))), ValueError,
     "y has shape (4,), expected (5,): sample_indices length mismatch: got 5, expected len(y)=4"),
    ("x rows", dict(x=np.ones((4, 2)), ixx=np.eye(3)), ValueError,
     "x has shape (4, 2), expected (5, 2) (as y (5,)): X.n_rows must equal len(y)"),
    ("ixx shape", dict(ixx=np.eye(3)), ValueError, "ixx has shape (3, 3), expected (2, 2): ixx must be (q0,q0)"),
    ("n too small", dict(x=np.ones((5, 4)), ixx=np.eye(4)), RuntimeError,
     "n too small: require n > q0+1, got n=5, q0=4"),
    ("negative threads", dict(threads=-1), OverflowError, None),
]


@pytest.mark.parametrize("scan", [veskar.glmf32_packed, veskar.glmf32_packed_table], ids=lambda f: f.__name__)
@pytest.mark.parametrize("case, changes, kind, message", GLM_BAD, ids=[b[0] for b in GLM_BAD])
def test_glm_packed_checks(scan, case, changes, kind, message):
    kwargs = _glm_args()
    kwargs.update(changes)
    assert_refused(scan, kwargs, kind, message)
