"""EM steps of the ADMIXTURE model: float64 (new arrays and in place) and float32 kernel."""
import numpy as np
import pytest

import veskar
from admx_reference import em_reference, random_start, simulate
from helpers.messages import older_text
from helpers.processes import run_isolated

F32_BOUNDS = dict(pq_bounds=(1e-6, 0.999999), den_guard=1e-8)


@pytest.fixture
def start(rng, cohort):
    g, _, _ = cohort
    p0, q0 = random_start(rng, g.shape[0], g.shape[1], 3)
    return g, p0, q0


def em_f32(g, p, q, tile_cols=None):
    p = np.ascontiguousarray(p, dtype=np.float32)
    q = np.ascontiguousarray(q, dtype=np.float32)
    p_em = np.zeros_like(p)
    q_em = np.zeros_like(q)
    veskar.admx_em_step_inplace_f32(g, p, q, p_em, q_em, tile_cols=tile_cols)
    return p_em, q_em


def test_em_step_matches_numpy_transcription(start):
    g, p0, q0 = start
    p_keep, q_keep = p0.copy(), q0.copy()
    p_em, q_em = veskar.admx_em_step(g, p0, q0)
    ref_p, ref_q = em_reference(g, p0, q0)
    np.testing.assert_allclose(p_em, ref_p, rtol=0, atol=1e-12)
    np.testing.assert_allclose(q_em, ref_q, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(p0, p_keep)
    np.testing.assert_array_equal(q0, q_keep)


def test_em_step_inplace_writes_the_same_values(start):
    g, p0, q0 = start
    p_em, q_em = veskar.admx_em_step(g, p0, q0)
    p_out = np.full_like(p0, -1.0)
    q_out = np.full_like(q0, -1.0)
    assert veskar.admx_em_step_inplace(g, p0, q0, p_out, q_out) is None
    np.testing.assert_array_equal(p_out, p_em)
    np.testing.assert_array_equal(q_out, q_em)


@pytest.mark.parametrize("tile_cols", [None, 0, 1, 7, 64, 119, 120, 10_000])
def test_f32_kernel_agrees_with_float64_step(start, tile_cols):
    g, p0, q0 = start
    p32, q32 = p0.astype(np.float32), q0.astype(np.float32)
    # The reference in float64 from the float32 inputs, with the float32 bounds.
    ref_p, ref_q = em_reference(g, p32.astype(np.float64), q32.astype(np.float64), **F32_BOUNDS)
    p_em, q_em = em_f32(g, p32, q32, tile_cols)
    np.testing.assert_allclose(p_em, ref_p, rtol=0, atol=1e-5)
    np.testing.assert_allclose(q_em, ref_q, rtol=0, atol=1e-5)


def test_f32_single_pass_and_tiled_give_identical_p(start):
    g, p0, q0 = start
    p_one, q_one = em_f32(g, p0, q0)
    for tile in (1, 5, 33):
        p_t, q_t = em_f32(g, p0, q0, tile)
        np.testing.assert_array_equal(p_t, p_one)
        np.testing.assert_allclose(q_t, q_one, rtol=0, atol=1e-6)


@pytest.mark.parametrize("k", [1, 2, 5, 8, 9, 12])
def test_f32_kernel_every_k(rng, k):
    # Specialised and general population counts, with sizes that are not multiples of 8.
    g, _, _ = simulate(rng, 37, 29, k)
    p0, q0 = random_start(rng, 37, 29, k, np.float32)
    ref_p, ref_q = em_reference(g, p0.astype(np.float64), q0.astype(np.float64), **F32_BOUNDS)
    for tile in (None, 3):
        p_em, q_em = em_f32(g, p0, q0, tile)
        np.testing.assert_allclose(p_em, ref_p, rtol=0, atol=1e-5)
        np.testing.assert_allclose(q_em, ref_q, rtol=0, atol=1e-5)
    if k == 1:
        np.testing.assert_array_equal(q_em, 1.0)


def test_p_em_does_not_depend_on_thread_count(tmp_path):
    code = """
    from admx_reference import simulate, random_start
    rng = np.random.default_rng(5)
    g, _, _ = simulate(rng, 700, 90, 4)
    p0, q0 = random_start(rng, 700, 90, 4)
    p64, q64 = veskar.admx_em_step(g, p0, q0)
    p32, q32 = p0.astype(np.float32), q0.astype(np.float32)
    pe, qe = np.zeros_like(p32), np.zeros_like(q32)
    veskar.admx_em_step_inplace_f32(g, p32, q32, pe, qe)
    pt, qt = np.zeros_like(p32), np.zeros_like(q32)
    veskar.admx_em_step_inplace_f32(g, p32, q32, pt, qt, tile_cols=16)
    np.savez(OUT, p64=p64, q64=q64, p32=pe, q32=qe, pt=pt)
    """
    one = run_isolated(tmp_path, code, env_threads=1, name="one")
    eight = run_isolated(tmp_path, code, env_threads=8, name="eight")
    for key in ("p64", "p32", "pt"):
        np.testing.assert_array_equal(one[key], eight[key])
    np.testing.assert_allclose(one["q64"], eight["q64"], rtol=0, atol=1e-14)
    np.testing.assert_allclose(one["q32"], eight["q32"], rtol=0, atol=1e-6)


@pytest.mark.parametrize("layout", ["transposed", "stepped", "reversed"])
def test_strided_g_equals_contiguous_copy(rng, start, layout):
    g, p0, q0 = start
    m, n = g.shape
    if layout == "transposed":
        view = np.ascontiguousarray(g.T).T
    elif layout == "stepped":
        big = np.full((m, 2 * n), 7, dtype=np.uint8)
        big[:, ::2] = g
        view = big[:, ::2]
    else:
        view = np.ascontiguousarray(g[::-1])[::-1]
    assert not view.flags.c_contiguous
    np.testing.assert_array_equal(view, g)
    for a, b in zip(veskar.admx_em_step(view, p0, q0), veskar.admx_em_step(g, p0, q0)):
        np.testing.assert_array_equal(a, b)
    for tile in (None, 9):
        for a, b in zip(em_f32(view, p0, q0, tile), em_f32(g, p0, q0, tile)):
            np.testing.assert_array_equal(a, b)


def test_missing_everywhere_and_odd_dosages(rng):
    g, _, _ = simulate(rng, 40, 30, 3)
    g[5, :] = 3  # a marker missing in every sample
    g[:, 7] = 3  # a sample missing at every marker
    g[2, 3] = 4  # used as a dosage, not skipped
    p0, q0 = random_start(rng, 40, 30, 3)
    p0[0, 0], p0[1, 1] = 0.0, 1.0
    p_em, q_em = veskar.admx_em_step(g, p0, q0)
    ref_p, ref_q = em_reference(g, p0, q0)
    np.testing.assert_allclose(p_em, ref_p, rtol=0, atol=1e-12)
    np.testing.assert_allclose(q_em, ref_q, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(p_em[5], np.clip(p0[5], 1e-5, 0.99999))
    kept = np.clip(q0[7], 1e-5, 0.99999)
    np.testing.assert_allclose(q_em[7], kept / kept.sum(), rtol=0, atol=1e-15)
    p32, q32 = em_f32(g, p0, q0)
    np.testing.assert_array_equal(p32[5], np.clip(p0[5].astype(np.float32), 1e-5, 0.99999).astype(np.float32))
    ref_p, ref_q = em_reference(g, p0, q0, **F32_BOUNDS)
    np.testing.assert_allclose(p32, ref_p, rtol=0, atol=1e-5)
    np.testing.assert_allclose(q32, ref_q, rtol=0, atol=1e-5)


def test_empty_dimensions(rng):
    p0, q0 = random_start(rng, 4, 5, 2)
    q0[0] = [0.0, 0.0]
    p_em, q_em = veskar.admx_em_step(np.zeros((0, 5), np.uint8), p0[:0], q0)
    assert p_em.shape == (0, 2)
    kept = np.clip(q0, 1e-5, 0.99999)
    np.testing.assert_allclose(q_em, kept / kept.sum(axis=1, keepdims=True), rtol=0, atol=1e-15)
    p_em, q_em = veskar.admx_em_step(np.zeros((4, 0), np.uint8), p0, q0[:0])
    np.testing.assert_array_equal(p_em, np.clip(p0, 1e-5, 0.99999))
    assert q_em.shape == (0, 2)
    # The float32 kernel writes nothing when there are no markers or no samples.
    p32 = np.full((0, 2), 9, np.float32)
    q32 = np.full((5, 2), 9, np.float32)
    veskar.admx_em_step_inplace_f32(np.zeros((0, 5), np.uint8), p32, q32.copy(), p32, q32)
    np.testing.assert_array_equal(q32, 9)


def _em_args(dt=np.float64, **changes):
    args = dict(
        g=np.zeros((6, 5), np.uint8), p=np.full((6, 2), 0.5, dt), q=np.full((5, 2), 0.5, dt),
        p_em=np.zeros((6, 2), dt), q_em=np.zeros((5, 2), dt),
    )
    args.update(changes)
    return args


def _full(shape, dt, value=0.0):
    return np.full(shape, value, dt)


# (changes as a function of the float type, expected message start)
EM_ERRORS = [
    (lambda dt: dict(p=_full((7, 2), dt)), "shape mismatch: G=(6,5), P=(7,2), Q=(5,2)"),
    (lambda dt: dict(q=_full((5, 3), dt)), "shape mismatch: G=(6,5), P=(6,2), Q=(5,3)"),
    # Both the inputs and the outputs disagree: the inputs are reported first.
    (lambda dt: dict(q=_full((4, 2), dt), p_em=_full((1, 1), dt)), "shape mismatch: G=(6,5), P=(6,2), Q=(4,2)"),
    (lambda dt: dict(p_em=_full((6, 3), dt)),
     "output shape mismatch: p_em=[6, 3], q_em=[5, 2], expected (6,2) and (5,2)"),
    (lambda dt: dict(q_em=_full((2, 5), dt)),
     "output shape mismatch: p_em=[6, 2], q_em=[2, 5], expected (6,2) and (5,2)"),
    (lambda dt: dict(p=_full((2, 6), dt).T, p_em=_full((1, 1), dt)), "output shape mismatch"),
    # An output with the wrong number of dimensions gets the same message, listing its dimensions.
    (lambda dt: dict(p_em=_full((12,), dt)),
     "output shape mismatch: p_em=[12], q_em=[5, 2], expected (6,2) and (5,2)"),
    (lambda dt: dict(q_em=_full((1, 5, 2), dt), p_em=_full((2, 6), dt).T),
     "output shape mismatch: p_em=[6, 2], q_em=[1, 5, 2], expected (6,2) and (5,2)"),
    (lambda dt: dict(p=_full((2, 6), dt).T), "p: P not contiguous"),
    (lambda dt: dict(q=_full((2, 5), dt).T), "q: Q not contiguous"),
    (lambda dt: dict(q=_full((2, 5), dt).T, p_em=_full((2, 6), dt).T), "q: Q not contiguous"),
    (lambda dt: dict(p_em=_full((2, 6), dt).T), "p_em is not contiguous"),
    (lambda dt: dict(q_em=_full((5, 4), dt)[:, ::2]), "q_em is not contiguous"),
    (lambda dt: dict(p=_full((6, 0), dt), q=_full((5, 0), dt), p_em=_full((6, 0), dt), q_em=_full((5, 0), dt)),
     "K must be at least 1"),
]


@pytest.mark.parametrize("changes,message", EM_ERRORS)
@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_em_inplace_checks_in_order(changes, message, precision):
    dt = np.float64 if precision == "f64" else np.float32
    fn = veskar.admx_em_step_inplace if precision == "f64" else veskar.admx_em_step_inplace_f32
    args = _em_args(dt, **changes(dt))
    before = {k: v.copy() for k, v in args.items()}
    with pytest.raises(RuntimeError) as err:
        fn(**args)
    assert older_text(err.value).startswith(message)
    for k, v in args.items():
        np.testing.assert_array_equal(v, before[k])


def test_em_step_checks():
    with pytest.raises(RuntimeError) as err:
        veskar.admx_em_step(np.zeros((6, 5), np.uint8), np.full((6, 2), 0.5), np.full((4, 2), 0.5))
    assert older_text(err.value) == "shape mismatch: G=(6,5), P=(6,2), Q=(4,2)"
    with pytest.raises(RuntimeError, match="^q: Q not contiguous$"):
        veskar.admx_em_step(np.zeros((6, 5), np.uint8), np.full((6, 2), 0.5), np.full((2, 5), 0.5).T)
    with pytest.raises(TypeError, match="'p'"):
        veskar.admx_em_step(np.zeros((6, 5), np.uint8), np.full((6, 2), 0.5, np.float32), np.full((5, 2), 0.5))
    with pytest.raises(TypeError, match="'g'"):
        veskar.admx_em_step(np.zeros((6, 5), np.int8), np.full((6, 2), 0.5), np.full((5, 2), 0.5))
    with pytest.raises(OverflowError):
        veskar.admx_em_step_inplace_f32(**_em_args(np.float32), tile_cols=-1)
    with pytest.raises(TypeError, match="'p_em'"):
        veskar.admx_em_step_inplace(**_em_args(p_em=np.zeros((6, 2), np.float32)))
    with pytest.raises(TypeError, match="'q_em'"):
        veskar.admx_em_step_inplace_f32(**_em_args(np.float32, q_em=[[0.0, 0.0]] * 5))


def test_read_only_output_is_refused():
    args = _em_args()
    args["q_em"].flags.writeable = False
    with pytest.raises(TypeError, match="q_em"):
        veskar.admx_em_step_inplace(**args)



@pytest.mark.parametrize("precision", ["f64", "f32"])
@pytest.mark.parametrize("case", ["p_em is p", "q_em is q", "p_em is q", "outputs share a buffer", "g bytes"])
def test_overlapping_input_and_output_is_refused(precision, case):
    dt = np.float64 if precision == "f64" else np.float32
    fn = veskar.admx_em_step_inplace if precision == "f64" else veskar.admx_em_step_inplace_f32
    g = np.ones((5, 5), np.uint8)
    p = np.full((5, 2), 0.5, dt)
    q = np.full((5, 2), 0.5, dt)
    p_em, q_em = np.zeros((5, 2), dt), np.zeros((5, 2), dt)
    if case == "p_em is p":
        p_em = p
    elif case == "q_em is q":
        q_em = q
    elif case == "p_em is q":
        p_em = q
    elif case == "outputs share a buffer":
        buf = np.zeros(18, dt)
        p_em, q_em = buf[:10].reshape(5, 2), buf[8:].reshape(5, 2)
    else:
        raw = np.zeros(200, np.uint8)
        g = raw[:25].reshape(5, 5)
        g[:] = 1
        p_em = raw[16:16 + 10 * p.itemsize].view(dt).reshape(5, 2)
    before = [x.copy() for x in (g, p, q)]
    with pytest.raises(RuntimeError, match="^output (p_em|q_em) shares memory with (g|p|q|p_em)$"):
        fn(g, p, q, p_em, q_em)
    for x, y in zip((g, p, q), before):
        np.testing.assert_array_equal(x, y)


def test_flat_reads_follow_numpy_contiguity():
    # A single column cut from a wider matrix has gaps between its rows: read as one flat
    # buffer it would take the wrong values, so it is refused; a single row always qualifies.
    g = np.ones((6, 5), np.uint8)
    wide = np.full((6, 3), 0.5)
    q = np.ones((5, 1))
    with pytest.raises(RuntimeError, match="^p: P not contiguous$"):
        veskar.admx_em_step(g, wide[:, :1], q)
    p_row = np.full((3, 4), 0.5)[::3]
    assert p_row.shape == (1, 4) and p_row.flags.c_contiguous
    p_em, _ = veskar.admx_em_step(np.ones((1, 5), np.uint8), p_row, np.full((5, 4), 0.25))
    assert p_em.shape == (1, 4)


@pytest.mark.parametrize("k", [2, 11])
def test_f32_missing_call_ignores_the_samples_q(rng, k):
    # A sample with no usable Q row (NaN or infinite entries) must not reach the P rows of the
    # markers where it is missing, as in the float64 step; where it is observed it does.
    g, _, _ = simulate(rng, 21, 19, k)
    g[:, 4] = 3
    g[:15, 9] = 3
    g[15:, 9] = 1
    p0, q0 = random_start(rng, 21, 19, k)
    q0[4, 0] = np.nan
    q0[9, -1] = np.inf
    p64, _ = veskar.admx_em_step(g, p0, q0)
    keep = [i for i in range(19) if i not in (4, 9)]
    ref64, _ = em_reference(g[:15][:, keep], p0[:15], q0[keep])
    np.testing.assert_allclose(p64[:15], ref64, rtol=0, atol=1e-12, equal_nan=False)
    p32, q32 = p0.astype(np.float32).astype(np.float64), q0.astype(np.float32).astype(np.float64)
    ref_p, _ = em_reference(g[:15][:, keep], p32[:15], q32[keep], **F32_BOUNDS)
    for tile in (None, 3):
        p_em, q_em = em_f32(g, p0, q0, tile)
        np.testing.assert_allclose(p_em[:15], ref_p, rtol=0, atol=1e-5, equal_nan=False)
        np.testing.assert_array_equal(q_em[4], np.float32(1) / np.float32(k))
