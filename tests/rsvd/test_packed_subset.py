"""rsvd_packed_subset against a dense eigendecomposition of the same centred matrix."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import veskar
from helpers.layout import assert_same_outcome, contiguous
from helpers.lock import assert_lock_released
from helpers.messages import older_text
from helpers.plink import pack_bed_rows, random_geno, write_plink
from helpers.processes import python_env, run_isolated
from helpers.structure import max_angle, nested_cohort, structured_cohort
from rsvd_reference import packed_matrix, top_eigen

STRUCTURE = 2  # three populations: two axes of structure


def check_against_dense(g, packed, samples, k, rtol=1e-3, angle=1e-2):
    ev, vec, maf, flip = veskar.rsvd_packed_subset(packed, g.shape[1], k, sample_indices=samples)
    A, want_maf, want_flip, varsum = packed_matrix(g, samples)
    w, u = top_eigen(A, k, varsum)
    np.testing.assert_array_equal(maf, want_maf)
    np.testing.assert_array_equal(flip, want_flip)
    np.testing.assert_allclose(ev[:STRUCTURE], w[:STRUCTURE], rtol=rtol)
    assert max_angle(vec[:, :STRUCTURE], u[:, :STRUCTURE]) < angle
    return ev, vec


def check_exact(g, k, samples=None, packed=None, **options):
    """rsvd_packed_subset where the sketch spans the whole range of A' (A of lower rank than the
    sketch is wide): every eigenvalue as numpy's eigendecomposition of A'A / varsum, 0 for the
    null directions; each vector an eigenvector, the separated ones numpy's up to sign."""
    g = np.asarray(g)
    packed = pack_bed_rows(g) if packed is None else packed
    ev, vec, _, _ = veskar.rsvd_packed_subset(packed, g.shape[1], k, sample_indices=samples, **options)
    A, _, _, varsum = packed_matrix(g, samples)
    A = A.astype(np.float64)
    w, u = np.linalg.eigh(A.T @ A / varsum)
    w, u = w[::-1], u[:, ::-1]
    n_sel, kk = A.shape[1], min(k, A.shape[1], A.shape[0])  # no more components than markers
    assert ev.shape == (kk,) and vec.shape == (n_sel, kk)
    big = max(w[0], 1.0)
    np.testing.assert_allclose(ev, w[:kk], rtol=0, atol=1e-5 * big)
    np.testing.assert_allclose(vec.T.astype(np.float64) @ vec, np.eye(kk), atol=1e-5)
    residual = A.T @ (A @ vec.astype(np.float64)) / varsum - vec * ev
    np.testing.assert_array_less(np.linalg.norm(residual, axis=0), 1e-4 * big)
    for i in range(kk):
        gap = np.min(np.abs(np.delete(w, i) - w[i])) if n_sel > 1 else np.inf
        if gap > 1e-3 * big:
            assert abs(u[:, i] @ vec[:, i]) > 1 - 1e-5, i
    return ev, w


@pytest.mark.parametrize("n", range(4, 21))
@pytest.mark.parametrize("draw", range(4))
def test_cohorts_no_wider_than_the_sketch(n, draw):
    # The sketch spans every selected sample, the centred matrix one rank less: Gram-Schmidt
    # meets a column without length (in 6 of these 68 draws), which must not end the call.
    g = np.random.default_rng(draw).integers(0, 3, (200, n)).astype(np.int8)
    ev, w = check_exact(g, n, seed=8)
    assert w[-1] < 1e-9 and ev[-1] < 1e-6  # the centring's direction


def test_small_cohort_read_from_a_plink_set(tmp_path):
    g = np.random.default_rng(2).integers(0, 3, (200, 16)).astype(np.int8)
    packed, *_, n = veskar.load_bed_2bit_packed(write_plink(tmp_path / "x", g))
    assert n == 16
    check_exact(g, 2, packed=packed, seed=8)


def few_markers(rng):
    # Packed, the rows [0, 0, 0] but for row 3, [0xFF, 0x0F, 0].
    g = np.zeros((5, 12), np.int8)
    g[3, :6] = 2
    return g


def few_polymorphic(rng):
    g = np.repeat(rng.integers(0, 3, (300, 1)), 60, axis=1).astype(np.int8)
    g[[7, 100, 250]] = rng.integers(0, 3, (3, 60))
    g[rng.random(g.shape) < 0.05] = -9
    return g


