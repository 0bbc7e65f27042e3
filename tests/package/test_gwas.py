"""gwas(): from a genotype source and phenotype/covariate files to one table, against statsmodels,
plink2 and the FarmCPU example loop, with invariances (chunk size, threads, source format)."""
import glob
import importlib.util
import logging
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import veskar
from helpers.frames import exact_floats
from helpers.plink import write_plink
from helpers.processes import run_python

COLUMNS = ["#CHROM", "POS", "ID", "REF", "ALT", "A1", "A1_FREQ", "OBS_CT", "BETA", "SE", "T_STAT", "P"]
EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "farmcpu.py"


def write_samples(path, header, rows):
    with open(path, "w") as f:
        f.write(" ".join(header) + "\n")
        for r in rows:
            f.write(" ".join(str(v) for v in r) + "\n")
    return str(path)


class Cohort:
    """A PLINK set (dosages count .bim column 6, which plink2 names REF; ALT = column 5), a
    phenotype file whose rows are shuffled, lack some samples and hold -9 for others, and a
    covariate file."""

    def __init__(self, tmp_path, rng, n=300, m=90, missing_rows=(4, 9, 17)):
        self.n, self.m = n, m
        freq = rng.uniform(0.05, 0.95, m)
        ref = rng.binomial(2, 1 - freq[:, None], size=(m, n)).astype(np.int8)
        ref[2] = 1  # no variation
        for r in missing_rows:
            ref[r, rng.random(n) < 0.15] = -9
        self.ref = ref
        self.alt = np.where(ref < 0, np.nan, 2.0 - ref)
        self.ids = [f"s{j}" for j in range(n)]
        sites = [("1" if i < m // 2 else "2", 1000 + 37 * i, "C" if i % 3 else "T", "G" if i % 2 else "A")
                 for i in range(m)]
        self.prefix = write_plink(tmp_path / "cohort", ref, sample_ids=self.ids, sites=sites)
        self.c1 = rng.normal(size=n) * 50 + 1000  # plink2 standardises; we must not need to
        self.c2 = rng.integers(0, 2, size=n).astype(float)
        self.y = 0.6 * np.nan_to_num(self.alt[5], nan=1.0) + 0.01 * self.c1 + 0.3 * self.c2 + rng.normal(size=n)
        order = rng.permutation(n)
        self.no_row = set(order[:12].tolist())
        self.minus9 = set(order[12:20].tolist())
        rows = [(f"f{j}", f"s{j}", -9 if j in self.minus9 else repr(float(self.y[j]))) for j in order[12:]]
        self.pheno = write_samples(tmp_path / "pheno.txt", ["#FID", "IID", "trait"], rows)
        crow = [(f"f{j}", f"s{j}", repr(float(self.c1[j])), repr(float(self.c2[j]))) for j in rng.permutation(n)]
        self.covar = write_samples(tmp_path / "covar.txt", ["FID", "IID", "age", "sex"], crow)
        self.used = np.array([j for j in range(n) if j not in self.no_row and j not in self.minus9])


@pytest.fixture
def cohort(tmp_path, rng):
    return Cohort(tmp_path, rng)


def test_glm_equals_statsmodels_per_marker(cohort):
    sm = pytest.importorskip("statsmodels.api")
    table = veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar)
    assert list(table.columns) == COLUMNS and len(table) == cohort.m
    assert table.attrs["model"] == "glm" and table.attrs["n_samples"] == len(cohort.used)
    assert table.attrs["n_dropped"] == {"no phenotype row": 12, "missing phenotype": 8}
    u = cohort.used
    x = np.column_stack([np.ones(len(u)), cohort.c1[u], cohort.c2[u]])
    for r in range(cohort.m):
        g = cohort.alt[r, u]
        called = ~np.isnan(g)
        assert table["OBS_CT"][r] == called.sum()
        freq = g[called].mean() / 2
        # A1 is the allele of lower frequency among the analysed samples (ALT, coded 00, at a tie)
        if freq > 0.5:
            assert table["A1"][r] == table["REF"][r]
            g, freq = 2 - g, 1 - freq
        else:
            assert table["A1"][r] == table["ALT"][r]
        assert table["A1_FREQ"][r] == pytest.approx(freq, rel=1e-12)
        if r == 2:
            assert table.loc[r, ["BETA", "SE", "T_STAT", "P"]].isna().all()
            continue
        # a missing call enters the fit at the marker's mean dosage
        dosage = np.where(called, g, 2 * freq)
        fit = sm.OLS(cohort.y[u], np.column_stack([x, dosage])).fit()
        got = table.loc[r, ["BETA", "SE", "T_STAT", "P"]].to_numpy(float)
        want = [fit.params[-1], fit.bse[-1], fit.tvalues[-1], fit.pvalues[-1]]
        np.testing.assert_allclose(got, want, rtol=1e-5 if called.all() else 1e-4, err_msg=f"marker {r}")


