"""BedChunkReader: QC against a numpy restatement, chunking and window invariance, selections, errors."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import veskar
from helpers.chunks import read_all, selected_columns, site_tuples
from helpers.plink import random_geno, write_plink
from helpers.processes import python_env
from helpers.qc import qc_reference, reader_qc_reference


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    """60 samples x 400 markers with varied frequencies, missingness and some edge rows."""
    rng = np.random.default_rng(11)
    g = random_geno(rng, 400, 60, missing=0.08)
    g[5] = -9                       # all missing
    g[6] = 1                        # all heterozygous
    g[7] = 2                        # monomorphic alt
    g[8, :30] = -9                  # half missing
    g[9] = 0
    sites = [("1" if i < 250 else "2", 100 * (i // 2), "C", "T") for i in range(400)]  # pairs share a position
    prefix = write_plink(tmp_path_factory.mktemp("cohort") / "c", g, sites=sites)
    return prefix, g, sites


QC_CASES = [
    dict(),
    dict(fill_missing=False),
    dict(maf_threshold=0.1),
    dict(maf_threshold=0.6),
    dict(max_missing_rate=0.05, fill_missing=False),
    dict(max_missing_rate=0.5, maf_threshold=0.05),
    dict(model="dom", het_threshold=0.3),
    dict(model="HET", het_threshold=0.0, fill_missing=False),
    dict(model="rec", het_threshold=0.5),
    dict(maf_threshold=-1.0, max_missing_rate=5.0),
]


@pytest.mark.parametrize("qc", QC_CASES)
@pytest.mark.parametrize("samples", [None, [5, 0, 59, 17, 3, 44, 2]])
def test_qc_matches_numpy_restatement(cohort, qc, samples):
    prefix, g, sites = cohort
    r = veskar.BedChunkReader(prefix, sample_indices=samples, **qc)
    geno, got_sites, _ = read_all(r, 37)
    sub = g if samples is None else g[:, samples]
    kept, want, flips = reader_qc_reference(sub, qc)
    np.testing.assert_array_equal(geno, want)
    assert site_tuples(got_sites) == [
        (sites[i][0], sites[i][1]) + ((sites[i][3], sites[i][2]) if f else (sites[i][2], sites[i][3]))
        for i, f in zip(kept, flips)]
    if qc.get("maf_threshold") == 0.6:
        assert geno.shape[0] == 0
    elif not qc:
        assert 0 < sum(flips) < len(kept)  # the default path both keeps and turns markers


def test_window_and_chunk_size_invariance(tmp_path, rng):
    # 300 bytes a marker: 1 MiB holds 3495 markers, so a 1 MiB window must move.
    g = random_geno(rng, 5000, 1200, missing=0.05)
    prefix = write_plink(tmp_path / "w", g)
    base = read_all(veskar.BedChunkReader(prefix, maf_threshold=0.05), 10**6)
    assert 0 < base[0].shape[0] < 5000 and base[2] == [base[0].shape[0]]
    for kw, chunk in [(dict(mmap_window_mb=1), 10**6), (dict(mmap_window_mb=1), 777), (dict(), 1), (dict(), 999)]:
        geno, sites, _ = read_all(veskar.BedChunkReader(prefix, maf_threshold=0.05, **kw), chunk)
        np.testing.assert_array_equal(geno, base[0])
        assert site_tuples(sites) == site_tuples(base[1])
    sel = dict(sample_ids=[f"s{j}" for j in range(1199, -1, -3)])
    a = read_all(veskar.BedChunkReader(prefix, mmap_window_mb=1, **sel), 1000)
    b = read_all(veskar.BedChunkReader(prefix, **sel), 4096)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[0].shape == (5000, 400)


def test_chunk_sizes_and_exhaustion(tmp_path):
    g = np.tile(np.array([0, 1, 2, 1], np.int8), (10, 1))
    prefix = write_plink(tmp_path / "t", g)
    r = veskar.BedChunkReader(prefix)
    with pytest.raises(ValueError, match="^chunk_size must be > 0$"):
        r.next_chunk(0)
    assert [r.next_chunk(chunk_size=4)[0].shape[0] for _ in range(3)] == [4, 4, 2]
    assert r.next_chunk(4) is None and r.next_chunk(10**18) is None
    with pytest.raises(OverflowError):
        r.next_chunk(-1)


@pytest.mark.parametrize(
    "kw, markers",
    [
        (dict(snp_indices=[5, 1, 3, 399, 0]), [5, 1, 3, 399, 0]),
        (dict(snp_indices=np.array([7, 2], np.uint64).tolist()), [7, 2]),
        (dict(snp_range=(10, 20)), list(range(10, 20))),
        (dict(snp_range=(0, 400)), list(range(400))),
        (dict(bim_range=("1", 200, 450)), list(range(4, 10))),
        (dict(bim_range=("2", 12500, 12500)), [250, 251]),
        (dict(bim_range=("chr9", 0, 10)), []),
        (dict(snp_sites=[("2", 13000), ("1", 0), ("2", 13000)]), [260, 261, 0, 1, 260, 261]),
    ],
)
@pytest.mark.parametrize("samples", [None, dict(sample_ids=["s3", "s0", "s59"]), dict(sample_indices=[2, 0, 1])])
def test_selections_give_the_sub_matrix_in_order(cohort, kw, markers, samples):
    prefix, g, sites = cohort
    samples = samples or {}
    r = veskar.BedChunkReader(prefix, fill_missing=False, **kw, **samples)
    assert r.n_snps == len(markers)
    cols = selected_columns(60, samples, "s")
    assert r.n_samples == len(cols) and r.sample_ids == [f"s{j}" for j in cols]
    geno, got_sites, _ = read_all(r, 3)
    kept, want, flips = qc_reference(g[markers][:, cols], fill=False)
    np.testing.assert_array_equal(geno, want)
    assert [(s.chrom, s.pos) for s in got_sites] == [sites[markers[k]][:2] for k in kept]


def test_duplicate_ids_and_reordered_full_selection(tmp_path):
    g = np.array([[0, 1, 1], [2, 0, 0]], np.int8)
    prefix = write_plink(tmp_path / "d", g, sample_ids=["s1", "x", "s1"])
    geno, _, _ = read_all(veskar.BedChunkReader(prefix, sample_ids=["s1"], fill_missing=False), 5)
    np.testing.assert_array_equal(geno[:, 0], [1, 0])  # the last occurrence of a repeated ID
    r = veskar.BedChunkReader(prefix, sample_indices=[2, 0, 1])
    assert r.sample_ids == ["s1", "s1", "x"]
    np.testing.assert_array_equal(read_all(r, 5)[0], [[1, 0, 1], [0, 2, 0]])


def test_none_is_the_same_as_absent(cohort):
    prefix, _, _ = cohort
    names = ["maf_threshold", "max_missing_rate", "fill_missing", "snp_range", "snp_indices", "bim_range",
             "snp_sites", "sample_ids", "sample_indices", "mmap_window_mb", "model", "het_threshold"]
    a = read_all(veskar.BedChunkReader(prefix, **{n: None for n in names}), 50)
    b = read_all(veskar.BedChunkReader(prefix), 50)
    np.testing.assert_array_equal(a[0], b[0])


ERRORS = [
    # options come first, before any file is touched
    (dict(prefix="/nonexistent/x", model="ADDITIVE"), ValueError, "model must be one of: add, dom, rec, het"),
    (dict(model=" add"), ValueError, "model must be one of: add, dom, rec, het"),
    (dict(model="add", het_threshold=0.7), ValueError, "het_threshold must be within [0, 0.5]"),
    (dict(het_threshold=float("nan")), ValueError, "het_threshold must be within [0, 0.5]"),
    (dict(het_threshold=-0.01), ValueError, "het_threshold must be within [0, 0.5]"),
    (dict(model="bad", het_threshold=0.9), ValueError, "model must be one of: add, dom, rec, het"),
    (dict(prefix="/nonexistent/x", mmap_window_mb=1, snp_indices=[0]), ValueError,
     "mmap_window_mb does not support snp_range/snp_indices/bim_range"),
    (dict(mmap_window_mb=2, snp_range=(0, 1)), ValueError,
     "mmap_window_mb does not support snp_range/snp_indices/bim_range"),
    (dict(mmap_window_mb=2, bim_range=("1", 0, 1)), ValueError,
     "mmap_window_mb does not support snp_range/snp_indices/bim_range"),
    (dict(mmap_window_mb=0), RuntimeError, "mmap_window_mb must be > 0"),
    (dict(prefix="/nonexistent/x"), FileNotFoundError, "/nonexistent/x.fam: No such file or directory (os error 2)"),
    # samples before markers
    (dict(sample_ids=["s1"], sample_indices=[0], snp_range=(0, 1), snp_indices=[0]), RuntimeError,
     "Provide only one of sample_ids or sample_indices"),
    (dict(sample_indices=[]), RuntimeError, "sample_indices is empty"),
    (dict(sample_indices=[0, 0]), RuntimeError, "duplicate sample index: 0"),
    (dict(sample_indices=[60, 60]), RuntimeError, "sample index out of range: 60"),
    (dict(sample_indices=[3, 70, 3]), RuntimeError, "sample index out of range: 70"),
    (dict(sample_ids=[]), RuntimeError, "sample_ids is empty"),
    (dict(sample_ids=["S1"]), RuntimeError, "sample id not found: S1"),
    (dict(sample_ids=[" s1"]), RuntimeError, "sample id not found:  s1"),
    (dict(sample_ids=["s1", "s2", "s1"]), RuntimeError, "duplicate sample id: s1"),
    (dict(snp_range=(0, 2), snp_indices=[1]), RuntimeError,
     "Provide only one of snp_range, snp_indices, bim_range, or snp_sites"),
    (dict(bim_range=("1", 5, 1), snp_sites=[]), RuntimeError,
     "Provide only one of snp_range, snp_indices, bim_range, or snp_sites"),
    (dict(snp_range=(5, 5)), RuntimeError, "invalid snp_range: (5, 5)"),
    (dict(snp_range=(0, 401)), RuntimeError, "invalid snp_range: (0, 401)"),
    (dict(snp_indices=[]), RuntimeError, "snp_indices is empty"),
    (dict(snp_indices=[400, 400]), RuntimeError, "snp index out of range: 400"),
    (dict(snp_indices=[3, 1, 3]), RuntimeError, "duplicate snp index: 3"),
    (dict(bim_range=("1", 500, 100)), RuntimeError, "bim_range start > end"),
    (dict(snp_sites=[]), RuntimeError, "snp_sites is empty"),
    (dict(snp_sites=[("1", 0), ("chr1", 0)]), RuntimeError, "snp site not found: (chr1, 0)"),
    # conversion errors of the boundary
    (dict(snp_range=[0, 2]), TypeError, "snp_range"),
    (dict(snp_range=(0, 1, 2)), TypeError, "snp_range"),
    (dict(sample_ids="s1"), TypeError, "sample_ids"),
    (dict(snp_sites=[["1", 0]]), TypeError, "snp_sites"),
    (dict(bim_range=("1", 0, 2**31)), OverflowError, "bim_range"),
    (dict(sample_indices=[-1]), OverflowError, "sample_indices"),
    (dict(mmap_window_mb=-1), OverflowError, "mmap_window_mb"),
    (dict(fill_missing=1), TypeError, "fill_missing"),
]


@pytest.mark.parametrize("kw, exc, message", ERRORS)
def test_constructor_errors(cohort, kw, exc, message):
    kw = dict(kw)
    prefix = kw.pop("prefix", cohort[0])
    with pytest.raises(exc) as info:
        veskar.BedChunkReader(prefix, **kw)
    if exc in (TypeError, OverflowError):
        assert message in str(info.value)
    else:
        assert str(info.value) == message


def test_window_refuses_a_marker_list_at_read_time(cohort):
    r = veskar.BedChunkReader(cohort[0], mmap_window_mb=1, snp_sites=[("1", 100)])
    assert r.n_snps == 2
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^windowed mmap does not support random SNP access$"):
            r.next_chunk(5)


def test_keeps_model_flag_and_accepts_model_case(cohort):
    prefix, g, _ = cohort
    # All-heterozygous row 6 passes the additive model and fails every band model.
    add = read_all(veskar.BedChunkReader(prefix, snp_indices=[6]), 5)[0]
    dom = read_all(veskar.BedChunkReader(prefix, snp_indices=[6], model="DOM"), 5)[0]
    assert add.shape[0] == 1 and dom.shape[0] == 0


def test_unbound_method_and_readonly_getters(cohort):
    r = veskar.BedChunkReader(cohort[0])
    with pytest.raises(TypeError):
        veskar.BedChunkReader.next_chunk(veskar.SiteInfo("1", 1, "A", "G"), 5)
    with pytest.raises(AttributeError):
        r.n_snps = 3
    with pytest.raises(TypeError):
        class Sub(veskar.BedChunkReader):
            pass
    assert veskar.BedChunkReader.__text_signature__.startswith("(prefix, maf_threshold=None")
    assert veskar.BedChunkReader.next_chunk.__text_signature__ == "($self, chunk_size, out=None)"


def test_chunks_own_their_memory(cohort):
    r = veskar.BedChunkReader(cohort[0])
    geno, _ = r.next_chunk(10)
    first = geno.copy()
    del r
    r2 = veskar.BedChunkReader(cohort[0])
    r2.next_chunk(10)
    np.testing.assert_array_equal(geno, first)
    assert geno.base is not None and geno.flags.writeable


def test_results_do_not_depend_on_the_pool_size(tmp_path, rng):
    # Batches this large go to the global pool; its size is fixed per process, so compare processes.
    g = random_geno(rng, 2000, 700, missing=0.05)
    prefix = write_plink(tmp_path / "t", g)
    script = textwrap.dedent(f"""
        import hashlib, veskar
        r = veskar.BedChunkReader({prefix!r}, maf_threshold=0.1, sample_indices=list(range(699, -1, -2)))
        h = hashlib.sha256()
        while (c := r.next_chunk(1500)) is not None:
            h.update(c[0].tobytes())
            h.update(repr([(s.pos, s.alt_allele) for s in c[1]]).encode())
        r = veskar.BedChunkReader({prefix!r})
        while (c := r.next_chunk(1500)) is not None:
            h.update(c[0].tobytes())
        print(h.hexdigest())
    """)
    digests = set()
    for threads in ("1", "3", "8"):
        out = subprocess.run([sys.executable, "-c", script], env=python_env(VESKAR_NUM_THREADS=threads), check=True,
                             capture_output=True, text=True)
        digests.add(out.stdout.strip())
    assert len(digests) == 1


@pytest.mark.parametrize("qc", [dict(), dict(fill_missing=False)])
@pytest.mark.parametrize("n_samples", [4100, 4101])
def test_batches_past_the_caches_decode_alike(tmp_path, rng, n_samples, qc):
    # One chunk of 2,100 markers is over 32 MiB of float32: its rows are streamed to memory; with
    # an odd sample count every other row is unaligned and takes the plain stores.
    g = random_geno(rng, 2100, n_samples, missing=0.05)
    prefix = write_plink(tmp_path / "big", g)
    kept, want, _ = reader_qc_reference(g, qc)
    assert 0 < len(kept) and want.nbytes >= 32 << 20
    np.testing.assert_array_equal(veskar.BedChunkReader(prefix, **qc).next_chunk(2100)[0], want)
    out = np.full((2100, n_samples), np.nan, np.float32)
    np.testing.assert_array_equal(veskar.BedChunkReader(prefix, **qc).next_chunk(2100, out=out)[0], want)
