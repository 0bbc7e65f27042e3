"""The genomic relationship matrix: the packed kernel against a float64 numpy restatement, its
invariances (threads, blocks, chunks), and kinship() against plink2 --make-rel and GEMMA -gk 1."""
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import veskar
from helpers.lock import assert_lock_released
from helpers.plink import pack_bed_rows, random_geno, write_plink
from helpers.processes import python_env
from helpers.vcf import dosage_calls, write_vcf

PLINK2 = shutil.which("plink2")
GEMMA = shutil.which("gemma")


def reference(geno, standardize, samples=None, min_maf=0.0):
    """(Z'Z, pair counts, markers that vary) of dosages with -9 missing, in float64: frequencies
    over the selected samples' calls, a missing call at the mean. A marker varies when its calls
    are not all alike (GEMMA's rule); the pair counts take every marker counted (plink2's)."""
    g = np.asarray(geno, dtype=np.float64)
    if samples is not None:
        g = g[:, samples]
    called = g >= 0
    g = np.where(called, g, np.nan)
    with np.errstate(invalid="ignore"):
        p = np.nansum(g, axis=1) / (2 * called.sum(axis=1))
    counted = called.any(axis=1) & (np.minimum(p, 1 - p) >= min_maf)
    alike = np.nanmin(g, axis=1, initial=np.inf) == np.nanmax(g, axis=1, initial=-np.inf)
    varies = counted & ~alike
    z = g[varies] - 2 * p[varies, None]
    if standardize:
        z /= np.sqrt(2 * p[varies] * (1 - p[varies]))[:, None]
    z = np.where(np.isnan(z), 0.0, z)
    c = called[counted].astype(np.float64)
    return z.T @ z, c.T @ c, int(varies.sum())


def assert_near(got, ref, rel=1e-6):
    """kinship()'s bound: float32 products summed in float64 agree with a float64 matrix to
    `rel` of its largest element."""
    got = np.asarray(got)
    assert got.shape == ref.shape
    assert np.abs(got - ref).max() <= rel * np.abs(ref).max()


@pytest.fixture
def cohort(rng):
    # More samples than one output tile, rows with many and with few missing calls (the pair
    # counts take two paths), a monomorphic and an uncalled marker, and markers heterozygous in
    # every call (z = 0 though 2p(1 - p) = 1/2), with and without missing calls.
    n, m = 530, 300
    g = random_geno(rng, m, n, missing=0.05, p=rng.uniform(0.03, 0.97, size=m))
    few = random_geno(rng, 100, n, missing=0.0)
    few[rng.random(few.shape) < 0.004] = -9
    g[100:200] = few
    g[10] = 2
    g[11] = -9
    g[12, :] = 0
    g[12, ::3] = -9
    g[13] = 1
    g[14] = 1
    g[14, ::7] = -9
    return g, pack_bed_rows(g), n


@pytest.mark.parametrize("standardize", [True, False])
@pytest.mark.parametrize("subset", [False, True])
def test_kernel_equals_numpy(cohort, rng, standardize, subset):
    g, packed, n = cohort
    samples = rng.permutation(n)[:517] if subset else None
    k = n if samples is None else len(samples)
    out, pairs = np.zeros((k, k)), np.zeros((k, k))
    sel = None if samples is None else samples.astype(np.int64)
    used = veskar.grm_packed_f64(packed, n, out, pair_counts=pairs, sample_indices=sel, standardize=standardize)
    zz, cc, varies = reference(g, standardize, samples)
    assert used == varies
    np.testing.assert_allclose(out, zz, rtol=1e-12, atol=1e-12 * np.abs(zz).max())
    assert np.array_equal(pairs, cc)
    assert np.array_equal(out, out.T)


