"""The mixed-model scanners: the linear mixed model against GEMMA -lmm 1 on the same kinship, the
low-rank model against a float64 numpy restatement, and what both do with the analysed samples."""
import re
import shutil
import subprocess

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import veskar
from helpers.plink import bed_codes, pack_bed_rows, packed_dosages, random_geno, write_plink
from veskar import mixed, sources, tables
from veskar.association import Study
from veskar.markers import Markers, MarkerSet

GEMMA = shutil.which("gemma")


@pytest.fixture
def cohort(tmp_path, rng):
    n, m = 160, 240
    g = random_geno(rng, m, n, missing=0.0, p=rng.uniform(0.05, 0.95, size=m))
    cov = rng.normal(size=n)
    y = 0.4 * g[:4].sum(0) + g[40:140].T @ rng.normal(0, 0.12, 100) + 0.5 * cov + rng.normal(size=n)
    prefix = write_plink(tmp_path / "c", g, phenotype=y)
    geno = sources.open_source(prefix)
    idx = pd.Index(geno.iid, name="IID")
    matched = tables.match_samples(geno.fid, geno.iid, pd.Series(y, index=idx), pd.DataFrame({"c": cov}, index=idx))
    return prefix, geno, matched, g, y, cov


def study(geno, matched, kinship=None):
    return Study(geno, matched, matched.design(), MarkerSet(geno, matched.indices, threads=2), 2, kinship)


def packed_inputs(g, flip=None):
    """Packed rows of dosages g (copies of the .bim's sixth column), counted as the kernels count
    them under `flip` (the minor allele over every sample by default), with that allele's mean."""
    rows = pack_bed_rows(g)
    if flip is None:
        flip = veskar.bed_packed_row_flip_mask(rows, g.shape[1])
    d = np.where(g >= 0, g, np.nan)
    maf = (np.nanmean(np.where(flip[:, None], 2 - d, d), axis=1) / 2).astype(np.float32)
    return rows, flip, maf


def markers(rows, flip, maf):
    """A block of markers as the scanners take it, counting the allele `flip` says."""
    m = len(rows)
    return Markers(np.arange(m, dtype=np.int64), rows, np.asarray(flip, dtype=bool), maf.astype(np.float64),
                   np.zeros(m, dtype=np.int64))


def gemma_log_value(log, label):
    return float(re.search(re.escape(label) + r"\s*=\s*(\S+)", log).group(1))


