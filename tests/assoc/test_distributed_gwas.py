"""examples/distributed_gwas.py on a LocalCluster of two worker processes gives the same table, to
the bit, as the GLM, mixed-model and low-rank mixed-model scans of the whole set in one process,
whatever the block and chunk sizes (dividing the marker count or not)."""
import gzip
import importlib
import sys
from pathlib import Path

import numpy as np
import pytest

import veskar
from helpers.plink import write_plink

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
N, M, CAUSAL = 301, 1003, (101, 640)
LOWRANK_MARKERS = 120  # the low-rank kinship's markers: rank 120 of 301 samples
NO_PHENOTYPE = (5, 77, 78, 300)  # written as -9: left out of the scan


@pytest.fixture(scope="module")
def example():
    pytest.importorskip("dask")
    pytest.importorskip("distributed")
    # Imported by name, from a path the worker processes inherit: they unpickle its task from it.
    sys.path.insert(0, str(EXAMPLES))
    try:
        yield importlib.import_module("distributed_gwas")
    finally:
        sys.path.remove(str(EXAMPLES))


@pytest.fixture(scope="module")
def client(example):
    with example.cluster_client(workers=2, threads=1) as c:
        c.wait_for_workers(2, timeout=30)
        yield c


@pytest.fixture(scope="module", params=["some without phenotype", "all with phenotype"])
def plink_set(request, tmp_path_factory):
    """Two populations, 10% missing calls, the first marker without variation and the last without
    any call; the phenotype follows two causal markers and the population. The unused pairs of
    each row's last byte are not zero: readers must ignore them. Returns (prefix, phenotype, the
    indices of the samples scanned or None for all)."""
    rng = np.random.default_rng(20261214)
    pop = np.arange(N) % 2
    freq = rng.uniform(0.05, 0.95, size=(M, 2))
    g = rng.binomial(2, freq[:, pop]).astype(np.int8)
    g[rng.random(g.shape) < 0.1] = -9
    g[0] = 1  # the first and last markers: in every kinship
    g[-1] = -9
    dose = np.where(g < 0, 0, g).astype(np.float64)
    y = rng.normal(size=N) + 0.7 * pop + sum(0.6 * (dose[r] - dose[r].mean()) for r in CAUSAL)
    keep = None
    if request.param == "some without phenotype":
        y[list(NO_PHENOTYPE)] = -9
        keep = np.setdiff1d(np.arange(N), NO_PHENOTYPE)
    prefix = write_plink(tmp_path_factory.mktemp("dgwas") / "set", g, phenotype=y)
    bed = np.fromfile(f"{prefix}.bed", np.uint8)
    rows = bed[3:].reshape(M, (N + 3) // 4)
    rows[:, -1] |= 0b01010100  # N % 4 == 1: three padding pairs, set to "missing"
    bed.tofile(f"{prefix}.bed")
    return prefix, y, keep


def single_process_scan(prefix, y_all, keep, n_pcs=4, kinship_stride=4):
    """The whole set in one process, on the module's global pool: PCs as covariates, the packed
    GLM; the kinship of every fourth marker, its eigenvectors and the fixed-ratio mixed model; the
    leading eigenvectors of a kinship of LOWRANK_MARKERS markers and the low-rank mixed model.
    Returns the flips and each model's columns."""
    packed, _, maf, _, n = veskar.load_bed_2bit_packed(prefix)
    flip = veskar.bed_packed_row_flip_mask(packed, n)
    _, pcs, _, _ = veskar.rsvd_packed_subset(packed, n, n_pcs, sample_indices=keep)
    y = y_all if keep is None else y_all[keep]
    x = np.column_stack([np.ones(len(y)), pcs])
    glm = veskar.glmf32_packed(y, x, np.linalg.inv(x.T @ x), packed, n, flip, maf, sample_indices=keep)
    dosages = veskar.bed_packed_decode_rows_f32(packed, n, np.arange(M, dtype=np.int64), flip, maf,
                                                sample_indices=keep)
    z = dosages[::kinship_stride].copy()
    z -= z.mean(axis=1, keepdims=True)
    s, u = np.linalg.eigh((z.T @ z / z.shape[0]).astype(np.float64))
    u_t = np.ascontiguousarray(u.T)
    xcov, y_rot = u_t @ x, u_t @ y
    lbd, ml, _ = veskar.lmm_reml_null_f32(s, xcov, y_rot, -5.0, 5.0)
    lmm = veskar.lmm_assoc_chunk_from_snp_f32(s, xcov, y_rot, np.log10(lbd), dosages, u_t.astype(np.float32),
                                              nullml=ml)
    z = dosages[np.linspace(0, M - 1, LOWRANK_MARKERS).astype(np.int64)].astype(np.float64).T
    z = z[:, z.std(0) > 0]
    z = (z - z.mean(0)) / z.std(0)
    u1, sv, _ = np.linalg.svd(z / np.sqrt(z.shape[1]), full_matrices=False)
    u_rows = np.zeros((n, u1.shape[1]), np.float32)
    u_rows[slice(None) if keep is None else keep] = u1
    *_, lowrank = veskar.fastlmm_assoc_packed_f32(packed, n, flip, maf, u_rows, (sv * sv).astype(np.float32), y,
                                                  np.ascontiguousarray(x[:, 1:]), sample_indices=keep)
    return flip, {"glm": glm[:, [0, 1, -1]], "lmm": lmm, "lowrank": lowrank}


@pytest.fixture(scope="module")
def expected(plink_set):
    return single_process_scan(*plink_set)


def assert_same_bits(got, want):
    assert got.shape == want.shape
    differ = got.view(np.uint64) != want.view(np.uint64)
    assert not differ.any(), f"{int(differ.sum())} values differ, the first at {np.argwhere(differ)[0]}"


def run_example(example, client, prefix, models, block, chunk):
    null = example.fit_null(prefix, models, lowrank_markers=LOWRANK_MARKERS)
    flip, results = example.scan(client, prefix, null, M, block, chunk)
    return null, flip, results


@pytest.mark.parametrize("block, chunk, models", [
    (97, None, ("glm", "lmm", "lowrank")),  # 11 tasks, the last of 33 markers
    (250, 64, ("glm", "lmm")),              # a last task of 3 markers; chunks that divide neither
    (M, None, ("lowrank", "glm")),          # one task; the columns in their own order
    (2000, 7, ("glm",)),                    # a block past the end
    (128, 33, ("lmm",)),
    (300, 41, ("lowrank",)),
])
def test_table_is_the_single_process_scan(example, client, plink_set, expected, block, chunk, models):
    from distributed import get_task_stream

    want_flip, want = expected
    with get_task_stream(client) as stream:
        null, flip, results = run_example(example, client, plink_set[0], models, block, chunk)
    assert np.array_equal(flip, want_flip)
    want = np.hstack([want[name] for name in ("glm", "lmm", "lowrank") if name in models])
    assert_same_bits(results, want)
    assert len(null.columns()) == results.shape[1]
    tasks = -(-M // block)
    assert len(stream.data) == tasks
    if tasks > 2:
        assert len({task["worker"] for task in stream.data}) == 2  # both processes scanned


def test_scan_finds_the_causal_markers(example, client, plink_set):
    _, _, results = run_example(example, client, plink_set[0], ("glm", "lmm", "lowrank"), 250, None)
    for p in (results[:, 2], results[:, 5], results[:, 9]):
        assert set(np.argsort(p)[:2]) == set(CAUSAL)


def test_table_file_reads_back_to_the_bit(example, client, plink_set, tmp_path):
    prefix = plink_set[0]
    null, flip, results = run_example(example, client, prefix, ("glm", "lmm", "lowrank"), 250, None)
    path = tmp_path / "gwas.tsv.gz"
    example.write_table(path, prefix, null, flip, results)
    lines = gzip.open(path, "rt").read().splitlines()
    header, rows = lines[0].split("\t"), [line.split("\t") for line in lines[1:]]
    assert header == ["CHR", "SNP", "BP", "A1", "A2", "GLM_BETA", "GLM_SE", "GLM_P", "LMM_BETA", "LMM_SE",
                      "LMM_P", "LMM_P_LRT", "FASTLMM_BETA", "FASTLMM_SE", "FASTLMM_P", "FASTLMM_P_LRT"]
    bim = [line.split("\t") for line in Path(f"{prefix}.bim").read_text().splitlines()]
    assert [r[:3] for r in rows] == [[b[0], b[1], b[3]] for b in bim]
    # A1 is the allele counted: the .bim's fifth field where the set's second one is the major.
    assert [r[3:5] for r in rows] == [[b[4], b[5]] if f else [b[5], b[4]] for b, f in zip(bim, flip)]
    assert_same_bits(np.array([[float(v) for v in r[5:]] for r in rows]), results)