def repeated_samples(rng):
    g, _ = structured_cohort(rng, 500, 8)
    return g[:, rng.integers(0, 8, 40)]


LOW_RANK = {  # name: (dosages from a generator, k, sample_indices, options)
    "one polymorphic marker in five": (few_markers, 2, None, {}),
    "one polymorphic marker, every component": (few_markers, 12, None, dict(power=8, tol=1e-30)),
    "three polymorphic markers in 300": (few_polymorphic, 5, None, {}),
    "eight distinct samples among 40": (repeated_samples, 10, None, dict(power=1)),
    "five samples selected six times each": (lambda rng: structured_cohort(rng, 800, 50)[0], 8,
                                             np.repeat(np.array([3, 10, 17, 29, 44], np.int64), 6), dict(power=0)),
    "one sample": (lambda rng: structured_cohort(rng, 100, 20)[0], 3, np.array([4], np.int64), {}),
    "twenty markers, ten samples, missing calls": (lambda rng: random_geno(rng, 20, 10, missing=0.2), 10, None, {}),
}


@pytest.mark.parametrize("name", LOW_RANK)
def test_sketch_of_lower_rank_than_its_width(name):
    make, k, samples, options = LOW_RANK[name]
    check_exact(make(np.random.default_rng(5)), k, samples, **options)


@pytest.mark.parametrize("selection", ["all", "subset", "repeats"])
def test_matches_the_dense_eigendecomposition(cohort, selection):
    g, _, packed = cohort
    n = g.shape[1]
    samples = {"all": None,
               "subset": np.random.default_rng(1).permutation(n)[:150].astype(np.int64),
               "repeats": np.r_[np.arange(0, n, 2), np.arange(0, 40)].astype(np.int64)}[selection]
    ev, vec = check_against_dense(g, packed, samples, 4)
    n_sel = n if samples is None else len(samples)
    assert ev.dtype == np.float32 and vec.dtype == np.float32
    assert ev.shape == (4,) and vec.shape == (n_sel, 4)
    assert np.all(np.diff(ev) <= 0)


def test_small_selection_is_exact_and_k_is_cut(cohort):
    # Twelve samples: the sketch spans every sample, so every eigenvalue is exact, although the
    # centred matrix has one rank less than the sketch is wide.
    g, _, packed = cohort
    samples = np.arange(5, 65, 5, dtype=np.int64)
    ev, vec, _, _ = veskar.rsvd_packed_subset(packed, g.shape[1], 30, sample_indices=samples)
    A, _, _, varsum = packed_matrix(g, samples)
    w, u = top_eigen(A, 12, varsum)
    assert ev.shape == (12,) and vec.shape == (12, 12)
    np.testing.assert_allclose(ev[:11], w[:11], rtol=1e-5)  # the last is the centring's zero
    assert ev[11] < 1e-6 * ev[0]
    assert max_angle(vec[:, :11], u[:, :11]) < 1e-4
    np.testing.assert_allclose(vec.T @ vec, np.eye(12), atol=1e-5)


def test_markers_without_calls_or_variance_in_the_selection(cohort):
    g, _, _ = cohort
    g = g.copy()
    g[0] = -9                      # no call at all
    g[1, :100] = 2                 # monomorphic in the first 100 samples only
    samples = np.arange(100, dtype=np.int64)
    _, _, maf, flip = veskar.rsvd_packed_subset(pack_bed_rows(g), g.shape[1], 2, sample_indices=samples)
    assert maf[0] == 0 and not flip[0] and maf[1] == 0 and flip[1]
    check_against_dense(g, pack_bed_rows(g), samples, 2)
    flat = np.repeat(np.array([[0], [2], [-9], [2]], np.int8), g.shape[1], axis=1)  # no marker varies
    with pytest.raises(RuntimeError, match=r"^invalid scaling denominator in packed subset RSVD$"):
        veskar.rsvd_packed_subset(pack_bed_rows(flat), g.shape[1], 2)
    # Heterozygous everywhere: expected variance, but a centred matrix of zeros, whose
    # eigenvalues are all 0.
    het = np.ones((4, g.shape[1]), np.int8)
    check_exact(het, 2)