@pytest.mark.skipif(shutil.which("plink2") is None, reason="plink2 not installed")
def test_glm_equals_plink2(cohort, tmp_path):
    table = veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar)
    # plink2 refuses covariates of so different scales unless it standardises them, which moves
    # no marker's fit. Its A1 is the minor allele over every sample of the file, ours over the
    # analysed ones: they agree wherever both frequencies lie on the same side of one half.
    subprocess.run(["plink2", "--bfile", cohort.prefix, "--pheno", cohort.pheno, "--covar", cohort.covar,
                    "--covar-variance-standardize", "--glm", "allow-no-covars", "hide-covar", "cols=+a1freq",
                    "--threads", "1", "--out", str(tmp_path / "ref")], check=True, capture_output=True)
    ref = pd.read_csv(glob.glob(str(tmp_path / "ref*.glm.linear"))[0], sep="\t")
    assert list(ref["ID"]) == list(table["ID"])
    for c in ["#CHROM", "POS", "REF", "ALT"]:
        assert list(ref[c].astype(str)) == list(table[c].astype(str)), c
    called = cohort.ref >= 0
    every = np.where(called, 2 - cohort.ref, 0).sum(1) / (2.0 * called.sum(1))  # ALT's frequency, all samples
    same_side = (every <= 0.5) == (table["A1"] == table["ALT"]).to_numpy()
    assert same_side.sum() >= cohort.m - 3
    np.testing.assert_array_equal(ref["A1"][same_side], table["A1"][same_side])
    # Where the two A1 differ, plink2's numbers are those of the other allele.
    turned = (ref["A1"] != table["A1"]).to_numpy()
    sign = np.where(turned, -1.0, 1.0)
    ref["A1_FREQ"] = np.where(turned, 1 - ref["A1_FREQ"], ref["A1_FREQ"])
    for c in ["BETA", "T_STAT"]:
        ref[c] = sign * ref[c]
    np.testing.assert_array_equal(ref["OBS_CT"], table["OBS_CT"])
    np.testing.assert_allclose(table["A1_FREQ"], ref["A1_FREQ"], rtol=1e-5)
    # plink2 drops a missing call from the fit where we fill it: compare fully called markers;
    # its NA (a marker without variation) is our NaN.
    full = (cohort.ref[:, cohort.used] >= 0).all(axis=1)
    assert full.sum() == cohort.m - 3
    for c in ["BETA", "SE", "T_STAT", "P"]:
        np.testing.assert_allclose(table[c][full], ref[c][full], rtol=1e-5, err_msg=c)
        np.testing.assert_array_equal(table[c].isna(), ref[c].isna())


