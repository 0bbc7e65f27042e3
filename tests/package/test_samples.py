"""Phenotypes and covariates by sample ID: plink's file habits, matching to the genotype file's
samples, and what is refused."""
import logging

import numpy as np
import pandas as pd
import pytest

from veskar import samples

FID = ["f0", "f1", "f2", "f3", "f4", "f5"]
IID = ["s0", "s1", "s2", "s3", "s4", "s5"]


def write(path, text):
    path.write_text(text)
    return path


# (file text, expected y per genotyped sample, NaN where the sample is left out)
HEADERS = [
    ("FID IID y\nf2 s2 2.5\nf0 s0 1\nf1 s1 -9\nf3 s3 NA\nf4 s4 nan\nf5 s5 6\n", [1, np.nan, 2.5, np.nan, np.nan, 6]),
    ("#FID\tIID\ty\nf5\ts5\t6\nf0\ts0\t1\n", [1, np.nan, np.nan, np.nan, np.nan, 6]),
    ("#IID y\ns1 3\ns0 1e-3\nzz 5\n", [1e-3, 3, np.nan, np.nan, np.nan, np.nan]),
    ("IID\ty\ns3\t-2\n", [np.nan, np.nan, np.nan, -2, np.nan, np.nan]),
    # no header: FID IID then PHENO1...
    ("f0 s0 7 8\nf4 s4 9 10\n", [7, np.nan, np.nan, np.nan, 9, np.nan]),
    # FID and IID both given: both must match (f9 s1 is another sample)
    ("FID IID y\nf9 s1 3\nf1 s1 4\n", [np.nan, 4, np.nan, np.nan, np.nan, np.nan]),
    # numbers only: -9 is missing as written, not as a value; nan and infinities are missing
    ("FID IID y\nf0 s0 -9\nf1 s1 -9.0\nf2 s2 nan\nf3 s3 inf\nf4 s4 -1e400\nf5 s5 +2.5e0\n",
     [np.nan, -9.0, np.nan, np.nan, np.nan, 2.5]),
]


@pytest.mark.parametrize("text, expected", HEADERS)
def test_headers_separators_missing_values_and_order(tmp_path, text, expected):
    m = samples.match_samples(FID, IID, write(tmp_path / "p.txt", text))
    expected = np.array(expected, dtype=float)
    keep = np.flatnonzero(~np.isnan(expected))
    assert m.indices.tolist() == keep.tolist()
    assert m.iid == [IID[i] for i in keep] and m.fid == [FID[i] for i in keep]
    np.testing.assert_array_equal(m.y, expected[keep])
    assert m.n_genotyped == 6 and sum(m.dropped.values()) == 6 - len(keep)


def test_column_choice_and_covariates_drop_missing_and_say_how_many(tmp_path, caplog):
    pheno = write(tmp_path / "p.txt", "FID IID a b\n" + "".join(f"{f} {i} {j} {10 * j}\n" for j, (f, i) in
                                                                 enumerate(zip(FID, IID))))
    covar = write(tmp_path / "c.txt", "FID IID age sex pc\nf0 s0 30 1 .5\nf1 s1 NA 2 .1\nf2 s2 40 2 .3\n"
                                      "f3 s3 50 1 .2\nf5 s5 60 1 -9\n")
    with caplog.at_level(logging.INFO, logger="veskar"):
        m = samples.match_samples(FID, IID, pheno, covar, pheno_name="b", covar_names=["sex", "age"])
    assert m.iid == ["s0", "s2", "s3", "s5"]
    np.testing.assert_array_equal(m.y, [0, 20, 30, 50])
    np.testing.assert_array_equal(m.covariates, [[1, 30], [2, 40], [1, 50], [1, 60]])
    assert m.covariate_names == ["sex", "age"] and m.phenotype_name == "b"
    assert m.dropped == {"no covariate row": 1, "missing covariate": 1}
    assert "4 of 6 genotyped samples used" in caplog.text
    x = m.design()
    assert x.shape == (4, 3) and (x[:, 0] == 1).all()


def test_pandas_objects_indexed_by_iid():
    y = pd.Series([1.0, np.nan, 3.0], index=pd.Index(["s4", "s1", "s0"], name="IID"), name="height")
    cov = pd.DataFrame({"FID": ["f0", "f4"], "IID": ["s0", "s4"], "age": [3, 4]})
    m = samples.match_samples(FID, IID, y, cov)
    assert m.iid == ["s0", "s4"] and m.phenotype_name == "height"
    np.testing.assert_array_equal(m.y, [3.0, 1.0])
    np.testing.assert_array_equal(m.covariates[:, 0], [3, 4])


def test_vcf_samples_match_by_iid_alone(tmp_path):
    m = samples.match_samples(None, IID, write(tmp_path / "p.txt", "FID IID y\nx s3 1\ny s1 2\n"))
    assert m.iid == ["s1", "s3"] and m.indices.tolist() == [1, 3]


BAD = [
    ("FID IID y\nf0 s0 1\nf0 s0 2\n", None, "p.txt: sample f0 s0 appears more than once"),
    ("FID IID y\nfx sx 1\n", None, "p.txt: none of its 1 samples is in the genotype file"),
    ("FID IID y\nf0 s0 1 2\n", None, "p.txt:2: 4 fields, expected 3"),
    ("FID IID y\nf0 s0 1\n", "FID IID sex\nf0 s0 M\n", "c.txt:2: column 'sex' holds 'M', not a number"),
    ("FID IID y\nf0 s0 -9\n", None, "no genotyped sample has the phenotype"),
    ("FID IID y y\nf0 s0 1 2\n", None, "column names repeat: y"),
]


@pytest.mark.parametrize("pheno, covar, message", BAD)
def test_refusals_name_the_file(tmp_path, pheno, covar, message):
    p = write(tmp_path / "p.txt", pheno)
    c = write(tmp_path / "c.txt", covar) if covar else None
    with pytest.raises(ValueError, match=message.replace("(", r"\(")) as err:
        samples.match_samples(FID, IID, p, c)
    assert "txt" in str(err.value) or "genotyped" in str(err.value)


def test_missing_file_and_unknown_column(tmp_path):
    with pytest.raises(FileNotFoundError) as err:
        samples.match_samples(FID, IID, tmp_path / "nope.txt")
    assert err.value.filename == str(tmp_path / "nope.txt")
    with pytest.raises(ValueError, match="no phenotype column named 'z'"):
        samples.match_samples(FID, IID, write(tmp_path / "p.txt", "FID IID y\nf0 s0 1\n"), pheno_name="z")


def test_categorical_pandas_covariate_and_collinear_design():
    cov = pd.DataFrame({"sex": ["M", "F"]}, index=pd.Index(["s0", "s1"], name="IID"))
    y = pd.Series([1.0, 2.0, 3.0, 4.0], index=IID[:4])
    with pytest.raises(ValueError, match="'sex' is not numeric"):
        samples.match_samples(FID, IID, y, cov)
    cov = pd.DataFrame({"a": [1.0, 2, 3, 4], "b": [2.0, 4, 6, 8]}, index=IID[:4])
    m = samples.match_samples(FID, IID, y, cov)
    with pytest.raises(ValueError, match="collinear.*'b'"):
        m.design()
