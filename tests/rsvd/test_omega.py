"""The ADMIXTURE Omega products and power step against numpy restatements of their sums."""
import numpy as np
import pytest

import veskar
from helpers.messages import older_text
from helpers.processes import run_isolated

M, N, K = 2600, 45, 6


def genotypes(rng, m=M, n=N):
    g = rng.integers(0, 3, size=(m, n), dtype=np.uint8)
    g[rng.random((m, n)) < 0.1] = 3
    g[rng.random((m, n)) < 0.01] = 4    # any value but 3 is a dosage
    g[rng.random((m, n)) < 0.005] = 255
    return g


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(31)
    g = genotypes(rng)
    f = rng.uniform(0.05, 0.95, M).astype(np.float32)
    return g, f, rng.normal(size=(N, K)).astype(np.float32), rng.normal(size=(M, K)).astype(np.float32)


def centred(g, f):
    """A in float32 and the mask of the calls that count."""
    called = g != 3
    x = (g.astype(np.float32) - np.float32(2) * f[:, None]).astype(np.float32)
    return np.where(called, x, np.float32(0)), called


def add_masked(acc, prod, keep):
    """acc + prod where keep, acc elsewhere (a missing call adds nothing, not even 0·inf)."""
    return np.where(keep, acc + prod, acc).astype(np.float32)


def a_reference(g, f, omega):
    """Row j: the float32 sum over samples in order of A[j, i]·omega[i, :]."""
    A, called = centred(g, f)
    out = np.zeros((g.shape[0], omega.shape[1]), np.float32)
    for i in range(g.shape[1]):
        out = add_masked(out, A[:, i:i + 1] * omega[i][None, :], called[:, i:i + 1])
    return out


def at_sums(A, called, omega, rows):
    out = np.zeros((A.shape[1], omega.shape[1]), np.float32)
    for j in rows:
        out = add_masked(out, A[j][:, None] * omega[j][None, :], called[j][:, None])
    return out


