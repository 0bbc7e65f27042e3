"""The entry points whose dense algebra runs on OpenBLAS, and the mixed-model scans beside them,
give the same bits whatever OpenBLAS's thread count (OPENBLAS_NUM_THREADS), the process-wide
pool's size (VESKAR_NUM_THREADS) and a call's own `threads`. Each setting needs a fresh
interpreter: the entries run in child interpreters with all three at 1 and at 4, on inputs
large enough for OpenBLAS to share its products and factorisations among its threads."""
import numpy as np
import pytest

from helpers.plink import write_plink
from helpers.processes import run_isolated

N_LMM, M_LMM, K_LOW = 400, 192, 40  # mixed-model samples, markers, low-rank eigenpairs
N_AI = 900  # AI-REML with dense kernels: probe traces by default, exact with trace_probes=0
M_FILE = 1200  # markers of the PLINK set (its samples are the mixed-model cohort's)

# The child: every entry once per `threads` value it takes (the call's T, and 0 for the
# process-wide pool); each result, or each part of a tuple, saved under "entry/pool/i", pool
# being "call" for threads=T, "global" for threads=0 and "-" for an entry without `threads`.
CHILD = """
import veskar
T = {threads}
d = dict(np.load({inputs!r}))
out = {{}}


def keep(key, result, pool="-"):
    parts = result if isinstance(result, tuple) else (result,)
    for i, part in enumerate(parts):
        out[f"{{key}}/{{pool}}/{{i}}"] = np.asarray(part)


def pooled(key, *args, **kw):
    for t, pool in ((T, "call"), (0, "global")):
        keep(key, getattr(veskar, key.split("/")[0])(*args, threads=t, **kw), pool)


s, xr, yr, ut32, grot, g = d["s"], d["xr"], d["yr"], d["ut32"], d["grot"], d["g"]
null = veskar.lmm_reml_null_f32(s, xr, yr, -5.0, 5.0)
keep("lmm_reml_null_f32", null)
keep("ml_loglike_null_f32", veskar.ml_loglike_null_f32(s, xr, yr, 0.3))
keep("ai_reml_null_f64", veskar.ai_reml_null_f64(s, xr, yr))
nullml = float(null[1])
pooled("lmm_reml_chunk_f32", s, xr, yr, -5.0, 5.0, grot, nullml=nullml)
pooled("lmm_reml_chunk_from_snp_f32", s, xr, yr, -5.0, 5.0, g, ut32, nullml=nullml)
null_max = veskar.lmm_reml_null_f32(s, xr, yr, -5.0, 5.0, ml_max=True)
keep("lmm_reml_null_f32/ml_max", null_max)
pooled("lmm_reml_chunk_f32/ml_max", s, xr, yr, -5.0, 5.0, grot, nullml=float(null_max[1]), ml_max=True)
pooled("lmm_assoc_chunk_f32", s, xr, yr, 0.3, grot, nullml=nullml)
pooled("lmm_assoc_chunk_from_snp_f32", s, xr, yr, 0.3, g, ut32, nullml=nullml)

low = dict(s=d["s1"], u1tx=d["u1tx"], u2tx=d["u2tx"], u1ty=d["u1ty"], u2ty=d["u2ty"])
fnull = veskar.fastlmm_reml_null_f32(**low, low=-5.0, high=5.0)
keep("fastlmm_reml_null_f32", fnull)
pooled("fastlmm_reml_chunk_f32", **low, snp_chunk=g, u1t=d["u1t32"], low=-5.0, high=5.0, nullml=float(fnull[1]))
pooled("fastlmm_assoc_chunk_f32", **low, log10_lbd=0.3, u1tsnp_chunk=d["g1"], u2tsnp_chunk=d["g2"],
       nullml=float(fnull[1]))

packed, _, maf, _, n = veskar.load_bed_2bit_packed({prefix!r})
flip = veskar.bed_packed_row_flip_mask(packed, n)
y, x = d["y"], d["x"]
pooled("fastlmm_assoc_packed_f32", packed, n, flip, maf, d["u1"].astype(np.float32), d["s1"].astype(np.float32), y,
       x=x)

p, pos, rows = d["p"], d["pos"], np.arange(M_FILE, dtype=np.int64)
keep("farmcpu_rem_dense", veskar.farmcpu_rem_dense(30000, 40, p, pos, d["gfile"], y, x))
keep("farmcpu_rem_packed", veskar.farmcpu_rem_packed(30000, 40, p, pos, packed, n, flip, maf, y, x))
keep("farmcpu_super_dense", veskar.farmcpu_super_dense(rows, p, d["gfile"], thr=0.1))
keep("farmcpu_super_packed", veskar.farmcpu_super_packed(rows, p, packed, n, flip, maf, thr=0.1))

keep("rsvd_packed_subset", veskar.rsvd_packed_subset(packed, n, 6))
for t, pool in ((T, "call"), (0, "global")):
    grm, pairs = np.zeros((n, n)), np.zeros((n, n))
    veskar.grm_packed_f64(packed, n, grm, pair_counts=pairs, threads=t)
    keep("grm_packed_f64", (grm, pairs), pool)
    grm, missing = np.zeros((n, n)), np.zeros(n + 1, dtype=np.int64)
    veskar.grm_packed_f32(packed, n, grm, missing=missing, threads=t)
    veskar.grm_finish(grm, missing=missing, threads=t)
    keep("grm_packed_f32", (grm, missing), pool)
keep("admx_rsvd_stream", veskar.admx_rsvd_stream({prefix!r}, 6))
keep("admx_rsvd_stream_sample", veskar.admx_rsvd_stream_sample({prefix!r}, 6))

k, xa, ya = d["k_ai"], d["x_ai"], d["y_ai"]
keep("ai_reml_multi_f64/probes", veskar.ai_reml_multi_f64(k, xa, ya))
keep("ai_reml_multi_f64/exact", veskar.ai_reml_multi_f64(k, xa, ya, trace_probes=0))
keep("eigh_f64", veskar.eigh_f64(k[0]))
keep("matmul_f64", (veskar.matmul_f64(k[0], k[1]), veskar.matmul_f64(k[0], xa), veskar.matmul_f64(xa.T, k[1])))
keep("qr_r_f64", veskar.qr_r_f64(np.column_stack([xa, k[0][:, :40]])))
np.savez(OUT, **out)
"""