def test_min_maf_leaves_markers_out(cohort):
    g, packed, n = cohort
    out, pairs = np.zeros((n, n)), np.zeros((n, n))
    used = veskar.grm_packed_f64(packed, n, out, pair_counts=pairs, min_maf=0.1)
    zz, cc, varies = reference(g, True, min_maf=0.1)
    assert used == varies < 297
    np.testing.assert_allclose(out, zz, rtol=1e-12, atol=1e-12 * np.abs(zz).max())
    assert np.array_equal(pairs, cc)


def grm(packed, n, pieces=((0, None),), **kw):
    out, pairs = np.zeros((n, n)), np.zeros((n, n))
    for a, b in pieces:
        veskar.grm_packed_f64(packed[a:b], n, out, pair_counts=pairs, **kw)
    return out, pairs


def test_same_bits_for_any_thread_count_and_cut_at_block_multiples(cohort):
    _, packed, n = cohort
    one = grm(packed, n, threads=1, block=32)
    assert all(np.array_equal(a, b) for a, b in zip(one, grm(packed, n, threads=4, block=32)))
    assert all(np.array_equal(a, b) for a, b in zip(one, grm(packed, n, threads=3, block=32)))
    cut = grm(packed, n, pieces=((0, 64), (64, 96), (96, None)), threads=4, block=32)
    assert all(np.array_equal(a, b) for a, b in zip(one, cut))


@pytest.mark.parametrize("block", [1, 7, 300])
def test_block_size_changes_rounding_only(cohort, block):
    _, packed, n = cohort
    base = grm(packed, n)
    other = grm(packed, n, block=block)
    np.testing.assert_allclose(other[0], base[0], rtol=1e-13, atol=1e-13 * np.abs(base[0]).max())
    assert np.array_equal(other[1], base[1])


def test_kernel_refusals(cohort):
    _, packed, n = cohort
    with pytest.raises(RuntimeError, match=r"out must be \(530, 530\), got \(4, 4\)"):
        veskar.grm_packed_f64(packed, n, np.zeros((4, 4)))
    with pytest.raises(RuntimeError, match="out must be contiguous"):
        veskar.grm_packed_f64(packed, n, np.zeros((n, n)).T)
    with pytest.raises(RuntimeError, match="min_maf must be within"):
        veskar.grm_packed_f64(packed, n, np.zeros((n, n)), min_maf=0.6)
    with pytest.raises(TypeError):
        veskar.grm_packed_f64(packed, n, np.zeros((n, n), dtype=np.float32))
    shared = np.zeros((n, n))
    with pytest.raises(RuntimeError, match="output pair_counts shares memory with out"):
        veskar.grm_packed_f64(packed, n, shared, pair_counts=shared)
    raw = np.zeros(n * n)
    view = raw.view(np.uint8)[: 2 * 133].reshape(2, 133)
    with pytest.raises(RuntimeError, match="output out shares memory with packed"):
        veskar.grm_packed_f64(view, n, raw.reshape(n, n))


# ---- float32 products, summed in float64 -------------------------------------------------------

@pytest.fixture
def wide_cohort(rng):
    # More samples than one float32 output tile and more varying markers than one decoded strip,
    # rows with many and with few missing calls, rare variants (large z), a monomorphic, an
    # uncalled and an all-heterozygous marker.
    n, m = 1100, 700
    g = random_geno(rng, m, n, missing=0.05, p=rng.uniform(0.003, 0.997, size=m))
    few = random_geno(rng, 200, n, missing=0.0)
    few[rng.random(few.shape) < 0.002] = -9
    g[100:300] = few
    g[10] = 2
    g[11] = -9
    g[12] = 1
    g[12, ::5] = -9
    return g, pack_bed_rows(g), n


def grm32(packed, n, pieces=((0, None),), standardize=True, sel=None, **kw):
    k = n if sel is None else len(sel)
    out = np.zeros((k, k))
    missing = np.zeros(k + 1, dtype=np.int64) if standardize else None
    used = 0
    for a, b in pieces:
        used += veskar.grm_packed_f32(packed[a:b], n, out, missing=missing, sample_indices=sel,
                                      standardize=standardize, **kw)
    veskar.grm_finish(out, missing=missing, n_markers=used, threads=kw.get("threads", 0))
    return out, missing, used