def at_reference(g, f, omega, fold):
    """Row i: the float32 sum over markers in order of A[j, i]·omega[j, :]; with fold, sums over
    chunks of max(1024, ceil(M / 64)) markers added pairwise (0 += 1, 2 += 3, ...; 0 += 2, ...)."""
    A, called = centred(g, f)
    m = g.shape[0]
    if not fold:
        return at_sums(A, called, omega, range(m))
    size = max(1024, -(-m // 64))
    parts = [at_sums(A, called, omega, range(s, min(m, s + size))) for s in range(0, m, size)]
    step = 1
    while step < len(parts):
        for p in range(0, len(parts) - step, 2 * step):
            parts[p] = (parts[p] + parts[p + step]).astype(np.float32)
        step *= 2
    return parts[0] if parts else np.zeros((g.shape[1], omega.shape[1]), np.float32)


def test_a_omega_is_the_restated_sum(data):
    g, f, om_n, _ = data
    want = a_reference(g, f, om_n)
    np.testing.assert_array_equal(veskar.admx_multiply_a_omega(g, om_n, f), want)
    out = np.full((M, K), np.nan, np.float32)
    veskar.admx_multiply_a_omega_inplace(g, om_n, f, out)
    np.testing.assert_array_equal(out, want)
    A, _ = centred(g, f)
    exact = A.astype(np.float64) @ om_n.astype(np.float64)
    np.testing.assert_allclose(want, exact, rtol=0, atol=1e-5 * np.abs(A).sum(axis=1).max())


@pytest.mark.parametrize("tile", [None, 0, 1, 5, 16, N, N + 10])
def test_at_omega_is_the_restated_sum_for_every_tile(data, tile):
    g, f, _, om_m = data
    out = np.full((N, K), np.nan, np.float32)
    veskar.admx_multiply_at_omega_inplace(g, om_m, f, out, tile_cols=tile)
    np.testing.assert_array_equal(out, at_reference(g, f, om_m, fold=True))
    serial = veskar.admx_multiply_at_omega(g, om_m, f)
    np.testing.assert_array_equal(serial, at_reference(g, f, om_m, fold=False))
    A, _ = centred(g, f)
    exact = A.T.astype(np.float64) @ om_m.astype(np.float64)
    np.testing.assert_allclose(out, exact, rtol=0, atol=1e-5 * np.abs(A).sum(axis=0).max())


def test_power_step_chains_the_two_products(data):
    g, f, om_n, _ = data
    y = np.zeros((N, K), np.float32)
    small = np.zeros((M, K), np.float32)
    veskar.admx_rsvd_power_step_inplace(g, om_n, f, y, small, tile_cols=7)
    np.testing.assert_array_equal(small, a_reference(g, f, om_n))
    np.testing.assert_array_equal(y, at_reference(g, f, small, fold=True))


def test_any_layout_of_the_inputs(data):
    g, f, om_n, om_m = data
    gt = np.asfortranarray(g)
    f2 = np.repeat(f, 2)[::2]
    np.testing.assert_array_equal(veskar.admx_multiply_a_omega(gt, np.asfortranarray(om_n), f2),
                                  a_reference(g, f, om_n))
    np.testing.assert_array_equal(veskar.admx_multiply_at_omega(g[::-1][::-1], om_m[:, ::-1][:, ::-1], f2),
                                  at_reference(g, f, om_m, fold=False))
    out = np.zeros((N, K), np.float32)
    veskar.admx_multiply_at_omega_inplace(gt, om_m, f, out)
    np.testing.assert_array_equal(out, at_reference(g, f, om_m, fold=True))


def test_non_finite_omega_and_missing_calls(data):
    g, f, om_n, om_m = data
    om_n, om_m = om_n.copy(), om_m.copy()
    om_n[3, 1] = np.inf
    om_n[10, 2] = np.nan
    om_m[5, 0] = -np.inf
    with np.errstate(invalid="ignore"):
        np.testing.assert_array_equal(veskar.admx_multiply_a_omega(g, om_n, f), a_reference(g, f, om_n))
        np.testing.assert_array_equal(veskar.admx_multiply_at_omega(g, om_m, f), at_reference(g, f, om_m, False))


def test_plain_product_without_centring_or_missing_calls():
    rng = np.random.default_rng(2)
    g = rng.integers(0, 3, size=(30, 20), dtype=np.uint8)
    om = rng.normal(size=(20, 4)).astype(np.float32)
    out = veskar.admx_multiply_a_omega(g, om, np.zeros(30, np.float32))
    want = np.zeros((30, 4), np.float32)
    for i in range(20):
        want += g[:, i:i + 1].astype(np.float32) * om[i][None, :]
    np.testing.assert_array_equal(out, want)


def test_same_bits_for_any_thread_count(tmp_path, data):
    g, f, om_n, om_m = data
    np.savez(tmp_path / "in.npz", g=g, f=f, om_n=om_n, om_m=om_m)
    code = f"""
    d = np.load({str(tmp_path / 'in.npz')!r})
    g, f, om_n, om_m = d["g"], d["f"], d["om_n"], d["om_m"]
    t = np.zeros((g.shape[1], om_m.shape[1]), np.float32)
    veskar.admx_multiply_at_omega_inplace(g, om_m, f, t, tile_cols=9)
    np.savez(OUT, a=veskar.admx_multiply_a_omega(g, om_n, f), at=veskar.admx_multiply_at_omega(g, om_m, f), t=t)
    """
    runs = [run_isolated(tmp_path, code, env_threads=t, name=f"t{t}") for t in (1, 2, 8)]
    for other in runs[1:]:
        for key in runs[0]:
            np.testing.assert_array_equal(runs[0][key], other[key], err_msg=key)


def test_out_buffers_of_another_shape_and_shared_inputs(data):
    g, f, om_n, om_m = data
    # Only the length of out counts: (K, M) receives the M x K result in row-major order.
    out = np.zeros((K, M), np.float32)
    veskar.admx_multiply_a_omega_inplace(g, om_n, f, out)
    np.testing.assert_array_equal(out.reshape(M, K), a_reference(g, f, om_n))
    # Omega and f are read before anything is written: an output may be the same array.
    sq = g[:, :K].copy()
    om = np.random.default_rng(3).normal(size=(K, K)).astype(np.float32)
    want = a_reference(sq[:K], f[:K], om)
    veskar.admx_multiply_a_omega_inplace(sq[:K], om, f[:K], om)
    np.testing.assert_array_equal(om, want)
    y = om_n.copy()
    small = np.zeros((M, K), np.float32)
    veskar.admx_rsvd_power_step_inplace(g, y, f, y, small)
    np.testing.assert_array_equal(y, at_reference(g, f, a_reference(g, f, om_n), fold=True))


def test_empty_shapes_give_empty_or_zero_results():
    g = np.zeros((4, 0), np.uint8)
    f = np.zeros(4, np.float32)
    assert veskar.admx_multiply_at_omega(g, np.zeros((4, 3), np.float32), f).shape == (0, 3)
    assert veskar.admx_multiply_a_omega(g, np.zeros((0, 3), np.float32), f).shape == (4, 3)
    out = np.ones((0, 3), np.float32)
    veskar.admx_multiply_at_omega_inplace(g, np.zeros((4, 3), np.float32), f, out, tile_cols=0)
    g2 = np.ones((4, 5), np.uint8)
    assert veskar.admx_multiply_a_omega(g2, np.zeros((5, 0), np.float32), f).shape == (4, 0)
    z = np.ones((5, 2), np.float32)
    veskar.admx_multiply_at_omega_inplace(np.zeros((0, 5), np.uint8), np.zeros((0, 2), np.float32),
                                          np.zeros(0, np.float32), z)
    np.testing.assert_array_equal(z, 0)
    small = np.ones((4, 0), np.float32)
    y = np.ones((5, 0), np.float32)
    veskar.admx_rsvd_power_step_inplace(g2, np.zeros((5, 0), np.float32), f, y, small)


def errors_cases():
    g = np.zeros((4, 3), np.uint8)
    f = np.zeros(4, np.float32)
    om3, om4 = np.zeros((3, 2), np.float32), np.zeros((4, 2), np.float32)
    fortran = lambda a: np.asfortranarray(a)  # noqa: E731
    a_ip, at_ip = veskar.admx_multiply_a_omega_inplace, veskar.admx_multiply_at_omega_inplace
    a, at = veskar.admx_multiply_a_omega, veskar.admx_multiply_at_omega
    step = veskar.admx_rsvd_power_step_inplace
    return [
        (a, (g, om4, f), "shape mismatch: G is (4,3), omega is (4,2), expected omega rows == G cols"),
        (a, (g, om3, f[:3]), "shape mismatch: f length=3 expected 4"),
        (at, (g, om3, f), "shape mismatch: G is (4,3), omega is (3,2), expected omega rows == G rows"),
        (at, (g, om4, np.zeros(5, np.float32)), "shape mismatch: f length=5 expected 4"),
        (a_ip, (g, om3, f, fortran(np.zeros((4, 2), np.float32))), "out: output not contiguous"),
        (a_ip, (g, fortran(om3), f, np.zeros((4, 2), np.float32)), "omega not contiguous"),
        (a_ip, (g, om3, f[:2], np.zeros((4, 2), np.float32)), "shape mismatch: f length=2 expected 4"),
        (a_ip, (g, om4, f, np.zeros((4, 2), np.float32)), "shape mismatch: omega length=8 expected 6"),
        (a_ip, (g, om3, f, np.zeros((3, 2), np.float32)), "shape mismatch: out length=6 expected 8"),
        (at_ip, (g, om3, f, np.zeros((3, 2), np.float32)), "shape mismatch: G rows=4, omega rows=3"),
        (at_ip, (g, om4, f, fortran(np.zeros((3, 2), np.float32))), "out: output not contiguous"),
        (at_ip, (g, fortran(om4), f, np.zeros((3, 2), np.float32)), "omega not contiguous"),
        (at_ip, (g, om4, f, np.zeros((4, 2), np.float32)), "shape mismatch: out length=8 expected 6"),
        (step, (g, om3, f, np.zeros((3, 2), np.float32), fortran(np.zeros((4, 2), np.float32))),
         "g_small_out not contiguous"),
        (step, (g, om3, f, fortran(np.zeros((3, 2), np.float32)), np.zeros((4, 2), np.float32)),
         "y_out not contiguous"),
        (step, (g, fortran(om3), f, np.zeros((3, 2), np.float32), np.zeros((4, 2), np.float32)),
         "omega not contiguous"),
        (step, (g, om3, f, np.zeros((3, 2), np.float32), np.zeros((4, 3), np.float32)),
         "shape mismatch: out length=12 expected 8"),
        (a_ip, (g, om3, f, np.zeros((0, 2), np.float32)), "shape mismatch: out length=0 expected 8"),
    ]


@pytest.mark.parametrize("fn, args, message", errors_cases())
def test_argument_errors(fn, args, message):
    with pytest.raises(RuntimeError) as e:
        fn(*args)
    assert older_text(e.value) == message


@pytest.mark.parametrize("transposed", [False, True])
def test_strided_frequencies_are_read_as_their_copy(transposed):
    # A step slice of f (once refused as "f not contiguous") gives what its contiguous copy gives.
    rng = np.random.default_rng(5)
    g = rng.integers(0, 3, size=(4, 3)).astype(np.uint8)
    f_wide = rng.uniform(0.1, 0.9, size=8).astype(np.float32)
    fn = veskar.admx_multiply_at_omega_inplace if transposed else veskar.admx_multiply_a_omega_inplace
    omega = rng.normal(size=(4 if transposed else 3, 2)).astype(np.float32)
    rows = 3 if transposed else 4
    got, want = np.zeros((rows, 2), np.float32), np.zeros((rows, 2), np.float32)
    fn(g, omega, f_wide[::2], got)
    fn(g, omega, np.ascontiguousarray(f_wide[::2]), want)
    np.testing.assert_array_equal(got, want)
    assert np.any(want != 0)


def test_failed_second_step_keeps_the_first(data):
    g, f, om_n, _ = data
    small = np.zeros((M, K), np.float32)
    with pytest.raises(RuntimeError) as err:
        veskar.admx_rsvd_power_step_inplace(g, om_n, f, np.zeros((2, 3), np.float32), small)
    assert older_text(err.value) == "shape mismatch: out length=6 expected 270"
    np.testing.assert_array_equal(small, a_reference(g, f, om_n))


def test_conversion_errors_and_overlap():
    g = np.zeros((4, 3), np.uint8)
    f = np.zeros(4, np.float32)
    with pytest.raises(TypeError, match="omega"):
        veskar.admx_multiply_a_omega(g, np.zeros((3, 2), np.float64), f)
    with pytest.raises(TypeError, match="g"):
        veskar.admx_multiply_a_omega(g.astype(np.int8), np.zeros((3, 2), np.float32), f)
    with pytest.raises(TypeError, match="f"):
        veskar.admx_multiply_a_omega(g, np.zeros((3, 2), np.float32), np.zeros((4, 1), np.float32))
    with pytest.raises(OverflowError, match="tile_cols"):
        veskar.admx_multiply_at_omega_inplace(g, np.zeros((4, 2), np.float32), f, np.zeros((3, 2), np.float32),
                                              tile_cols=-1)
    # An output over the genotypes' own bytes would be read after it was written.
    buf = np.zeros(96, np.uint8)
    gg = buf[:12].reshape(4, 3)
    out = buf[48:].view(np.float32).reshape(4, 3)[:, :2]
    with pytest.raises(RuntimeError, match="^out: output not contiguous$"):
        veskar.admx_multiply_a_omega_inplace(gg, np.zeros((3, 2), np.float32), f, out)
    out = buf[:32].view(np.float32).reshape(4, 2)
    with pytest.raises(RuntimeError, match="^output out shares memory with g$"):
        veskar.admx_multiply_a_omega_inplace(gg, np.zeros((3, 2), np.float32), f, out)