def test_principal_components_are_covariates(cohort):
    matched = veskar.tables.match_samples(None, cohort.ids, cohort.pheno, cohort.covar)
    packed = veskar.load_bed_2bit_packed(cohort.prefix)[0]
    _, vectors, _, _ = veskar.rsvd_packed_subset(packed, cohort.n, 2, sample_indices=matched.indices)
    covar = pd.DataFrame({"age": matched.covariates[:, 0], "sex": matched.covariates[:, 1],
                          "PC1": vectors[:, 0].astype(float), "PC2": vectors[:, 1].astype(float)},
                         index=pd.Index(matched.iid, name="IID"))
    by_pcs = veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar, pcs=2)
    given = veskar.gwas(cohort.prefix, cohort.pheno, covar=covar)
    plain = veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar)
    pd.testing.assert_frame_equal(by_pcs, given, check_exact=False, rtol=1e-10)
    assert not np.allclose(by_pcs["P"].dropna(), plain["P"].dropna())


def test_chunk_size_threads_and_maf_leave_the_table_alone(cohort):
    base = veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar, threads=1)
    pd.testing.assert_frame_equal(veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar, chunk=7), base,
                                  check_exact=True)
    for threads in (2, 4):
        pd.testing.assert_frame_equal(veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar, threads=threads),
                                      base, check_exact=True)
    filtered = veskar.gwas(cohort.prefix + ".bed", cohort.pheno, covar=cohort.covar, maf=0.2, chunk=11)
    assert (base["A1_FREQ"] <= 0.5).all()
    kept = base[base["A1_FREQ"] >= 0.2].reset_index(drop=True)
    assert 0 < len(kept) < len(base)
    assert filtered.attrs["markers_dropped"] == {"maf": len(base) - len(kept)}
    pd.testing.assert_frame_equal(filtered, kept, check_exact=True)


def test_progress_follows_the_chunks_and_its_errors_stop_the_scan(cohort, tmp_path):
    m = len(veskar.gwas(cohort.prefix, cohort.pheno))
    reports = []
    veskar.gwas(cohort.prefix, cohort.pheno, chunk=7, progress_callback=lambda d, t: reports.append((d, t)))
    assert reports == [(min(k + 7, m), m) for k in range(0, m, 7)]
    vcf = str(tmp_path / "c.vcf")
    veskar.convert_genotypes(cohort.prefix, vcf)
    reports.clear()
    veskar.gwas(vcf, cohort.pheno, chunk=10, progress_callback=lambda d, t: reports.append((d, t)))
    assert reports == [(min(k + 10, m), 0) for k in range(0, m, 10)]  # a VCF's count is not known up front

    def stop(done, total):
        raise LookupError("enough")

    with pytest.raises(LookupError, match="enough"):
        veskar.gwas(cohort.prefix, cohort.pheno, chunk=7, progress_callback=stop, out=tmp_path / "res.tsv")
    assert not (tmp_path / "res.tsv").exists()


@pytest.mark.parametrize(("gz", "model"), [(False, "glm"), (True, "glm"), (False, "lmm"), (False, "farmcpu")])
def test_vcf_converted_from_a_plink_set_gives_its_table(cohort, tmp_path, gz, model):
    # The VCF that convert writes of the .bed names the .bim's fifth column REF and the sixth ALT
    # (the other way round from plink2's reading of the .bim); A1 is the same allele, and every
    # number is the same to the bit, whichever file holds the calls.
    vcf = str(tmp_path / ("cohort.vcf.gz" if gz else "cohort.vcf"))
    veskar.convert_genotypes(cohort.prefix, vcf)
    pcs = 1 if model != "farmcpu" else 0
    plink = veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar, pcs=pcs, model=model)
    from_vcf = veskar.gwas(vcf, cohort.pheno, covar=cohort.covar, chunk=13, pcs=pcs, model=model)
    bim = pd.read_csv(cohort.prefix + ".bim", sep="\t", header=None, dtype=str)
    assert list(plink["ID"]) == list(bim[1])
    assert list(from_vcf["REF"]) == list(plink["ALT"]) and list(from_vcf["ALT"]) == list(plink["REF"])
    same = ["#CHROM", "POS", "A1", "A1_FREQ", "OBS_CT", *plink.columns[8:]]
    pd.testing.assert_frame_equal(from_vcf[same], plink[same], check_exact=True)