def test_iteration_count_and_early_stop(cohort):
    g, _, packed = cohort
    n = g.shape[1]
    A, _, _, varsum = packed_matrix(g)
    w, _ = top_eigen(A, 2, varsum)
    # Without power iterations the sketch's own basis gives lower bounds of the eigenvalues.
    ev0, _, _, _ = veskar.rsvd_packed_subset(packed, n, 2, power=0)
    assert np.all(ev0 <= w * (1 + 1e-6)) and not np.allclose(ev0, w, rtol=1e-3)
    # A tolerance no change can meet stops after iteration 1, which then spans what a run of
    # two iterations spans.
    early, _, _, _ = veskar.rsvd_packed_subset(packed, n, 2, power=5, tol=1e30)
    two, _, _, _ = veskar.rsvd_packed_subset(packed, n, 2, power=2, tol=1e-30)
    np.testing.assert_allclose(early, two, rtol=1e-5)
    full, _, _, _ = veskar.rsvd_packed_subset(packed, n, 2, power=8, tol=1e-30)
    np.testing.assert_allclose(full, w, rtol=1e-5)


@pytest.mark.parametrize("k, power, tol", [(3, 10, 1e-30), (3, 20, 1e-30), (3, 40, 1e-30), (4, 5, 0.1)])
def test_a_fast_falling_spectrum_keeps_its_later_components(k, power, tol):
    # Eigenvalues 38.3, 9.7, 2.47, then the bulk from 1.50 down to the centring's 0. A shift taken
    # from the column norms of the basis, whose columns are not orthogonal and all carry the
    # leading components, grows past 2.47: the smallest eigenvalues then outgrow the third and
    # it comes out near 0.6 with a vector orthogonal to the right one (with the default power
    # and tol, the fourth comes out 0.94).
    g = nested_cohort(np.random.default_rng(2), 2000, 160)
    A, _, _, varsum = packed_matrix(g)
    w, u = top_eigen(A, 4, varsum)
    assert w[2] > 1.6 * w[3]  # the third stands clear of the bulk
    ev, vec, _, _ = veskar.rsvd_packed_subset(pack_bed_rows(g), g.shape[1], k, power=power, tol=tol)
    np.testing.assert_allclose(ev[:3], w[:3], rtol=1e-3)  # separated
    np.testing.assert_allclose(ev[3:], w[3:k], rtol=0.05)  # the top of the bulk, 1.50
    cosines = np.abs(np.sum(vec[:, :3].astype(np.float64) * u[:, :3], axis=0)) / np.linalg.norm(vec[:, :3], axis=0)
    np.testing.assert_array_less(1 - cosines, 1e-3)


def test_layout_of_the_packed_array_does_not_matter(cohort):
    g, _, packed = cohort
    c = veskar.rsvd_packed_subset(packed, g.shape[1], 3)
    f = veskar.rsvd_packed_subset(np.asfortranarray(packed), g.shape[1], 3)
    for a, b in zip(c, f):
        np.testing.assert_array_equal(a, b)


def test_same_bits_for_any_thread_count_and_tile(tmp_path, cohort):
    g, _, packed = cohort
    np.save(tmp_path / "packed.npy", packed)
    # A cohort of 16 whose sketch meets a column without length, and five repeated samples.
    np.save(tmp_path / "small.npy", pack_bed_rows(np.random.default_rng(2).integers(0, 3, (200, 16))))
    code = f"""
    packed = np.load({str(tmp_path / 'packed.npy')!r})
    sel = np.r_[np.arange(0, {g.shape[1]}, 3), [7, 7]].astype(np.int64)
    a = veskar.rsvd_packed_subset(packed, {g.shape[1]}, 4)
    b = veskar.rsvd_packed_subset(packed, {g.shape[1]}, 4, sample_indices=sel, seed=7)
    c = veskar.rsvd_packed_subset(np.load({str(tmp_path / 'small.npy')!r}), 16, 2, seed=8)
    d = veskar.rsvd_packed_subset(packed, {g.shape[1]}, 8, sample_indices=np.repeat(np.arange(5), 6), power=3)
    np.savez(OUT, *a, *b, *c, *d)
    """
    runs = [run_isolated(tmp_path, code, env_threads=t, name=f"t{t}") for t in (1, 2, 8)]
    for tile in ("0", "7", "100000"):
        runs.append(run_isolated(tmp_path, code, env_threads=3, name=f"tile{tile}",
                                 extra_env={"VESKAR_ADMX_RSVD_TILE": tile}))
    for other in runs[1:]:
        for key in runs[0]:
            np.testing.assert_array_equal(runs[0][key], other[key], err_msg=key)


