"""Bad inputs of the association entries: the argument blamed, the shapes named, non-finite
values and a wrong ixx refused before any fit."""
import re

import numpy as np
import pytest

import veskar

N, Q, M, K = 12, 2, 3, 4  # samples, covariate columns, markers, low-rank eigenpairs


def _data():
    rng = np.random.default_rng(47)
    x = np.column_stack([np.ones(N), rng.normal(size=N)])
    g = rng.integers(0, 3, size=(M, N)).astype(np.float32)
    codes = np.array([0, 2, 3], np.uint8)[g.astype(np.int64)]  # hom, het, hom in the packed 2-bit code
    width = (N + 3) // 4
    packed = np.zeros((M, width), np.uint8)
    for j in range(N):
        packed[:, j // 4] |= codes[:, j] << (2 * (j % 4))
    u = np.linalg.qr(rng.normal(size=(N, K)))[0]
    return dict(x=x, y=rng.normal(size=N), g=g, packed=packed, u=u, s=np.linspace(2.0, 0.5, K))


D = _data()
PACKED = dict(packed=D["packed"], n_samples=N, row_flip=np.zeros(M, bool), row_maf=np.full(M, 0.3, np.float32))


def glm(**over):
    x = over.get("x", D["x"])
    return dict(dict(y=D["y"], x=x, ixx=np.linalg.inv(D["x"].T @ D["x"]), g=D["g"]), **over)


def glm_packed(**over):
    return dict(dict(y=D["y"], x=D["x"], ixx=np.linalg.inv(D["x"].T @ D["x"]), **PACKED), **over)


def lmm(**over):
    return dict(dict(s=np.linspace(2.0, 0.5, N), xcov=D["x"], y_rot=D["y"], log10_lbd=0.0, g_rot_chunk=D["g"]),
                **over)


def lmm_null(**over):
    return dict(dict(s=np.linspace(2.0, 0.5, N), xcov=D["x"], y_rot=D["y"], low=-2.0, high=2.0), **over)


def aireml(**over):
    return dict(dict(s=np.linspace(2.0, 0.5, N), xcov=D["x"], y_rot=D["y"]), **over)


def aireml_multi(**over):
    return dict(dict(k_stack=np.eye(N)[None] * 1.5, xcov=D["x"], y=D["y"]), **over)


def lowrank(**over):
    u = D["u"]
    u2 = np.eye(N) - u @ u.T
    base = dict(s=D["s"], u1tx=u.T @ D["x"], u2tx=u2 @ D["x"], u1ty=u.T @ D["y"], u2ty=u2 @ D["y"], log10_lbd=0.0,
                u1tsnp_chunk=np.ascontiguousarray((u.T @ D["g"].T).T, np.float32),
                u2tsnp_chunk=np.ascontiguousarray((u2 @ D["g"].T).T, np.float32))
    return dict(base, **over)


def lowrank_packed(**over):
    return dict(dict(PACKED, u=D["u"].astype(np.float32), s=D["s"].astype(np.float32), y=D["y"], x=D["x"]), **over)


def farmcpu(**over):
    return dict(dict(sz=10, n_lead=2, pvalue=np.array([0.01, 0.2, 0.5]), pos=np.arange(M, dtype=np.int64) * 100,
                     g=D["g"], y=D["y"], x=D["x"]), **over)


def farmcpu_packed(**over):
    return dict(dict(sz=10, n_lead=2, pvalue=np.array([0.01, 0.2, 0.5]), pos=np.arange(M, dtype=np.int64) * 100,
                     y=D["y"], x=D["x"], **PACKED), **over)


SHORT_Y, LONG_X = D["y"][:-1], np.vstack([D["x"], D["x"][:1]])

# (entry, arguments, blamed argument, shape given, shape expected, the older text that follows)
SHAPES = [
    # y one sample short: y is blamed, not g or x (the others agree on the samples).
    ("glmf32", glm(y=SHORT_Y), "y", "(11,)", "(12,)", "X.n_rows must equal len(y)"),
    ("glmf32_full", glm(y=SHORT_Y), "y", "(11,)", "(12,)", "X.n_rows must equal len(y)"),
    ("glmf32", glm(g=D["g"][:, 1:]), "g", "(3, 11)", "(3, 12)", "G must be shape (m, n) for float32 fast path"),
    ("glmf32", glm(g=D["g"].T.copy()), "g", "(12, 3)", "(12, 12)", "G must be shape (m, n) for float32 fast path"),
    ("glmf32", glm(x=LONG_X), "x", "(13, 2)", "(12, 2)", "X.n_rows must equal len(y)"),
    ("glmf32", glm(ixx=np.eye(3)), "ixx", "(3, 3)", "(2, 2)", "ixx must be (q0,q0)"),
    ("glmf32_packed", glm_packed(y=SHORT_Y, x=D["x"][:-1]), "y", "(11,)", "(12,)",
     "sample_indices length mismatch: got 12, expected len(y)=11"),
    ("glmf32_packed", glm_packed(x=LONG_X), "x", "(13, 2)", "(12, 2)", "X.n_rows must equal len(y)"),
    ("lmm_assoc_chunk_f32", lmm(y_rot=SHORT_Y), "y_rot", "(11,)", "(12,)", "Xcov.n_rows must equal len(y_rot)"),
    ("lmm_assoc_chunk_f32", lmm(s=np.ones(N + 1)), "s", "(13,)", "(12,)", "len(S) must equal len(y_rot)"),
    ("lmm_assoc_chunk_f32", lmm(xcov=LONG_X), "xcov", "(13, 2)", "(12, 2)", "Xcov.n_rows must equal len(y_rot)"),
    ("lmm_reml_null_f32", lmm_null(y_rot=SHORT_Y), "y_rot", "(11,)", "(12,)", "Xcov.n_rows must equal len(y_rot)"),
    ("ai_reml_null_f64", aireml(y_rot=SHORT_Y), "y_rot", "(11,)", "(12,)", "Xcov.n_rows must equal len(y_rot)"),
    ("ai_reml_multi_f64", aireml_multi(y=SHORT_Y), "y", "(11,)", "(12,)", "len(y) must equal n in k_stack"),
    ("ai_reml_multi_f64", aireml_multi(xcov=LONG_X), "xcov", "(13, 2)", "(12, 2)",
     "xcov.n_rows must equal n in k_stack"),
    ("fastlmm_assoc_chunk_f32", lowrank(u1ty=np.ones(K + 1)), "u1ty", "(5,)", "(4,)", "u1ty len must equal len(s)"),
    ("fastlmm_assoc_chunk_f32", lowrank(u2tx=np.ones((N - 1, Q))), "u2tx", "(11, 2)", "(12, 2)",
     "u2ty len must equal u2tx rows"),
    ("fastlmm_assoc_chunk_f32", lowrank(u2tsnp_chunk=np.ones((M, N - 1), np.float32)), "u2tsnp_chunk", "(3, 11)",
     "(3, 12)", "u2tsnp_chunk must be (m, n)"),
    ("fastlmm_assoc_packed_f32", lowrank_packed(y=SHORT_Y), "y", "(11,)", "(12,)",
     "len(y)=11 must equal n_samples=12 when sample_indices is not provided"),
    ("fastlmm_assoc_packed_f32", lowrank_packed(x=LONG_X), "x", "(13, 2)", "(12, 2)",
     "x row count mismatch: got 13, expected 12"),
    ("farmcpu_rem_dense", farmcpu(y=SHORT_Y), "y", "(11,)", "(12,)", "y length mismatch: got 11, expected n=12"),
    ("farmcpu_rem_dense", farmcpu(x=LONG_X), "x", "(13, 2)", "(12, 2)", "X.n_rows must equal len(y)"),
    ("farmcpu_rem_packed", farmcpu_packed(y=SHORT_Y, x=D["x"][:-1]), "y", "(11,)", "(12,)",
     "sample_indices length mismatch: got 12, expected len(y)=11"),
    ("farmcpu_rem_packed", farmcpu_packed(x=LONG_X), "x", "(13, 2)", "(12, 2)", "X.n_rows must equal len(y)"),
]


@pytest.mark.parametrize("entry, kwargs, arg, given, expected, older", SHAPES,
                         ids=[f"{s[0]}-{s[2]}{s[3]}" for s in SHAPES])
def test_wrong_shape_names_the_argument_and_both_shapes(entry, kwargs, arg, given, expected, older):
    with pytest.raises(ValueError) as info:
        getattr(veskar, entry)(**kwargs)
    err = info.value
    assert isinstance(err, RuntimeError)  # callers that caught the older refusal still do
    text = str(err)
    assert text.startswith(f"{arg} has shape {given}, expected {expected}"), text
    assert text.endswith(": " + older), text


def test_the_out_of_step_argument_is_blamed_with_the_others_named():
    with pytest.raises(ValueError) as info:
        veskar.glmf32(**glm(y=SHORT_Y))
    assert str(info.value) == ("y has shape (11,), expected (12,) (as x (12, 2), g (3, 12)): "
                               "X.n_rows must equal len(y)")


def test_the_refusal_class_is_caught_by_name_and_pickles():
    # A worker process (multiprocessing, Dask) sends it back pickled: pickle finds the class by
    # its name, veskar.InputError.
    import pickle

    with pytest.raises(veskar.InputError) as info:
        veskar.glmf32(**glm(y=SHORT_Y))
    assert veskar.InputError.__mro__[1:3] == (ValueError, RuntimeError)
    back = pickle.loads(pickle.dumps(info.value))
    assert type(back) is veskar.InputError and str(back) == str(info.value)


# (entry, arguments, the y and x arguments of the entry)
FITS = [
    ("glmf32", glm, ("y", "x")),
    ("glmf32_full", glm, ("y", "x")),
    ("glmf32_packed", glm_packed, ("y", "x")),
    ("lmm_assoc_chunk_f32", lmm, ("y_rot", "xcov")),
    ("lmm_reml_null_f32", lmm_null, ("y_rot", "xcov")),
    ("ml_loglike_null_f32", lambda **o: {k: v for k, v in lmm(**o).items() if k != "g_rot_chunk"}, ("y_rot", "xcov")),
    ("ai_reml_null_f64", aireml, ("y_rot", "xcov")),
    ("ai_reml_multi_f64", aireml_multi, ("y", "xcov")),
    ("fastlmm_assoc_chunk_f32", lowrank, ("u1ty", "u2ty", "u1tx", "u2tx")),
    ("fastlmm_reml_null_f32",
     lambda **o: dict({k: v for k, v in lowrank(**o).items() if "snp" not in k and k != "log10_lbd"},
                      low=-2.0, high=2.0), ("u1ty", "u2ty", "u1tx", "u2tx")),
    ("fastlmm_assoc_packed_f32", lowrank_packed, ("y", "x")),
    ("farmcpu_rem_dense", farmcpu, ("y", "x")),
    ("farmcpu_rem_packed", farmcpu_packed, ("y", "x")),
]
NON_FINITE = [(e, b, a, v) for e, b, args in FITS for a in args for v in (np.nan, np.inf, -np.inf)]


@pytest.mark.parametrize("entry, build", [(e, b) for e, b, _ in FITS], ids=[f[0] for f in FITS])
def test_fixtures_are_accepted(entry, build):
    # The good arguments run, so each refusal below is the bad value's doing.
    getattr(veskar, entry)(**build())


@pytest.mark.parametrize("entry, build, arg, value", NON_FINITE,
                         ids=[f"{e}-{a}-{v}" for e, _, a, v in NON_FINITE])
def test_non_finite_y_or_x_is_refused_naming_it(entry, build, arg, value):
    bad = np.array(build()[arg], dtype=np.float64, copy=True)
    place = (3,) if bad.ndim == 1 else (3, 1)
    bad[place] = value
    with pytest.raises(ValueError) as info:
        getattr(veskar, entry)(**build(**{arg: bad}))
    where = "[3]" if bad.ndim == 1 else "[3, 1]"
    word = "nan" if np.isnan(value) else ("inf" if value > 0 else "-inf")
    assert str(info.value).startswith(f"{arg} must be finite: {arg}{where} is {word}"), str(info.value)


def _ixx_cases():
    rng = np.random.default_rng(3)
    # Covariates of very different scales (age in days, a 0/1 flag): an honest inverse has a
    # wide range of entries, and its float32 rounding must still pass.
    x = np.column_stack([np.ones(200), rng.normal(18000, 3000, 200), rng.integers(0, 2, 200), rng.normal(size=200)])
    xtx = x.T @ x
    inv = np.linalg.inv(xtx)
    perturbed = inv.copy()
    perturbed[1, 1] *= 1.01
    off_diagonal = inv.copy()
    off_diagonal[0, 1] *= 1.001
    off_diagonal[1, 0] *= 1.001
    stale = np.linalg.inv(x[:150].T @ x[:150])  # the inverse of another sample's covariates
    return x, [
        ("exact inverse", inv, True),
        ("float32 rounding", inv.astype(np.float32).astype(np.float64), True),
        ("solved, not inverted", np.linalg.solve(xtx, np.eye(4)), True),
        ("identity", np.eye(4), False),
        ("x'x itself", xtx, False),
        ("1% off in one entry", perturbed, False),
        ("0.1% off in a covariance", off_diagonal, False),
        ("stale inverse", stale, False),
        ("zeros", np.zeros((4, 4)), False),
        ("NaN entry", np.where(np.eye(4) == 1, np.nan, inv), False),
    ]


IXX_X, IXX_CASES = _ixx_cases()


@pytest.mark.parametrize("entry", ["glmf32", "glmf32_packed"])
@pytest.mark.parametrize("case, ixx, accepted", IXX_CASES, ids=[c[0] for c in IXX_CASES])
def test_ixx_must_be_the_inverse_of_xtx(entry, case, ixx, accepted):
    rng = np.random.default_rng(8)
    n = IXX_X.shape[0]
    y = rng.normal(size=n)
    g = rng.integers(0, 3, size=(2, n)).astype(np.float32)
    if entry == "glmf32":
        call = lambda i: veskar.glmf32(y, IXX_X, i, g)  # noqa: E731
    else:
        codes = np.array([0, 2, 3], np.uint8)[g.astype(np.int64)]
        packed = np.zeros((2, (n + 3) // 4), np.uint8)
        for j in range(n):
            packed[:, j // 4] |= codes[:, j] << (2 * (j % 4))
        call = lambda i: veskar.glmf32_packed(y, IXX_X, i, packed, n, np.zeros(2, bool),  # noqa: E731
                                              np.full(2, 0.3, np.float32))
    if accepted:
        got = call(ixx)
        # The p-values agree with an independent least-squares fit of the first marker.
        design = np.column_stack([IXX_X, g[0].astype(np.float64)])
        beta, res, *_ = np.linalg.lstsq(design, y, rcond=None)
        # float32 rounding of ixx moves the estimate by about its own relative size
        np.testing.assert_allclose(got[0, 0], beta[-1], rtol=1e-3 if case == "float32 rounding" else 1e-6)
    else:
        with pytest.raises(ValueError, match=re.escape("ixx is not the inverse of x.T @ x")):
            call(ixx)


def test_strided_column_reads_as_its_copy():
    # A phenotype column taken from a table (stride of the row) gives the contiguous result.
    table = np.column_stack([D["y"], D["y"] * 2.0, np.arange(N, dtype=float)])
    args = glm()
    want = veskar.glmf32(**args)
    got = veskar.glmf32(**dict(args, y=table[:, 0]))
    np.testing.assert_array_equal(got, want)
    reversed_y = D["y"][::-1]
    np.testing.assert_array_equal(veskar.glmf32(**dict(args, y=reversed_y)),
                                  veskar.glmf32(**dict(args, y=reversed_y.copy())))