@pytest.mark.parametrize("name", ["res.tsv", "res.tsv.gz"])
def test_out_writes_a_table_pandas_reads_back(cohort, tmp_path, name):
    out = tmp_path / name
    table = veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar, out=out)
    # round_trip: pandas before 3.0 parses floats to within an ulp by default, not to the bit.
    back = pd.read_csv(out, sep="\t", dtype={"#CHROM": str}, **exact_floats())
    pd.testing.assert_frame_equal(back, table, check_exact=True)
    assert (out.read_bytes()[:2] == b"\x1f\x8b") == name.endswith(".gz")
    text = out.read_text() if not name.endswith(".gz") else ""
    assert "-0.0\t" not in text and sorted(os.listdir(tmp_path)).count(name) == 1


def test_interrupted_write_leaves_nothing(cohort, tmp_path, monkeypatch):
    out = tmp_path / "res.tsv"
    before = set(os.listdir(tmp_path))
    real = veskar._core.format_tsv_rows
    calls = []

    def interrupted(*args, **kwargs):
        calls.append(1)
        real(*args, **kwargs)
        raise KeyboardInterrupt

    monkeypatch.setattr(veskar._core, "format_tsv_rows", interrupted)
    with pytest.raises(KeyboardInterrupt):
        veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar, out=out)
    assert calls and set(os.listdir(tmp_path)) == before


def test_bad_input_is_named(cohort, tmp_path):
    with pytest.raises(FileNotFoundError) as err:
        veskar.gwas(str(tmp_path / "absent"), cohort.pheno)
    assert err.value.filename == str(tmp_path / "absent.bed")
    with pytest.raises(FileNotFoundError) as err:
        veskar.gwas(cohort.prefix, str(tmp_path / "nopheno.txt"))
    assert err.value.filename == str(tmp_path / "nopheno.txt")
    # the output folder is checked before any input is read
    with pytest.raises(FileNotFoundError) as err:
        veskar.gwas(str(tmp_path / "absent"), cohort.pheno, out=tmp_path / "nodir" / "res.tsv")
    assert err.value.filename == str(tmp_path / "nodir")
    dup = pd.DataFrame({"age": cohort.c1, "twice": 2 * cohort.c1}, index=pd.Index(cohort.ids, name="IID"))
    with pytest.raises(ValueError, match="'twice'"):
        veskar.gwas(cohort.prefix, cohort.pheno, covar=dup)
    with pytest.raises(ValueError, match="model must be one of"):
        veskar.gwas(cohort.prefix, cohort.pheno, model="logistic")
    with pytest.raises(ValueError, match="maf"):
        veskar.gwas(cohort.prefix, cohort.pheno, maf=0.7)
    with pytest.raises(ValueError, match="kinship"):
        veskar.gwas(cohort.prefix, cohort.pheno, kinship=np.eye(cohort.n))
    with pytest.raises(TypeError):
        veskar.gwas(cohort.prefix, cohort.pheno, cohort.covar)  # parameters after the data are keyword-only


def test_open_reader_source_counts_the_same_allele(cohort):
    reader = veskar.BedChunkReader(cohort.prefix, fill_missing=False)
    from_reader = veskar.gwas(reader, cohort.pheno, covar=cohort.covar)
    plink = veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar)
    assert (from_reader["ID"] == ".").all()
    # The reader names its alleles by their frequency over every sample (ALT the minor one); A1 is
    # chosen over the analysed samples either way, and gives the same numbers.
    assert set(zip(from_reader["REF"], from_reader["ALT"])) <= set(zip(plink["REF"], plink["ALT"])) | set(
        zip(plink["ALT"], plink["REF"]))
    same = (from_reader["A1"] == plink["A1"]).to_numpy()
    assert (same | (plink["A1_FREQ"] == 0.5)).all()
    cols = ["A1_FREQ", "OBS_CT", "BETA", "SE", "T_STAT", "P"]
    pd.testing.assert_frame_equal(from_reader.loc[same, cols], plink.loc[same, cols], check_exact=True)