@pytest.mark.parametrize("standardize", [True, False])
@pytest.mark.parametrize("subset", [False, True])
def test_f32_kernel_agrees_with_numpy_float64(wide_cohort, rng, standardize, subset):
    g, packed, n = wide_cohort
    samples = rng.permutation(n)[:1050] if subset else None
    sel = None if samples is None else samples.astype(np.int64)
    out, missing, used = grm32(packed, n, standardize=standardize, sel=sel)
    zz, cc, varies = reference(g, standardize, samples)
    ref = zz / cc if standardize else zz / varies
    assert used == varies
    assert np.abs(out - ref).max() <= 1e-6 * np.abs(ref).max()
    assert np.array_equal(out, out.T)
    if standardize:
        gs = g if samples is None else g[:, samples]
        counted = (gs >= 0).any(axis=1)
        assert missing[-1] == counted.sum()
        assert np.array_equal(missing[:-1], (gs[counted] < 0).sum(axis=0))


def test_f32_same_bits_for_any_thread_count_and_cut_at_block_multiples(wide_cohort):
    _, packed, n = wide_cohort
    one = grm32(packed, n, threads=1, block=256)
    for threads in (2, 4):
        other = grm32(packed, n, threads=threads, block=256)
        assert np.array_equal(one[0], other[0]) and np.array_equal(one[1], other[1])
    cut = grm32(packed, n, pieces=((0, 256), (256, 512), (512, None)), threads=3, block=256)
    assert np.array_equal(one[0], cut[0]) and np.array_equal(one[1], cut[1])


def test_f32_min_maf_and_block_size(cohort):
    g, packed, n = cohort
    out, _, used = grm32(packed, n, min_maf=0.1, block=7)
    zz, cc, varies = reference(g, True, min_maf=0.1)
    assert used == varies < 297
    assert np.abs(out - zz / cc).max() <= 1e-6 * np.abs(zz / cc).max()


def test_f32_kernel_and_finish_refusals(cohort):
    _, packed, n = cohort
    with pytest.raises(RuntimeError, match=r"missing must have n_sel \+ 1 = 531 elements, got 530"):
        veskar.grm_packed_f32(packed, n, np.zeros((n, n)), missing=np.zeros(n, dtype=np.int64))
    with pytest.raises(RuntimeError, match=r"out must be \(530, 530\), got \(4, 4\)"):
        veskar.grm_packed_f32(packed, n, np.zeros((4, 4)))
    with pytest.raises(RuntimeError, match="block must be > 0"):
        veskar.grm_packed_f32(packed, n, np.zeros((n, n)), block=0)
    raw = np.zeros(n * n)
    with pytest.raises(RuntimeError, match="shares memory"):
        veskar.grm_packed_f32(packed, n, raw.reshape(n, n), missing=raw[: n + 1].view(np.int64))
    sums = np.array([[4.0, 0.0], [2.0, 6.0]])
    with pytest.raises(ValueError, match="n_markers must be > 0"):
        veskar.grm_finish(sums)
    # Sample 0 misses both markers counted: it shares none with 1 (nor with itself).
    kept = sums.copy()
    with pytest.raises(ValueError, match="samples 0 and 0 share no called marker"):
        veskar.grm_finish(sums, missing=np.array([2, 0, 2], dtype=np.int64))
    assert np.array_equal(sums, kept)
    with pytest.raises(RuntimeError, match=r"missing\[1\] must be >= 0, got -1"):
        veskar.grm_finish(sums, missing=np.array([0, -1, 2], dtype=np.int64))