@pytest.mark.skipif(GEMMA is None, reason="GEMMA is not installed")
def test_lmm_matches_gemma_lmm1(cohort, tmp_path):
    prefix, geno, matched, g, y, cov = cohort
    n = len(y)
    np.savetxt(tmp_path / "cov.txt", np.column_stack([np.ones(n), cov]))
    run = dict(cwd=tmp_path, check=True, capture_output=True)
    subprocess.run([GEMMA, "-bfile", prefix, "-gk", "1", "-maf", "0", "-miss", "1", "-o", "k"], **run)
    subprocess.run([GEMMA, "-bfile", prefix, "-k", "output/k.cXX.txt", "-c", "cov.txt", "-lmm", "1", "-maf", "0",
                    "-miss", "1", "-r2", "1", "-o", "a"], **run)
    theirs = pd.read_csv(tmp_path / "output" / "a.assoc.txt", sep="\t")
    log = (tmp_path / "output" / "a.log.txt").read_text()
    scanner = mixed.LmmScanner(study(geno, matched))
    rows = pack_bed_rows(g)
    # GEMMA counts the .bim's fifth-column allele: the packed rows under a set flip.
    out = scanner.scan(markers(rows, np.ones(len(rows), dtype=bool), np.zeros(len(rows), dtype=np.float32)))
    assert scanner.columns == ("BETA", "SE", "P", "P_LRT")
    np.testing.assert_allclose(out[:, 2], theirs["p_wald"], rtol=1e-4)
    np.testing.assert_allclose(out[:, 0], theirs["beta"], rtol=1e-4, atol=1e-5 * theirs["se"].max())
    np.testing.assert_allclose(out[:, 1], theirs["se"], rtol=1e-4)
    for key, label in (("VG", "## vg estimate in the null model"), ("VE", "## ve estimate in the null model"),
                       ("H2", "## pve estimate in the null model")):
        assert scanner.attrs[key] == pytest.approx(gemma_log_value(log, label), rel=1e-4)
    assert scanner.attrs["LAMBDA"] == pytest.approx(scanner.attrs["VE"] / scanner.attrs["VG"], rel=1e-12)
    # From files to the table, with GEMMA's own matrix file as the kinship.
    fam = pd.read_csv(prefix + ".fam", sep=" ", header=None)
    pd.DataFrame({"FID": fam[0], "IID": fam[1], "y": y}).to_csv(tmp_path / "y.txt", sep="\t", index=False)
    pd.DataFrame({"#FID": fam[0], "IID": fam[1], "c": cov}).to_csv(tmp_path / "c.txt", sep="\t", index=False)
    table = veskar.gwas(prefix, tmp_path / "y.txt", covar=tmp_path / "c.txt", model="lmm",
                        kinship=tmp_path / "output" / "k.cXX.txt")
    assert list(table.columns[-4:]) == ["BETA", "SE", "P", "P_LRT"]
    np.testing.assert_allclose(table["P"], theirs["p_wald"], rtol=1e-4)
    # GEMMA's beta is per copy of the .bim's fifth column (ALT), ours per copy of A1.
    sign = np.where(table["A1"] == table["ALT"], 1.0, -1.0)
    np.testing.assert_allclose(sign * table["BETA"], theirs["beta"], rtol=1e-4, atol=1e-5 * theirs["se"].max())
    assert table.attrs["H2"] == pytest.approx(scanner.attrs["H2"], rel=1e-6)