def load_example():
    spec = importlib.util.spec_from_file_location("farmcpu_example", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def example_rounds(prefix, geno, y, x, sites):
    """The example loop on the PLINK set written from `geno` (copies of the .bim's sixth allele,
    -9 missing): (p-values, pseudo-QTN rows, rounds, converged)."""
    n = geno.shape[1]
    packed = veskar.load_bed_2bit_packed(prefix)[0]
    # The packed kernels count A1, the minor allele (the .bim's fifth column at a tie): the rows
    # where it is the fifth are flipped.
    called = geno >= 0
    first_freq = np.where(called, 2 - geno, 0).sum(1) / (2.0 * called.sum(1))
    flip = first_freq <= 0.5
    counted = np.where(flip, first_freq, 1 - first_freq).astype(np.float32)
    pos = np.array([s[1] for s in sites], np.int64)
    return load_example().farmcpu(packed, n, flip, counted, y, x, pos)


def test_farmcpu_equals_the_example_loop(tmp_path, rng):
    n, m = 400, 300
    causal = (40, 150, 260)
    freq = rng.uniform(0.1, 0.9, m)
    ref = rng.binomial(2, freq[:, None], size=(m, n)).astype(np.int8)
    for r in range(41, 45):  # linked neighbours of marker 40
        same = rng.random(n) < 0.9
        ref[r, same] = ref[40, same]
    ref[rng.random((m, n)) < 0.01] = -9
    alt = np.where(ref < 0, np.nan, 2.0 - ref)
    age = rng.normal(size=n)
    y = 0.3 * age + rng.normal(size=n)
    for k, r in enumerate(causal):
        y += (0.45 + 0.05 * k) * (np.nan_to_num(alt[r], nan=1.0) - 1)
    ids = [f"s{j}" for j in range(n)]
    sites = [("1", 5_000 + 2_500 * i, "A", "G") for i in range(m)]
    prefix = write_plink(tmp_path / "farm", ref, sample_ids=ids, sites=sites)
    pheno = pd.Series(y, index=pd.Index(ids, name="IID"), name="y")
    covar = pd.DataFrame({"age": age}, index=pheno.index)

    table = veskar.gwas(prefix, pheno, covar=covar, model="farmcpu", chunk=64)

    p, qtns, rounds, converged = example_rounds(prefix, ref, y, np.column_stack([np.ones(n), age]), sites)
    assert len(qtns) >= 2 and {150, 260} <= set(qtns)
    assert table.attrs["model"] == "farmcpu" and table.attrs["PSEUDO_QTNS"] == len(qtns)
    assert table.attrs["ROUNDS"] == rounds and table.attrs["PSEUDO_QTN_IDS"] == [f"rs{r}" for r in qtns]
    assert table.attrs["CONVERGED"] == converged
    np.testing.assert_allclose(table["P"].fillna(1.0), p, rtol=1e-12)
    assert table["BETA"][qtns].isna().all() and table["BETA"].drop(index=qtns).notna().all()


def test_farmcpu_settles_when_its_pseudo_qtns_are_weak_given_each_other(tmp_path, rng):
    # Three markers tag one untyped variant, pairwise r = 0.68 (below ld_threshold: SUPER keeps all
    # three). Each is strong alone and weak given the other two: tested again against the
    # threshold, they all left the set, came back the round after, and the rounds never settled.
    n, m = 2000, 300
    tags, causal = (100, 150, 200), (40, 260)
    geno = rng.binomial(2, rng.uniform(0.1, 0.9, m)[:, None], size=(m, n))
    untyped = rng.permutation(np.repeat([0, 1, 2], [n // 4, n // 2, n // 4]))
    zeros, twos = np.flatnonzero(untyped == 0), np.flatnonzero(untyped == 2)
    for j, r in enumerate(tags):  # each reads it flipped on its own 80 homozygotes: r = 1 - 8 * 80 / n
        flipped = np.r_[zeros[40 * j:40 * (j + 1)], twos[40 * j:40 * (j + 1)]]
        geno[r] = untyped
        geno[r, flipped] = 2 - untyped[flipped]
    np.testing.assert_allclose(np.corrcoef(geno[list(tags)])[np.triu_indices(3, 1)], 0.68)
    y = 0.25 * (untyped + geno[causal[0]] + geno[causal[1]]) + rng.normal(size=n)
    ids = [f"s{j}" for j in range(n)]
    sites = [("1", 5_000 + 2_500 * i, "A", "G") for i in range(m)]
    prefix = write_plink(tmp_path / "tags", geno, sample_ids=ids, sites=sites)

    table = veskar.gwas(prefix, pd.Series(y, index=pd.Index(ids, name="IID"), name="y"), model="farmcpu")
    assert table.attrs["CONVERGED"] is True and table.attrs["ROUNDS"] == 2
    assert table.attrs["PSEUDO_QTN_IDS"] == [f"rs{r}" for r in sorted([*causal, *tags])]

    p, qtns, rounds, converged = example_rounds(prefix, geno, y, np.ones((n, 1)), sites)
    assert converged and qtns == sorted([*causal, *tags]) and rounds == 2
    np.testing.assert_allclose(table["P"].fillna(1.0), p, rtol=1e-12)


@pytest.mark.parametrize(("chosen", "max_rounds", "rounds", "converged", "message"), [
    ([[5], [5]], 10, 2, True, "FarmCPU converged at round 2; pseudo-QTNs (1): rs5"),
    ([[5], [5, 9], [5]], 10, 3, False, "FarmCPU did not converge: the pseudo-QTNs chosen after round 3 are those of "
                                      "round 2, a cycle; the table uses round 3's pseudo-QTNs (2): rs5 rs9"),
    ([[5], [5, 9], [9]], 2, 2, False, "FarmCPU did not converge: max_rounds=2 reached; the table uses the last "
                                     "round's pseudo-QTNs (1): rs5"),
])
def test_farmcpu_stops_at_a_repeated_set_and_says_whether_it_converged(cohort, monkeypatch, caplog, chosen,
                                                                      max_rounds, rounds, converged, message):
    # A selection that returns the sets given in turn: the rounds stop when it gives back the set
    # they scanned with (converged), a set of an earlier round (a cycle) or at max_rounds.
    from veskar.farmcpu import FarmCpuScanner

    scanned = []

    def select(self, p, qtns, *args):
        scanned.append(list(qtns))
        return chosen[len(scanned) - 1]

    monkeypatch.setattr(FarmCpuScanner, "_select", select)
    with caplog.at_level(logging.INFO, logger="veskar"):
        table = veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar, model="farmcpu", max_rounds=max_rounds)
    # Round k scans with the set chosen after round k - 1; the last round chooses none at max_rounds.
    assert scanned == [[], *chosen][:rounds - 1 if rounds == max_rounds else rounds]
    assert table.attrs["ROUNDS"] == rounds and table.attrs["CONVERGED"] is converged
    last = chosen[rounds - 2]
    assert table.attrs["PSEUDO_QTN_IDS"] == [f"rs{r}" for r in last]
    # The table is the scan with the last round's pseudo-QTNs as covariates.
    plain = veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar)
    assert table["BETA"].isna().sum() == plain["BETA"].isna().sum() + len(last)
    farm = [r for r in caplog.records if r.name == "veskar" and r.getMessage().startswith("FarmCPU")]
    assert [(r.levelno, r.getMessage()) for r in farm] == [(logging.INFO if converged else logging.WARNING, message)]


def test_dask_client_gives_the_same_table(cohort):
    distributed = pytest.importorskip("distributed")
    with distributed.Client(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=":0") as client:
        on_cluster = veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar, client=client, chunk=9)
    pd.testing.assert_frame_equal(on_cluster, veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar),
                                  check_exact=True)