ENTRIES = [
    "lmm_reml_null_f32", "ml_loglike_null_f32", "ai_reml_null_f64", "lmm_reml_chunk_f32",
    "lmm_reml_chunk_from_snp_f32", "lmm_assoc_chunk_f32", "lmm_assoc_chunk_from_snp_f32",
    "fastlmm_reml_null_f32", "fastlmm_reml_chunk_f32", "fastlmm_assoc_chunk_f32", "fastlmm_assoc_packed_f32",
    "farmcpu_rem_dense", "farmcpu_rem_packed", "farmcpu_super_dense", "farmcpu_super_packed",
    "rsvd_packed_subset", "grm_packed_f64", "grm_packed_f32", "admx_rsvd_stream", "admx_rsvd_stream_sample",
    "ai_reml_multi_f64/probes", "ai_reml_multi_f64/exact", "lmm_reml_null_f32/ml_max", "lmm_reml_chunk_f32/ml_max",
    "eigh_f64", "matmul_f64", "qr_r_f64",
]


def standardized(g):
    return (g - g.mean(1, keepdims=True)) / (g.std(1, keepdims=True) + 1e-12)


def write_inputs(d):
    rng = np.random.default_rng(33)
    n = N_LMM
    # A kinship and its eigenpairs; markers raw and rotated; a phenotype with polygenic and
    # marker effects.
    z = standardized(rng.binomial(2, rng.uniform(0.05, 0.5, (800, 1)), (800, n)).astype(float))
    s, u = np.linalg.eigh(z.T @ z / 800)
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    gfile = rng.binomial(2, rng.uniform(0.05, 0.5, (M_FILE, 1)), (M_FILE, n)).astype(np.int8)
    g = gfile[:M_LMM].astype(np.float32)
    y = x @ [1.0, 0.3] + 0.1 * z[:200].sum(0) + 0.6 * g[:3].sum(0) + rng.normal(size=n)
    # The low-rank model: the K_LOW leading eigenpairs and the parts of X, y and the markers
    # inside and outside their span.
    s1, u1 = s[::-1][:K_LOW].copy(), np.ascontiguousarray(u[:, ::-1][:, :K_LOW])

    def parts(a):
        inside = u1.T @ a
        return inside, a - u1 @ inside

    u1tx, u2tx = parts(x)
    u1ty, u2ty = parts(y)
    g1, g2 = parts(g.T.astype(float))
    p = rng.uniform(size=M_FILE)
    p[[0, 1, 2]] = [1e-12, 1e-9, 1e-7]
    # Two dense kernels of N_AI samples for AI-REML: a genome-wide one and one of a region.
    za = standardized(rng.binomial(2, rng.uniform(0.05, 0.5, (600, 1)), (600, N_AI)).astype(float))
    k1, k2 = za.T @ za / 600, za[:60].T @ za[:60] / 60
    x_ai = np.column_stack([np.ones(N_AI), rng.normal(size=N_AI)])
    v = 0.6 * k1 + 0.4 * k2 + 0.8 * np.eye(N_AI)
    y_ai = x_ai @ [1.0, 0.3] + np.linalg.cholesky(v) @ rng.normal(size=N_AI)
    np.savez(d / "inputs.npz", s=s, xr=u.T @ x, yr=u.T @ y, ut32=u.T.astype(np.float32),
             grot=(g.astype(float) @ u).astype(np.float32), g=g, s1=s1, u1=u1, u1t32=u1.T.astype(np.float32),
             u1tx=u1tx, u2tx=u2tx, u1ty=u1ty, u2ty=u2ty, g1=np.ascontiguousarray(g1.T, np.float32),
             g2=np.ascontiguousarray(g2.T, np.float32), y=y, x=x, gfile=gfile.astype(np.float32), p=p,
             pos=np.arange(M_FILE, dtype=np.int64) * 1000 + 17, k_ai=np.stack([k1, k2]), x_ai=x_ai, y_ai=y_ai)
    return write_plink(d / "cohort", gfile)


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    d = tmp_path_factory.mktemp("blas_threads")
    prefix = write_inputs(d)
    results = []
    for threads in (1, 4):
        code = f"M_FILE = {M_FILE}\n" + CHILD.format(threads=threads, inputs=str(d / "inputs.npz"), prefix=prefix)
        results.append(run_isolated(d, code, env_threads=threads, name=f"threads{threads}",
                                    extra_env={"OPENBLAS_NUM_THREADS": threads}))
    assert {key.rsplit("/", 2)[0] for key in results[0]} == set(ENTRIES)  # nothing run goes unchecked
    return results


def differences(a, b):
    """Where the arrays' bits differ, shown as the first differing pair of values."""
    if a.dtype != b.dtype or a.shape != b.shape:
        return f"{a.dtype}{a.shape} against {b.dtype}{b.shape}"
    ne = a.reshape(-1).view(np.uint8).reshape(a.size, -1) != b.reshape(-1).view(np.uint8).reshape(b.size, -1)
    at = np.flatnonzero(ne.any(1))
    return "" if at.size == 0 else f"{at.size} values differ, first {a.flat[at[0]]!r} against {b.flat[at[0]]!r}"


@pytest.mark.parametrize("entry", ENTRIES)
def test_same_bits_for_any_blas_and_pool_thread_count(runs, entry):
    keys = sorted(key for key in runs[0] if key.rsplit("/", 2)[0] == entry)
    assert keys and keys == sorted(key for key in runs[1] if key.rsplit("/", 2)[0] == entry)
    # A fit that failed in every setting would show nothing.
    assert np.isfinite(runs[0][keys[0]].astype(float)).all()
    for key in keys:
        want = runs[0][f"{entry}/{keys[0].split('/')[-2]}/{key.split('/')[-1]}"]
        for run in runs:
            assert not differences(run[key], want), (key, differences(run[key], want))
