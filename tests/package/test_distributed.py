"""gwas(client=) on a LocalCluster of two worker processes gives the same table, to the bit, as
gwas() in one process, whatever the block and chunk sizes (dividing the marker count or not); the
example's command line runs on it."""
import os
import shutil
import signal
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import veskar
from helpers.frames import exact_floats
from helpers.plink import write_plink
from helpers.processes import python_command, python_env
from helpers.study import make_study
from veskar import distributed

pd = pytest.importorskip("pandas")
pytest.importorskip("distributed")

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "distributed_gwas.py"
N, M, CAUSAL = 301, 1003, (101, 640)
NO_PHENOTYPE = (5, 77, 78, 300)  # -9 in the phenotype file: left out of the scan
NOT_LISTED = (12, 200)  # absent from the phenotype file


@pytest.fixture(scope="module")
def client():
    with distributed.cluster_client(workers=2, threads=1) as c:
        c.wait_for_workers(2, timeout=60)
        yield c


@pytest.fixture(scope="module", params=["some without phenotype", "all with phenotype"])
def plink_set(request, tmp_path_factory):
    """Two populations, 10% missing calls, the first marker without variation and the last without
    any call; the phenotype follows two causal markers and the population, in a file of its own
    (another order, some samples absent or -9) with a covariate file. The unused pairs of each
    row's last byte are not zero: readers must ignore them. Returns (prefix, phenotype file,
    covariate file, the analysed samples' indices)."""
    rng = np.random.default_rng(20261214)
    pop = np.arange(N) % 2
    freq = rng.uniform(0.05, 0.95, size=(M, 2))
    g = rng.binomial(2, freq[:, pop]).astype(np.int8)
    g[rng.random(g.shape) < 0.1] = -9
    g[0] = 1
    g[-1] = -9
    dose = np.where(g < 0, 0, g).astype(np.float64)
    age = rng.normal(50, 10, size=N)
    y = rng.normal(size=N) + 0.7 * pop + 0.02 * age + sum(0.6 * (dose[r] - dose[r].mean()) for r in CAUSAL)
    folder = tmp_path_factory.mktemp("dgwas")
    prefix = write_plink(folder / "set", g)
    bed = np.fromfile(f"{prefix}.bed", np.uint8)
    rows = bed[3:].reshape(M, (N + 3) // 4)
    rows[:, -1] |= 0b01010100  # N % 4 == 1: three padding pairs, set to "missing"
    bed.tofile(f"{prefix}.bed")
    some = request.param == "some without phenotype"
    listed = [j for j in range(N) if not (some and j in NOT_LISTED)]
    order = rng.permutation(listed)
    without = NO_PHENOTYPE if some else ()
    pheno = folder / "pheno.txt"
    pheno.write_text("FID IID Y\n" + "".join(f"f{j} s{j} {-9 if j in without else repr(float(y[j]))}\n" for j in order))
    covar = folder / "covar.txt"
    covar.write_text("#FID\tIID\tAGE\n" + "".join(f"f{j}\ts{j}\t{float(age[j])!r}\n" for j in range(N)))
    kept = np.array([j for j in listed if j not in without])
    return prefix, str(pheno), str(covar), kept


def assert_same_table(got, want):
    """Same columns, index and attrs; text and integer columns equal; floats the same bits."""
    assert list(got.columns) == list(want.columns)
    assert got.index.equals(want.index)
    assert got.attrs == want.attrs
    for c in want.columns:
        a, b = got[c].to_numpy(), want[c].to_numpy()
        if b.dtype == np.float64:
            assert a.dtype == np.float64, c
            differ = a.view(np.uint64) != b.view(np.uint64)
            assert not differ.any(), f"{c}: {int(differ.sum())} values differ, the first at row {np.argmax(differ)}"
        else:
            assert np.array_equal(a, b), c


def scan_tasks(stream):
    return [task for task in stream.data if "block_values" in str(task["key"])]


@pytest.fixture(scope="module")
def one_process():
    """gwas() in one process, computed once per data set and model: the reference."""
    tables = {}

    def table(plink_set, model):
        key = (plink_set[0], model)
        if key not in tables:
            prefix, pheno, covar, _ = plink_set
            tables[key] = veskar.gwas(prefix, pheno, covar=covar, model=model, pcs=2)
        return tables[key]

    return table


@pytest.mark.parametrize("model", ["glm", "lmm", "lowrank"])
@pytest.mark.parametrize("block, chunk", [
    (None, None),  # the default: about 16 tasks per worker
    (97, None),    # 11 tasks, the last of 33 markers
    (250, 64),     # a last task of 3 markers; chunks that divide neither
    (M, 7),        # one task
    (2000, None),  # a block past the end
])
def test_cluster_table_is_one_process_table(client, plink_set, one_process, model, block, chunk):
    from distributed import get_task_stream

    prefix, pheno, covar, _ = plink_set
    want = one_process(plink_set, model)
    reports = []
    with get_task_stream(client) as stream:
        got = veskar.gwas(prefix, pheno, covar=covar, model=model, pcs=2, client=client, block=block, chunk=chunk,
                          progress_callback=lambda done, total: reports.append((done, total)))
    assert_same_table(got, want)
    assert len(got) == M
    # Markers of the finished tasks, rising to every marker.
    assert reports[-1] == (M, M) and all(a[0] < b[0] for a, b in zip(reports, reports[1:]))
    tasks = scan_tasks(stream)
    assert len(tasks) == (-(-M // block) if block else 16 * 2)
    if block is None:
        assert 10 * 2 <= len(tasks) <= 20 * 2
    if len(tasks) > 2:
        assert len({task["worker"] for task in tasks}) == 2  # both processes scanned


def test_farmcpu_on_the_cluster(client, plink_set, one_process):
    # The rounds run in the client; the last scan on the cluster, the pseudo-QTNs' rows after.
    prefix, pheno, covar, _ = plink_set
    got = veskar.gwas(prefix, pheno, covar=covar, model="farmcpu", pcs=2, client=client, block=150)
    assert got.attrs["PSEUDO_QTNS"] >= 1  # pseudo-QTNs in the design of the cluster's scan
    assert_same_table(got, one_process(plink_set, "farmcpu"))


def test_observed_counts_and_causal_markers(client, plink_set):
    prefix, pheno, covar, kept = plink_set
    table = veskar.gwas(prefix, pheno, covar=covar, pcs=2, client=client)
    assert table.attrs["n_samples"] == len(kept)
    g = np.fromfile(f"{prefix}.bed", np.uint8)[3:].reshape(M, -1)
    codes = ((g[:, :, None] >> np.array([0, 2, 4, 6], np.uint8)) & 3).reshape(M, -1)[:, :N]
    assert np.array_equal(table["OBS_CT"].to_numpy(), (codes[:, kept] != 1).sum(axis=1))
    assert set(np.argsort(table["P"].to_numpy())[:2]) == set(CAUSAL)
    # No variation, no call: no test, on the cluster as in one process.
    assert np.isnan(table["P"].iloc[0]) and np.isnan(table["P"].iloc[-1])


def test_maf_filter_on_the_cluster(client, plink_set):
    prefix, pheno, covar, _ = plink_set
    want = veskar.gwas(prefix, pheno, covar=covar, maf=0.2)
    got = veskar.gwas(prefix, pheno, covar=covar, maf=0.2, client=client, block=97)
    assert 0 < len(want) < M - 100  # the filter drops markers in most blocks
    assert_same_table(got, want)


@pytest.mark.parametrize("markers", [1, 7, 31, 32, 33, 47, 1003, 10**5, 10**7 + 3])
@pytest.mark.parametrize("workers", [1, 2, 3, 8, 64])
def test_default_blocks_are_10_to_20_tasks_per_worker(markers, workers):
    bounds = distributed.block_bounds(markers, workers)
    tasks, sizes = len(bounds) - 1, np.diff(bounds)
    assert bounds[0] == 0 and bounds[-1] == markers and (sizes >= 1).all()
    assert sizes.max() - sizes.min() <= 1
    if markers >= 10 * workers:
        assert 10 * workers <= tasks <= 20 * workers
    else:  # fewer markers than that: a task each
        assert tasks == markers


def test_a_bed_that_shrinks_fails_on_the_cluster(client, plink_set, tmp_path):
    # A task that finds its block cut short must fail the scan, not return fewer rows.
    prefix = str(tmp_path / "copy")
    for ext in (".bed", ".bim", ".fam"):
        shutil.copyfile(plink_set[0] + ext, prefix + ext)
    study = make_study(prefix, plink_set[1])
    scanner = veskar.association.GlmScanner(study)
    os.truncate(prefix + ".bed", 3 + (M - 10) * ((N + 3) // 4))
    with pytest.raises(RuntimeError, match=prefix):
        distributed.scan(client, study, scanner, block=100)


def test_refused_before_any_work(client, plink_set, tmp_path):
    prefix, pheno, _, _ = plink_set
    with pytest.raises(ValueError, match="block"):
        veskar.gwas(prefix, pheno, client=client, block=0)
    with pytest.raises(ValueError, match="block"):
        veskar.gwas(prefix, pheno, block=100)  # no cluster to give it to
    vcf = tmp_path / "x.vcf"
    vcf.write_text("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts0\ts1\ts2\n"
                   "1\t10\t.\tA\tG\t.\t.\t.\tGT\t0/1\t1/1\t0/0\n")
    (tmp_path / "y.txt").write_text("s0 s0 1.5\ns1 s1 2.5\ns2 s2 0.5\n")
    for model in ("glm", "lmm"):  # refused before a mixed model's kinship is built
        with pytest.raises(ValueError, match="client: a cluster's tasks read their blocks by range"):
            veskar.gwas(str(vcf), str(tmp_path / "y.txt"), model=model, client=client)


def test_example_command_line(tmp_path):
    # The example on its own LocalCluster: a simulated set, blocks that do not divide it, a
    # gzip table of two models side by side that reads back to the bits of gwas() in one process.
    prefix, out = tmp_path / "cohort", tmp_path / "gwas.tsv.gz"
    run = subprocess.run([sys.executable, str(EXAMPLE), "--simulate", "150,700", "--prefix", str(prefix),
                          "--workers", "2", "--block", "90", "--chunk", "40", "--pcs", "2", "--models", "glm,lmm",
                          "--out", str(out)], env=python_env(), capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "glm: 700 markers on 2 workers" in run.stdout and "lmm: 700 markers on 2 workers" in run.stdout
    # round_trip: pandas before 3.0 parses floats to within an ulp by default, not to the bit.
    got = pd.read_csv(out, sep="\t", keep_default_na=False, na_values=["NA"], **exact_floats(),
                      dtype={"#CHROM": str, "ID": str, "REF": str, "ALT": str, "A1": str})
    fam = pd.read_csv(f"{prefix}.fam", sep=r"\s+", header=None)
    pheno = pd.Series(fam[5].to_numpy(), index=fam[1].astype(str))
    common = ["#CHROM", "POS", "ID", "REF", "ALT", "A1", "A1_FREQ", "OBS_CT"]
    for model in ("glm", "lmm"):
        want = veskar.gwas(str(prefix), pheno, model=model, pcs=2)
        want.attrs = {}
        prefixed = [c for c in got.columns if c.startswith(f"{model.upper()}_")]
        part = got[common + prefixed].rename(columns=lambda c: c.removeprefix(f"{model.upper()}_"))
        assert_same_table(part, want)
    assert not list(tmp_path.glob(".gwas*"))  # no temporary left beside the table


@pytest.mark.parametrize("model", ["glm", "lmm"])
def test_scans_back_to_back_with_one_scanner(client, plink_set, model):
    # Each scan sends the scanner again and releases its copies when done: the next scan's copies
    # must not be the ones being released.
    prefix, pheno, covar, _ = plink_set
    want = veskar.gwas(prefix, pheno, covar=covar, model=model, threads=1)
    study = make_study(prefix, pheno, covar)
    cls = veskar.association.GlmScanner if model == "glm" else veskar.mixed.LmmScanner
    scanner = cls(study)
    for _ in range(4):
        got = distributed.scan(client, study, scanner, block=400).frame()
        got.attrs = want.attrs
        assert_same_table(got, want)


def test_ctrl_c_lost_in_dask_while_submitting_stops_the_next_submission(client, plink_set, monkeypatch):
    # Ctrl+C that lands inside Dask's own code while the tasks are submitted can be swallowed
    # there; the noted interrupt must stop the scan at the next task, not after thousands more.
    if threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        pytest.skip("the scan replaces only Python's own SIGINT handler, from the main thread")
    prefix, pheno, covar, _ = plink_set
    study = make_study(prefix, pheno, covar)
    scanner = veskar.association.GlmScanner(study)
    submitted = []
    real_submit = client.submit

    def submit(*args, **kwargs):
        submitted.append(args)
        if len(submitted) == 3:
            try:  # the signal arrives here and Dask swallows what the handler raises
                signal.getsignal(signal.SIGINT)(signal.SIGINT, None)
            except KeyboardInterrupt:
                pass
        return real_submit(*args, **kwargs)

    monkeypatch.setattr(client, "submit", submit)
    with pytest.raises(KeyboardInterrupt):
        distributed.scan(client, study, scanner, block=1)
    assert len(submitted) == 3, f"{len(submitted) - 3} tasks submitted after Ctrl+C"


def test_ctrl_c_stops_the_cluster_scan(tmp_path):
    # A child interrupted while its cluster scans thousands of small blocks: the call must stop
    # within a second, leave nothing at the output's name, and not flood the terminal with a
    # report of every task it stopped waiting for.
    code = f"""
        import os, signal, threading, time, numpy as np, veskar
        from helpers.plink import write_plink
        from veskar.distributed import cluster_client
        d = {str(tmp_path)!r}
        rng = np.random.default_rng(0)
        write_plink(os.path.join(d, "g"), rng.integers(-1, 3, size=(60_000, 400), dtype=np.int8))
        with open(os.path.join(d, "y.txt"), "w") as f:
            f.write("".join(f"f{{j}} s{{j}} {{v!r}}\\n" for j, v in enumerate(rng.normal(size=400).tolist())))
        with cluster_client(workers=2) as client:
            client.wait_for_workers(2, timeout=60)
            sent = []
            def interrupt():
                sent.append(time.perf_counter())
                os.kill(os.getpid(), signal.SIGINT)
            threading.Timer(1.5, interrupt).start()
            try:
                veskar.gwas(os.path.join(d, "g"), os.path.join(d, "y.txt"), client=client, block=20, chunk=5,
                            out=os.path.join(d, "res.tsv"))
                print("finished")
            except KeyboardInterrupt:
                print("stopped after", time.perf_counter() - sent[0])
    """
    run = subprocess.run(python_command(code), env=python_env(), capture_output=True, text=True, timeout=180)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.startswith("stopped after"), run.stdout
    assert float(run.stdout.split()[-1]) < 1.0
    assert sorted(os.listdir(tmp_path)) == ["g.bed", "g.bim", "g.fam", "y.txt"]
    assert run.stderr.count("Task exception was never retrieved") < 10


def test_a_task_asked_for_threads_0_takes_its_own_workers_share(plink_set, monkeypatch):
    # threads=0 means the processors available where the work runs: a task resolves it on its
    # worker (whose VESKAR_NUM_THREADS the cluster set to its share), not on the client.
    prefix, pheno, _, _ = plink_set
    study = make_study(prefix, pheno, threads=5)
    scanner = veskar.association.GlmScanner(study)
    monkeypatch.setenv("VESKAR_NUM_THREADS", "3")
    distributed.block_values(scanner, 0, 40)
    assert study.threads == 5  # asked for 5: kept
    study.threads_asked = 0
    index, _, _, _, values, _ = distributed.block_values(scanner, 0, 40)
    assert study.threads == study.markers.threads == 3 and len(index) == len(values) == 40
    assert distributed.worker_env(3) == {"VESKAR_NUM_THREADS": "3"}