@pytest.mark.skipif(GEMMA is None, reason="GEMMA is not installed")
@pytest.mark.parametrize("kinship", ["all samples", "a third missing", "a third missing, not centred"])
def test_lmm_likelihood_ratio_and_h2_match_gemma_lmm4(cohort, tmp_path, kinship):
    # GEMMA -lmm 4: p_lrt between the two ML likelihoods each at its maximum over lambda; its -k
    # matrix centred over the analysed samples (its "pve" and ML likelihoods follow that).
    prefix, geno, matched, g, y, cov = cohort
    n = len(y)
    run = dict(cwd=tmp_path, check=True, capture_output=True)
    subprocess.run([GEMMA, "-bfile", prefix, "-gk", "1", "-maf", "0", "-miss", "1", "-o", "k"], **run)
    k = np.loadtxt(tmp_path / "output" / "k.cXX.txt")
    missing = np.zeros(n, dtype=bool)
    if kinship != "all samples":
        missing[np.random.default_rng(4).permutation(n)[: n // 3]] = True
    if kinship.endswith("not centred"):
        shift = np.random.default_rng(5).normal(0, 0.2, n)
        k = k + 0.4 + shift[:, None] + shift[None, :]
    np.savetxt(tmp_path / "k.txt", k, fmt="%.17g")
    pheno = np.where(missing, "NA", np.array([repr(float(v)) for v in y], dtype=object))
    (tmp_path / "p.txt").write_text("".join(f"{v}\n" for v in pheno))
    np.savetxt(tmp_path / "cov.txt", np.column_stack([np.ones(n), cov]))
    subprocess.run([GEMMA, "-bfile", prefix, "-p", "p.txt", "-k", "k.txt", "-c", "cov.txt", "-lmm", "4", "-maf", "0",
                    "-miss", "1", "-r2", "1", "-o", "a"], **run)
    theirs = pd.read_csv(tmp_path / "output" / "a.assoc.txt", sep="\t")
    log = (tmp_path / "output" / "a.log.txt").read_text()
    assert gemma_log_value(log, "## number of analyzed individuals") == n - missing.sum()

    fam = pd.read_csv(prefix + ".fam", sep=" ", header=None)
    pd.DataFrame({"FID": fam[0], "IID": fam[1], "y": np.where(missing, np.nan, y)}).to_csv(
        tmp_path / "y.txt", sep="\t", index=False, na_rep="NA")
    pd.DataFrame({"#FID": fam[0], "IID": fam[1], "c": cov}).to_csv(tmp_path / "c.txt", sep="\t", index=False)
    table = veskar.gwas(prefix, tmp_path / "y.txt", covar=tmp_path / "c.txt", model="lmm", kinship=tmp_path / "k.txt")
    assert table.attrs["n_samples"] == n - missing.sum()
    np.testing.assert_allclose(table["P"], theirs["p_wald"], rtol=1e-4)
    np.testing.assert_allclose(table["P_LRT"], theirs["p_lrt"], rtol=1e-3)
    assert table.attrs["LOGL_ML"] == pytest.approx(gemma_log_value(log, "## MLE log-likelihood in the null model"),
                                                   abs=1e-3)
    for key, label in (("VG", "## vg estimate in the null model"), ("VE", "## ve estimate in the null model"),
                       ("H2", "## pve estimate in the null model")):
        assert table.attrs[key] == pytest.approx(gemma_log_value(log, label), rel=1e-4)


def test_lmm_p_is_student_t_of_beta_over_se(cohort):
    _, geno, matched, g, _, _ = cohort
    x = matched.design()
    scanner = mixed.LmmScanner(study(geno, matched))
    out = scanner.scan_dosages(g[:20].astype(np.float32))
    expected = 2 * stats.t.sf(np.abs(out[:, 0] / out[:, 1]), matched.n - x.shape[1] - 1)
    np.testing.assert_allclose(out[:, 2], expected, rtol=1e-10)


@pytest.mark.parametrize("scanner_type", [mixed.LmmScanner, mixed.LowRankScanner])
def test_analysed_samples_only_and_constant_markers_nan(cohort, scanner_type, rng):
    _, geno, matched, g, y, cov = cohort
    # Drop a third of the samples from the analysis; marker 5 varies only among the dropped ones.
    keep = np.sort(rng.permutation(len(y))[: 2 * len(y) // 3])
    idx = pd.Index(geno.iid, name="IID")
    pheno = pd.Series(np.where(np.isin(np.arange(len(y)), keep), y, np.nan), index=idx)
    sub = tables.match_samples(geno.fid, geno.iid, pheno, pd.DataFrame({"c": cov}, index=idx))
    assert np.array_equal(sub.indices, keep)
    g = g.copy()
    g[5] = 1
    g[5, np.setdiff1d(np.arange(len(y)), keep)] = 2
    rows, flip, maf = packed_inputs(g)
    options = {"rank": 40} if scanner_type is mixed.LowRankScanner else {}
    scanner = scanner_type(study(geno, sub), **options)
    packed = scanner.scan(markers(rows, flip, maf))
    assert np.isnan(packed[5]).all() and not np.isnan(np.delete(packed, 5, axis=0)).any()
    if scanner_type is mixed.LmmScanner:
        dense = scanner.scan_dosages(packed_dosages(bed_codes(g), flip, maf, samples=keep).astype(np.float32))
        np.testing.assert_array_equal(dense, packed)
    # A kinship over the analysed samples only, computed from them, given in another order.
    frame = veskar.kinship(geno, samples=sub.iid, standardize=False)
    shuffled = frame.iloc[::-1, ::-1]
    given = scanner_type(study(geno, sub, shuffled), **options)
    assert np.array_equal(given.scan(markers(rows, flip, maf)), packed, equal_nan=True)


def test_lowrank_matches_numpy_gls(cohort):
    _, geno, matched, g, y, _ = cohort
    x = matched.design()
    scanner = mixed.LowRankScanner(study(geno, matched), rank=30)
    rows, flip, maf = packed_inputs(g[:12])
    out = scanner.scan(markers(rows, flip, maf))
    # V = U1 diag(s) U1' + delta I with the kept eigenpairs of the kinship, in float64.
    k = veskar.kinship(geno, standardize=False).to_numpy()
    s, u = np.linalg.eigh(k)
    u1, s1 = u[:, ::-1][:, :30], s[::-1][:30]
    delta = scanner.attrs["LAMBDA"]
    vi = np.linalg.inv(u1 @ np.diag(s1) @ u1.T + delta * np.eye(len(y)))
    d = packed_dosages(bed_codes(g[:12]), flip, maf)
    for j in range(12):
        xg = np.column_stack([x, d[j] - d[j].mean()])
        a = xg.T @ vi @ xg
        b = np.linalg.solve(a, xg.T @ vi @ y)
        r = y - xg @ b
        se = np.sqrt(r @ vi @ r / (len(y) - xg.shape[1]) * np.linalg.inv(a)[-1, -1])
        assert out[j, 0] == pytest.approx(b[-1], rel=2e-3, abs=1e-3 * se)
        assert out[j, 1] == pytest.approx(se, rel=2e-3)
        # Student's t with n - q - 1 degrees of freedom, as the full model and fastlmm.
        t_p = 2 * stats.t.sf(abs(out[j, 0] / out[j, 1]), len(y) - x.shape[1] - 1)
        assert out[j, 2] == pytest.approx(t_p, rel=1e-9)
    assert scanner.attrs["RANK"] == 30
    # The null's components: VG the REML scale of the GLS residual under that V, VE = delta VG,
    # H2 with the kept kernel's trace.
    b0 = np.linalg.solve(x.T @ vi @ x, x.T @ vi @ y)
    r0 = y - x @ b0
    vg = r0 @ vi @ r0 / (len(y) - x.shape[1])
    tr = s1.sum() / len(y)
    assert scanner.attrs["VG"] == pytest.approx(vg, rel=1e-4)
    assert scanner.attrs["VE"] == pytest.approx(delta * vg, rel=1e-4)
    assert scanner.attrs["H2"] == pytest.approx(vg * tr / (vg * tr + delta * vg), rel=1e-4)


def test_kinship_refusals(cohort):
    _, geno, matched, _, _, _ = cohort
    with pytest.raises(ValueError, match="square"):
        mixed.LmmScanner(study(geno, matched, np.zeros((3, 4))))
    with pytest.raises(ValueError, match="NaN"):
        mixed.LmmScanner(study(geno, matched, np.full((matched.n, matched.n), np.nan)))
    frame = veskar.kinship(geno).iloc[1:, 1:]
    with pytest.raises(ValueError, match="not in it"):
        mixed.LmmScanner(study(geno, matched, frame))
    with pytest.raises(FileNotFoundError) as err:
        mixed.LmmScanner(study(geno, matched, "absent.cXX.txt"))
    assert err.value.filename == "absent.cXX.txt"
    with pytest.raises(ValueError, match="rank must be"):
        mixed.LowRankScanner(study(geno, matched), rank=0)


def test_lowrank_kinship_from_a_subset_of_markers(cohort, tmp_path):
    prefix, geno, matched, g, _, _ = cohort
    picked = np.arange(3, len(g), 7)
    rows, flip, maf = packed_inputs(g[:10])
    block = markers(rows, flip, maf)
    by_index = mixed.LowRankScanner(study(geno, matched), kinship_markers=picked, rank=20)
    # The same kinship from a PLINK set holding those markers alone.
    alone = veskar.kinship(write_plink(tmp_path / "subset", g[picked]), standardize=False)
    given = mixed.LowRankScanner(study(geno, matched, alone), rank=20)
    np.testing.assert_array_equal(by_index.scan(block), given.scan(block))
    spread = mixed.LowRankScanner(study(geno, matched), kinship_markers=len(picked), rank=20)
    assert spread.attrs["RANK"] == 20
    with pytest.raises(ValueError, match="kinship_markers must be marker numbers"):
        mixed.LowRankScanner(study(geno, matched), kinship_markers=[len(g)])
    # A VCF's markers are counted by a pass: the same subset of the same calls.
    veskar.convert_genotypes(prefix, str(tmp_path / "c.vcf"))
    vcf = sources.open_source(tmp_path / "c.vcf")
    from_vcf = mixed.LowRankScanner(study(vcf, matched), kinship_markers=picked, rank=20)
    np.testing.assert_array_equal(from_vcf.scan(block), by_index.scan(block))