@pytest.fixture
def bfile(tmp_path, rng):
    n, m = 57, 700
    g = random_geno(rng, m, n, missing=0.04, p=rng.uniform(0.05, 0.95, size=m))
    g[3] = 0  # monomorphic: plink2 counts it, GEMMA does not
    prefix = write_plink(tmp_path / "k", g, phenotype=rng.normal(size=n))
    return prefix, g, n


@pytest.fixture
def alike_bfile(bfile, tmp_path):
    """bfile with two markers heterozygous in every call (one with missing calls): they do not
    vary, so GEMMA leaves them out, while plink2 counts their calls."""
    _, g, n = bfile
    g = g.copy()
    g[4] = 1
    g[5] = 1
    g[5, ::4] = -9
    return write_plink(tmp_path / "alike", g, phenotype=np.random.default_rng(4).normal(size=n)), g, n


def test_kinship_by_iid_and_chunk_invariance(alike_bfile):
    prefix, g, n = alike_bfile
    frame = veskar.kinship(prefix)
    assert list(frame.index) == [f"s{j}" for j in range(n)] and frame.index.name == "IID"
    assert list(frame.columns) == list(frame.index)
    zz, cc, varies = reference(g, True)
    assert_near(frame.to_numpy(), zz / cc)
    assert frame.attrs["N_MARKERS"] == varies
    small = veskar.kinship(prefix, chunk=1, threads=2)  # chunks are whole kernel blocks
    assert np.array_equal(small.to_numpy(), frame.to_numpy())
    pick = ["s9", "s2", "s40"]
    part = veskar.kinship(prefix, samples=pick, standardize=False)
    zz, _, varies = reference(g, False, samples=[9, 2, 40])
    assert_near(part.to_numpy(), zz / varies)
    assert list(part.index) == pick


@pytest.mark.parametrize("bgzip", [False, True])
def test_kinship_of_a_vcf(bfile, tmp_path, bgzip):
    # The VCF holds the same calls as copies of ALT, written in plain Python: its matrix is the
    # reference's, whichever allele is counted, and does not depend on the chunk either.
    prefix, g, n = bfile
    calls = dosage_calls(g)
    records = [("1", j + 1, "A", "G", list(calls[j])) for j in range(len(g))]
    vcf = write_vcf(tmp_path / "k.vcf.gz" if bgzip else tmp_path / "k.vcf", [f"s{j}" for j in range(n)],
                    records, bgzip=bgzip)
    frame = veskar.kinship(vcf)
    zz, cc, varies = reference(g, True)
    assert_near(frame.to_numpy(), zz / cc)
    assert list(frame.index) == [f"s{j}" for j in range(n)] and frame.attrs["N_MARKERS"] == varies
    assert np.array_equal(veskar.kinship(vcf, chunk=256, threads=3).to_numpy(), frame.to_numpy())
    part = veskar.kinship(vcf, samples=["s9", "s2", "s40"], standardize=False)
    zz, _, varies = reference(g, False, samples=[9, 2, 40])
    assert_near(part.to_numpy(), zz / varies)
    with veskar.VcfChunkReader(vcf) as reader, pytest.raises(TypeError, match="not an open reader"):
        veskar.kinship(reader)


def test_kinship_refusals(bfile, tmp_path):
    prefix, _, _ = bfile
    with pytest.raises(ValueError, match="samples: 1 not in .*'nobody'"):
        veskar.kinship(prefix, samples=["s1", "nobody"])
    with pytest.raises(ValueError, match="more than once"):
        veskar.kinship(prefix, samples=["s1", "s1"])
    with pytest.raises(ValueError, match="threads must be ≥ 0"):
        veskar.kinship(prefix, threads=-1)
    with pytest.raises(ValueError, match="maf must be within"):
        veskar.kinship(prefix, maf=0.7)
    with pytest.raises(FileNotFoundError) as err:
        veskar.kinship(tmp_path / "absent.bed")
    assert err.value.filename == str(tmp_path / "absent.bed")