def test_ctrl_c_stops_the_scan_and_leaves_no_output(tmp_path):
    # A child scans many small blocks and is interrupted mid-scan: it must stop within a second
    # and leave nothing at the output's name, not even a temporary file.
    code = f"""
        import os, signal, threading, time, numpy as np, veskar
        d = {str(tmp_path)!r}
        n, m = 1200, 150_000
        rng = np.random.default_rng(0)
        with open(os.path.join(d, "g.bed"), "wb") as f:
            f.write(bytes([0x6C, 0x1B, 0x01]) + rng.integers(0, 256, size=(m, n // 4), dtype=np.uint8).tobytes())
        with open(os.path.join(d, "g.bim"), "w") as f:
            f.write("".join(f"1\\trs{{i}}\\t0\\t{{i + 1}}\\tA\\tG\\n" for i in range(m)))
        with open(os.path.join(d, "g.fam"), "w") as f:
            f.write("".join(f"f{{i}} s{{i}} 0 0 0 -9\\n" for i in range(n)))
        with open(os.path.join(d, "y.txt"), "w") as f:
            f.write("".join(f"f{{i}} s{{i}} {{v!r}}\\n" for i, v in enumerate(rng.normal(size=n).tolist())))
        sent = []
        def interrupt():
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(0.8, interrupt).start()
        try:
            veskar.gwas(os.path.join(d, "g"), os.path.join(d, "y.txt"), chunk=100, threads=1,
                        out=os.path.join(d, "res.tsv"))
            print("finished")
        except KeyboardInterrupt:
            print("stopped after", time.perf_counter() - sent[0])
    """
    out = run_python(code, timeout=120)
    assert out.startswith("stopped after"), out
    assert float(out.split()[-1]) < 1.0
    assert sorted(os.listdir(tmp_path)) == ["g.bed", "g.bim", "g.fam", "y.txt"]


