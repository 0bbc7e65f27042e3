"""simulate(): the files it writes read back as a cohort whose causal markers a scan finds and
whose populations inflate a scan without principal components."""
import filecmp

import numpy as np
import pandas as pd
import pytest

import veskar


def test_cohort_files_and_what_a_scan_finds(tmp_path):
    c = veskar.simulate(tmp_path / "c", n_samples=1000, n_markers=3000, causal=4, seed=5)
    fam = pd.read_csv(c.bfile + ".fam", sep=r"\s+", header=None)
    bim = pd.read_csv(c.bfile + ".bim", sep=r"\s+", header=None, dtype={0: str})
    pheno = pd.read_csv(c.pheno, sep="\t")
    covar = pd.read_csv(c.covar, sep="\t")
    assert len(fam) == len(pheno) == len(covar) == 1000 and len(bim) == 3000
    assert list(pheno["IID"]) == list(fam[1]) == list(covar["IID"])
    assert list(covar.columns) == ["FID", "IID", "age", "sex", "batch"]
    assert sorted(set(bim[0]), key=int) == [str(k) for k in range(1, 23)]
    assert (bim.groupby(0, sort=False)[3].diff().dropna() == 150).all()  # 150 bp apart within a chromosome
    assert (bim[4] != bim[5]).all() and set(bim[4]) | set(bim[5]) <= set("ACGT")
    assert set(c.causal) <= set(bim[1]) and len(c.causal) == 4
    for path in (c.pheno, c.covar):
        assert "-0.0\t" not in open(path).read().replace("\n", "\t")
    geno = veskar.load_bed_u8_matrix(c.bfile)[0]
    assert 0.005 < np.mean(geno == 3) < 0.015  # 1 % missing calls

    adjusted = veskar.gwas(c.bfile, c.pheno, covar=c.covar, pcs=2)
    assert set(adjusted.nsmallest(4, "P")["ID"]) == set(c.causal)
    # The effects are per copy of the .bim's fifth-column allele: A1 where it is the minor one.
    causal = adjusted.set_index("ID").loc[c.causal]
    fifth = np.where(causal["A1"] == causal["ALT"], 1.0, -1.0)
    assert (fifth * causal["BETA"] > 0.1).all()
    plain = veskar.gwas(c.bfile, c.pheno, covar=c.covar)
    null = ~adjusted["ID"].isin(c.causal)
    # The populations' shift inflates the scan without principal components.
    assert np.median(plain["T_STAT"][null] ** 2) > 1.5 * np.median(adjusted["T_STAT"][null] ** 2)


def test_same_seed_same_files_and_refusals(tmp_path):
    a = veskar.simulate(tmp_path / "a", n_samples=40, n_markers=100, seed=3)
    b = veskar.simulate(tmp_path / "b", n_samples=40, n_markers=100, seed=3)
    for ext in (".bed", ".bim", ".fam"):
        assert filecmp.cmp(a.bfile + ext, b.bfile + ext, shallow=False)
    assert filecmp.cmp(a.pheno, b.pheno, shallow=False) and filecmp.cmp(a.covar, b.covar, shallow=False)
    every = veskar.simulate(tmp_path / "e", n_samples=40, n_markers=100, causal=100)
    assert len(set(every.causal)) == 100
    other = veskar.simulate(tmp_path / "o", n_samples=40, n_markers=100, seed=4)
    assert not filecmp.cmp(a.bfile + ".bed", other.bfile + ".bed", shallow=False)
    for kwargs, message in [({"n_samples": 3}, "at least 4 samples"), ({"n_markers": 21}, "22 markers"),
                            ({"populations": 0}, "populations must be"), ({"causal": 101}, "causal must be"),
                            ({"fst": 0.0}, "fst must be")]:
        with pytest.raises(ValueError, match=message):
            veskar.simulate(tmp_path / "x", **{"n_samples": 40, "n_markers": 100, **kwargs})
    with pytest.raises(FileNotFoundError):
        veskar.simulate(tmp_path / "absent" / "x", n_samples=40, n_markers=100)