@pytest.mark.skipif(PLINK2 is None, reason="plink2 is not installed")
@pytest.mark.parametrize("data", ["bfile", "alike_bfile"])
def test_kinship_matches_plink2_make_rel(data, request, tmp_path):
    prefix, _, n = request.getfixturevalue(data)
    subprocess.run([PLINK2, "--bfile", prefix, "--make-rel", "square", "--threads", "1", "--out", str(tmp_path / "p")],
                   check=True, capture_output=True)
    theirs = np.loadtxt(tmp_path / "p.rel")
    ids = pd.read_csv(tmp_path / "p.rel.id", sep="\t")["IID"].astype(str).tolist()
    ours = veskar.kinship(prefix).loc[ids, ids].to_numpy()
    # plink2 writes six significant digits.
    np.testing.assert_allclose(ours, theirs, rtol=1e-5, atol=1e-6)


@pytest.mark.skipif(GEMMA is None, reason="GEMMA is not installed")
@pytest.mark.parametrize("data", ["bfile", "alike_bfile"])
def test_kinship_matches_gemma_gk1(data, request, tmp_path):
    prefix, _, _ = request.getfixturevalue(data)
    subprocess.run([GEMMA, "-bfile", prefix, "-gk", "1", "-maf", "0", "-miss", "1", "-o", "k"], cwd=tmp_path,
                   check=True, capture_output=True)
    theirs = np.loadtxt(tmp_path / "output" / "k.cXX.txt")
    ours = veskar.kinship(prefix, standardize=False).to_numpy()
    assert_near(ours, theirs)