@pytest.mark.parametrize("model", ["glm", "lmm", "farmcpu"])
def test_threads_one_starts_no_thread(cohort, model):
    # A fresh process: whatever the call runs (flip masks, counts, decoding, the scans, the
    # kinship) stays on the calling thread, so the process holds as many threads after as before.
    code = f"""
        import os, veskar
        def count():
            return len(os.listdir("/proc/self/task"))
        before = count()
        veskar.gwas({cohort.prefix!r}, {cohort.pheno!r}, covar={cohort.covar!r}, model={model!r}, pcs=1, threads=1)
        print(before, count())
    """
    before, after = run_python(code, VESKAR_NUM_THREADS="8").split()
    assert before == after


def test_threads_is_refused_below_zero_in_one_wording(cohort):
    for call in (lambda: veskar.gwas(cohort.prefix, cohort.pheno, threads=-1),
                 lambda: veskar.kinship(cohort.prefix, threads=-1),
                 lambda: veskar.pca(cohort.prefix, k=2, threads=-1),
                 lambda: veskar.admixture(cohort.prefix, K=2, threads=-1)):
        with pytest.raises(ValueError, match="^threads must be ≥ 0, got -1$"):
            call()


def test_farmcpu_rounds_see_only_the_markers_the_filter_keeps(cohort):
    # A rare marker that would lead a bin is left out before any round, not only from the table.
    table = veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar, model="farmcpu", maf=0.2)
    plain = veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar, maf=0.2)
    assert list(table["ID"]) == list(plain["ID"]) and (table["A1_FREQ"] >= 0.2).all()
    assert table.attrs["markers_dropped"] == plain.attrs["markers_dropped"]