def test_seed_changes_only_the_sketch(cohort):
    g, _, packed = cohort
    a = veskar.rsvd_packed_subset(packed, g.shape[1], 2, seed=1)
    b = veskar.rsvd_packed_subset(packed, g.shape[1], 2, seed=2)
    assert not np.array_equal(a[0], b[0])
    np.testing.assert_allclose(a[0], b[0], rtol=1e-4)
    np.testing.assert_array_equal(a[2], b[2])


BAD = [
    (dict(k=0), RuntimeError, "k must be > 0"),
    (dict(n_samples=0), RuntimeError, "n_samples must be > 0"),
    (dict(tol=0.0), RuntimeError, "tol must be positive and finite"),
    (dict(tol=-1.0), RuntimeError, "tol must be positive and finite"),
    (dict(tol=float("inf")), RuntimeError, "tol must be positive and finite"),
    (dict(tol=float("nan")), RuntimeError, "tol must be positive and finite"),
    (dict(tol=1e-50), RuntimeError, "tol must be positive and finite"),
    (dict(n_samples=7), RuntimeError, "packed second dimension mismatch: got 3, expected 2"),
    (dict(packed=np.zeros((0, 3), np.uint8)), RuntimeError, "packed matrix has zero SNP rows"),
    (dict(sample_indices=np.arange(8, dtype=np.int64)[::2]), None, None),
    (dict(sample_indices=np.array([0, -2], np.int64)), RuntimeError, "sample_indices[1] must be >= 0, got -2"),
    (dict(sample_indices=np.array([3, 10], np.int64)), RuntimeError, "sample_indices[1] out of range: 10 >= 10"),
    (dict(sample_indices=np.array([], np.int64)), RuntimeError, "sample_indices must not be empty"),
    (dict(sample_indices=np.array([1, 2], np.int32)), TypeError, "sample_indices"),
    (dict(packed=np.zeros((4, 3), np.int8)), TypeError, "packed"),
    (dict(k=-1), OverflowError, "k"),
]


@pytest.mark.parametrize("change, kind, message", BAD)
def test_argument_errors(change, kind, message):
    args = dict(packed=np.full((4, 3), 0b10011100, np.uint8), n_samples=10, k=2)
    args.update(change)
    if kind is None:  # a strided 1-D input is read as its contiguous copy
        assert_same_outcome(lambda: veskar.rsvd_packed_subset(**args),
                            lambda: veskar.rsvd_packed_subset(**contiguous(args)))
        return
    with pytest.raises(kind) as e:
        veskar.rsvd_packed_subset(**args)
    if kind is RuntimeError:
        assert older_text(e.value) == message
    else:
        assert message in str(e.value)


def test_tolerance_just_above_zero_passes(cohort):
    g, _, packed = cohort
    ev, _, _, _ = veskar.rsvd_packed_subset(packed[:200], g.shape[1], 1, tol=1e-40)  # subnormal in float32
    assert ev[0] > 0


def test_ctrl_c_stops_a_long_run(tmp_path):
    # A run of thousands of iterations, interrupted after half a second: it must stop at the
    # next check with the module's own message, long before it would have finished.
    code = textwrap.dedent("""
        import os, signal, threading, time, numpy as np, veskar
        rng = np.random.default_rng(0)
        packed = rng.integers(0, 256, size=(4000, 500), dtype=np.uint8)
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        t0 = time.perf_counter()
        try:
            veskar.rsvd_packed_subset(packed, 2000, 4, power=100000, tol=1e-30)
        except KeyboardInterrupt as e:
            print(repr(str(e)), round(time.perf_counter() - t0, 3))
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env=python_env())
    assert out.returncode == 0, out.stderr
    message, seconds = out.stdout.rsplit(" ", 1)
    assert message == repr("Interrupted by user (Ctrl+C).")
    assert float(seconds) < 30


def test_interpreter_lock_is_released(cohort):
    g, _, packed = cohort
    assert_lock_released(lambda: veskar.rsvd_packed_subset(packed, g.shape[1], 4, power=50, tol=1e-30))


def test_fewer_markers_than_components(cohort):
    # The sketch is no wider than the markers: the components are cut to their number.
    g, _, packed = cohort
    ev, vec, maf, _ = veskar.rsvd_packed_subset(packed[:5], g.shape[1], 10)
    A, _, _, varsum = packed_matrix(g[:5])
    w, _ = top_eigen(A, 5, varsum)
    assert ev.shape == (5,) and vec.shape == (g.shape[1], 5) and maf.shape == (5,)
    np.testing.assert_allclose(ev, w, rtol=1e-4)