def test_ctrl_c_stops_the_kernel_between_blocks(tmp_path):
    # Thousands of blocks of one marker, interrupted after half a second: the kernel stops at the
    # next block with its own message, long before it would have finished.
    code = textwrap.dedent("""
        import os, signal, threading, time, numpy as np, veskar
        rng = np.random.default_rng(0)
        packed = rng.integers(0, 256, size=(200000, 250), dtype=np.uint8)
        out = np.zeros((1000, 1000))
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        t0 = time.perf_counter()
        try:
            veskar.grm_packed_f64(packed, 1000, out, block=1, threads=1)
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
    _, packed, n = cohort
    assert_lock_released(lambda: grm(np.tile(packed, (8, 1)), n, threads=1))


# ---- the labelled kinship and its files -------------------------------------------------------

@pytest.mark.parametrize("form", ["tsv", "gcta", "gemma"])
def test_kinship_files_round_trip(bfile, tmp_path, form):
    prefix, g, n = bfile
    frame = veskar.kinship(prefix)
    zz, cc, _ = reference(g, True)
    path = tmp_path / ("k" if form == "gcta" else f"k.{form}")
    written = veskar.write_kinship(frame, path, format=form)
    back = veskar.read_kinship(written[0])
    if form == "gemma":  # a bare matrix: no IDs
        assert isinstance(back, np.ndarray)
        values = back
    else:
        assert list(back.index) == list(frame.index) and list(back.columns) == list(frame.columns)
        values = back.to_numpy()
    # GCTA's binary form is float32; the text forms keep every bit.
    tol = {"rtol": 1e-7, "atol": 1e-7 * np.abs(zz / cc).max()} if form == "gcta" else {"rtol": 0, "atol": 0}
    np.testing.assert_allclose(values, frame.to_numpy(), **tol)
    assert_near(values, zz / cc)
    if form == "gcta":
        assert [os.path.basename(w) for w in written] == ["k.grm.bin", "k.grm.id", "k.grm.N.bin"]
        ids = (tmp_path / "k.grm.id").read_text().splitlines()
        assert ids == [f"{i}\t{i}" for i in frame.index]
        tri = np.fromfile(tmp_path / "k.grm.bin", dtype="<f4")
        lower = np.tril_indices(n)
        np.testing.assert_array_equal(tri, frame.to_numpy()[lower].astype(np.float32))
        assert np.fromfile(tmp_path / "k.grm.N.bin", dtype="<f4").shape == tri.shape


@pytest.mark.parametrize("form", ["tsv", "gcta", "gemma"])
def test_kinship_without_pandas_writes_the_same_files(bfile, tmp_path, form):
    # as_frame=False hands back the same matrix as a named tuple; its files are the frame's, byte
    # for byte, and a matrix that is not square for its IDs is refused.
    prefix, _, n = bfile
    frame = veskar.kinship(prefix)
    bare = veskar.kinship(prefix, as_frame=False)
    assert bare.iid == list(frame.index) and bare.n_markers == frame.attrs["N_MARKERS"]
    assert np.array_equal(bare.matrix, frame.to_numpy())
    name = "k" if form == "gcta" else f"k.{form}"
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    a = veskar.write_kinship(frame, tmp_path / "a" / name, format=form)
    b = veskar.write_kinship(bare, tmp_path / "b" / name, format=form)
    assert [open(x, "rb").read() for x in a] == [open(x, "rb").read() for x in b]
    with pytest.raises(ValueError, match=r"a 57 x 57 matrix is expected, got shape \(57, 56\)"):
        veskar.write_kinship(bare._replace(matrix=bare.matrix[:, 1:]), tmp_path / "c.tsv")
    with pytest.raises(TypeError, match="expected a kinship DataFrame indexed by IID, not list"):
        veskar.write_kinship([[1.0]], tmp_path / "d.tsv")


@pytest.mark.parametrize("form", ["frame", "tsv", "gcta", "gemma", "array"])
def test_every_kinship_form_gives_the_same_mixed_model(bfile, tmp_path, form):
    prefix, g, n = bfile
    y = np.random.default_rng(8).normal(size=n)
    pheno = pd.Series(y, index=pd.Index([f"s{j}" for j in range(n)], name="IID"), name="y")
    frame = veskar.kinship(prefix, standardize=False)
    given = {"frame": frame, "array": frame.to_numpy()}.get(form)
    if given is None:
        given = veskar.write_kinship(frame, tmp_path / ("k" if form == "gcta" else "k.txt"), format=form)[0]
    table = veskar.gwas(prefix, pheno.iloc[5:], model="lmm", kinship=given)
    # The same matrix, kept in memory: every form read back gives its scan (GCTA's to float32).
    direct = veskar.gwas(prefix, pheno.iloc[5:], model="lmm", kinship=frame)
    tol = {"rtol": 1e-5, "atol": 1e-9} if form == "gcta" else {"rtol": 0, "atol": 0}
    np.testing.assert_allclose(table["P"], direct["P"], **tol)
    np.testing.assert_allclose(table.attrs["H2"], direct.attrs["H2"], **tol)
    h2 = veskar.heritability(pheno, frame if form in ("frame", "array", "gemma") else given)
    assert 0 <= h2.loc["V(G)", "SHARE"] <= 1


def test_an_unlabelled_kinship_of_another_size_is_refused(bfile):
    prefix, _, n = bfile
    y = pd.Series(np.arange(n, dtype=float), index=[f"s{j}" for j in range(n)], name="y")
    frame = veskar.kinship(prefix, standardize=False)
    analysed = frame.to_numpy()[5:, 5:]  # the analysed samples' slice: no IDs to say which they are
    with pytest.raises(ValueError, match=f"unlabelled {n - 5} x {n - 5} matrix.*{n} samples"):
        veskar.gwas(prefix, y.iloc[5:], model="lmm", kinship=analysed)
    bare = os.path.join(os.path.dirname(prefix), "bare.txt")
    veskar.write_kinship(frame, bare, format="gemma")
    with pytest.raises(ValueError, match="without sample IDs"):
        veskar.heritability(y, bare)