# ---- ordinary mistakes, refused or said ------------------------------------------------------

@pytest.mark.parametrize("model", ["glm", "lmm"])
def test_a_constant_phenotype_is_refused_naming_the_file_and_column(cohort, tmp_path, model):
    # plink2 refuses it too ("quantitative phenotype 'trait' is constant"); a scan of it would give
    # infinite statistics and p-values at the floor.
    path = tmp_path / "flat.txt"
    path.write_text("FID IID trait\n" + "".join(f"f{j} s{j} {'NA' if j % 7 == 0 else 3.7}\n"
                                                 for j in range(cohort.n)))
    with pytest.raises(ValueError, match=f"{path}: phenotype 'trait' is constant among the "):
        veskar.gwas(cohort.prefix, path, model=model)


def test_a_marker_constant_among_the_analysed_samples_has_nan_statistics(cohort, tmp_path):
    # Marker 7 varies only among samples without a phenotype: NaN, never ±inf or the floor.
    table = veskar.gwas(cohort.prefix, cohort.pheno, covar=cohort.covar)
    g = cohort.ref.copy()
    g[7] = 0
    g[7, sorted(cohort.no_row)] = 2
    prefix = write_plink(tmp_path / "c7", g, sample_ids=cohort.ids)
    for model in ("glm", "lmm", "lowrank", "farmcpu"):
        t = veskar.gwas(prefix, cohort.pheno, covar=cohort.covar, model=model)
        stats = [c for c in ("BETA", "SE", "T_STAT", "P", "P_LRT") if c in t.columns]
        assert t.loc[7, stats].isna().all(), model
        assert np.isfinite(t[stats].to_numpy(float)[~np.isnan(t[stats].to_numpy(float))]).all(), model
    assert np.isfinite(table["P"].dropna()).all()


@pytest.mark.parametrize("text, message", [
    # the .fam itself, by its name
    (None, "a PLINK .fam is not a phenotype file"),
    # a .fam's columns under another name: parents 0, sex 1/2
    ("".join(f"f{j} s{j} 0 0 {1 + j % 2} -9\n" for j in range(300)), "reads like a PLINK .fam"),
    # a column without any value
    ("FID IID y\n" + "".join(f"f{j} s{j} NA\n" for j in range(300)), "phenotype 'y' holds no value"),
])
def test_a_file_that_is_not_a_phenotype_file_is_refused(cohort, tmp_path, text, message):
    path = cohort.prefix + ".fam" if text is None else tmp_path / "p.txt"
    if text is not None:
        path.write_text(text)
    with pytest.raises(ValueError, match=message):
        veskar.gwas(cohort.prefix, path)


def test_no_marker_left_by_maf_is_one_clear_refusal(cohort, tmp_path, rng):
    rare = rng.binomial(2, 0.05, size=(40, cohort.n)).astype(np.int8)
    prefix = write_plink(tmp_path / "rare", rare, sample_ids=cohort.ids)
    for pcs in (0, 2):
        with pytest.raises(ValueError, match=r"no marker has a minor-allele frequency of 0.3 or more among the "
                                             rf"{len(cohort.used)} analysed samples \(all 40 left out by maf\)"):
            veskar.gwas(prefix, cohort.pheno, covar=cohort.covar, maf=0.3, pcs=pcs)


@pytest.mark.parametrize("coding", [(1, 2), (0, 1)])
def test_a_case_control_phenotype_is_fitted_linearly_and_said(cohort, tmp_path, caplog, coding):
    path = tmp_path / "cc.txt"
    path.write_text("FID IID case\n" + "".join(f"f{j} s{j} {coding[j % 2]}\n" for j in range(cohort.n)))
    with caplog.at_level("WARNING", logger="veskar"):
        table = veskar.gwas(cohort.prefix, path)
    assert "a case/control trait is fitted here by linear regression" in caplog.text
    assert len(table) == cohort.m
