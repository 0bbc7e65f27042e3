"""The veskar command run as users run it, in a child process: its files equal the package's own
results, its exit codes, its log, and Ctrl+C."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import veskar
from helpers.frames import exact_floats, read_tsv
from helpers.plink import random_geno, write_plink
from helpers.processes import python_env
from helpers.vcf import write_vcf


def veskar_cmd(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "veskar", *map(str, args)], capture_output=True, text=True,
                          env=python_env(), cwd=cwd, timeout=120)


@pytest.fixture
def cohort(tmp_path):
    """A PLINK set of 60 samples and 30 markers on two chromosomes, a phenotype with one causal
    marker and two missing values, and a covariate file."""
    rng = np.random.default_rng(49)
    n, m = 60, 30
    g = random_geno(rng, m, n, missing=0.05)
    ids = [f"s{j}" for j in range(n)]
    sites = [("1" if i < 18 else "2", 1000 + 50 * i, "A", "G") for i in range(m)]
    prefix = write_plink(tmp_path / "toy", g, sample_ids=ids, sites=sites)
    y = np.where(g[3] < 0, 1, g[3]) * 0.8 + rng.normal(size=n)
    y_text = [repr(float(v)) for v in y]
    y_text[5], y_text[11] = "NA", "-9"
    (tmp_path / "pheno.txt").write_text("FID IID y\n" + "".join(f"f{j} {i} {v}\n" for j, (i, v) in
                                                                   enumerate(zip(ids, y_text))))
    age = rng.normal(50, 10, size=n)
    (tmp_path / "covar.txt").write_text("FID IID age\n" + "".join(f"f{j} {i} {float(a)!r}\n" for j, (i, a) in
                                                                  enumerate(zip(ids, age))))
    return tmp_path, prefix


def test_version_and_help():
    out = veskar_cmd("--version")
    assert out.returncode == 0 and out.stdout.strip() == f"veskar {veskar.__version__}"
    for sub in ("gwas", "kinship", "pca", "admixture", "heritability", "tree", "convert", "merge", "bsa", "rule",
                "simulate"):
        h = veskar_cmd(sub, "--help")
        assert h.returncode == 0 and f"veskar {sub} " in h.stdout.split("example:")[1], sub


@pytest.mark.parametrize("gz", [False, True])
def test_gwas_equals_package_call(cohort, gz):
    d, prefix = cohort
    args = ["gwas", "--bfile", prefix, "--pheno", d / "pheno.txt", "--covar", d / "covar.txt", "--model", "glm",
            "--out", d / "run"] + (["--gz"] if gz else [])
    out = veskar_cmd(*args)
    assert out.returncode == 0, out.stderr
    path = d / ("run.glm.tsv.gz" if gz else "run.glm.tsv")
    got = pd.read_csv(path, sep="\t", **exact_floats())
    want = veskar.gwas(prefix, d / "pheno.txt", covar=d / "covar.txt")
    assert list(got.columns) == list(want.columns)
    assert len(got) == 30
    np.testing.assert_array_equal(got["P"].to_numpy(), want["P"].to_numpy())
    np.testing.assert_array_equal(got["BETA"].to_numpy(), want["BETA"].to_numpy())
    assert (got["OBS_CT"] <= 58).all()
    assert int(got["P"].idxmin()) == 3


def test_gwas_writes_the_package_table_byte_for_byte_without_pandas(cohort, tmp_path):
    d, prefix = cohort
    code = f"""
import sys
from veskar.cli import main
code = main(["gwas", "--bfile", {prefix!r}, "--pheno", {str(d / 'pheno.txt')!r}, "--covar", {str(d / 'covar.txt')!r},
             "--out", {str(d / 'run')!r}, "--quiet"])
print(code, "pandas" in sys.modules, "tqdm" in sys.modules)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=python_env(), timeout=120)
    assert out.stdout.split() == ["0", "False", "False"], out.stderr
    frame = veskar.gwas(prefix, d / "pheno.txt", covar=d / "covar.txt", out=tmp_path / "package.tsv")
    from veskar import writer

    writer.write_table(frame, tmp_path / "frame.tsv")
    text = (d / "run.glm.tsv").read_bytes()
    assert text == (tmp_path / "package.tsv").read_bytes() == (tmp_path / "frame.tsv").read_bytes()
    assert text.count(b"\n") == 31


def test_log_names_inputs_samples_and_outputs(cohort):
    d, prefix = cohort
    out = veskar_cmd("gwas", "--bfile", prefix, "--pheno", d / "pheno.txt", "--model", "glm", "--threads", 2,
                     "--out", d / "run")
    assert out.returncode == 0, out.stderr
    log = (d / "run.log").read_text()
    assert f"veskar {veskar.__version__}" in log
    assert "command: veskar gwas" in log
    assert f"{prefix}.bed ({(d / 'toy.bed').stat().st_size} bytes)" in log
    assert f"{d / 'pheno.txt'} (" in log
    assert "samples used: 58" in log
    assert "dropped" in log and ": 2" in log
    assert "threads: 2" in log
    assert f"output: {d / 'run.glm.tsv'}" in log
    assert "step gwas glm:" in log
    assert not [p for p in d.iterdir() if p.name.endswith(".tmp")]


def _log_value(lines, prefix):
    """The text after ``prefix`` on the one log line that starts with it."""
    found = [line[len(prefix):] for line in lines if line.startswith(prefix)]
    assert len(found) == 1, (prefix, lines)
    return found[0]


@pytest.mark.parametrize("model", ["glm", "lmm"])
def test_gwas_log_and_summary_hold_the_run(cohort, model):
    d, prefix = cohort
    out = veskar_cmd("gwas", "--bfile", prefix, "--pheno", d / "pheno.txt", "--covar", d / "covar.txt", "--model",
                     model, "--maf", 0.2, "--pcs", 2, "--out", d / "run", cwd=d)
    assert out.returncode == 0, out.stderr
    want = veskar.gwas(prefix, d / "pheno.txt", covar=d / "covar.txt", model=model, maf=0.2, pcs=2)
    lines = (d / "run.log").read_text().splitlines()
    import datetime
    import socket

    stamp = datetime.datetime.fromisoformat(_log_value(lines, "date: "))
    assert abs((datetime.datetime.now(datetime.timezone.utc) - stamp).total_seconds()) < 600
    assert _log_value(lines, "host: ") == socket.gethostname()
    assert _log_value(lines, "working folder: ") == str(d)
    assert _log_value(lines, "phenotype: ") == "y" and _log_value(lines, "covariates: ") == "age"
    assert want.attrs["pheno_name"] == "y" and want.attrs["covar_names"] == ["age"]
    dropped = want.attrs["markers_dropped"]["maf"]
    assert 0 < dropped < 30 and len(want) == 30 - dropped == want.attrs["n_markers"]
    assert int(_log_value(lines, "markers left out (minor allele frequency below --maf 0.2): ")) == dropped
    eig = [float(v) for v in _log_value(lines, "principal components: 2; eigenvalues: ").split()]
    np.testing.assert_allclose(eig, want.attrs["PC_EIGENVALUES"], rtol=1e-5)
    assert eig[0] >= eig[1] > 0
    if model == "lmm":
        fit = dict(part.rsplit(" ", 1) for part in _log_value(lines, "mixed model null: ").split("; "))
        for label, key in (("lambda", "LAMBDA"), ("V(G)", "VG"), ("V(e)", "VE"), ("h2", "H2")):
            np.testing.assert_allclose(float(fit[label]), want.attrs[key], rtol=1e-5)
    else:
        assert not [line for line in lines if line.startswith("mixed model")]
    top = want["P"].idxmin()
    hit = f"{want['ID'][top]} ({want['#CHROM'][top]}:{want['POS'][top]}) P={want['P'][top]:.4g}"
    assert out.stdout.splitlines() == [
        f"veskar gwas: samples: {want.attrs['n_samples']}; markers tested: {len(want)}",
        f"veskar gwas: top hit: {hit}",
        f"veskar gwas: written: {d / f'run.{model}.tsv'} {d / 'run.log'}",
    ]
    assert f"top hit: {hit}" in lines and lines[-1].startswith("total time: ")


@pytest.mark.parametrize("command", [
    ["gwas", "--model", "glm"], ["gwas", "--model", "lmm"], ["heritability", "--grm", "K"],
])
def test_a_failed_run_keeps_its_log_with_the_error_last(cohort, command):
    d, prefix = cohort
    (d / "const.txt").write_text("FID IID y\n" + "".join(f"f{j} s{j} 3.7\n" for j in range(60)))
    if command[0] == "heritability":
        assert veskar_cmd("kinship", "--bfile", prefix, "--out", d / "k").returncode == 0
        command = [*command[:-1], d / "k.kinship.tsv"]
    else:
        command = [*command, "--bfile", prefix]
    out = veskar_cmd(*command, "--pheno", d / "const.txt", "--out", d / "bad")
    assert out.returncode == 1 and "constant" in out.stderr and out.stdout == ""
    lines = (d / "bad.log").read_text().splitlines()
    assert lines[-1] == "error: " + out.stderr.strip().split(": error: ", 1)[1]
    assert lines[1].startswith(f"command: veskar {command[0]}") and _log_value(lines, "host: ")
    assert not [line for line in lines if line.startswith("output:")]
    assert [p.name for p in d.glob("bad.*")] == ["bad.log"]


def test_heritability_log_and_summary_give_the_components(cohort):
    d, prefix = cohort
    assert veskar_cmd("kinship", "--bfile", prefix, "--out", d / "k").returncode == 0
    out = veskar_cmd("heritability", "--pheno", d / "pheno.txt", "--covar", d / "covar.txt", "--grm",
                     d / "k.kinship.tsv", "--out", d / "h")
    assert out.returncode == 0, out.stderr
    want = veskar.heritability(d / "pheno.txt", veskar.read_kinship(d / "k.kinship.tsv"), covar=d / "covar.txt")
    lines = (d / "h.log").read_text().splitlines()
    assert _log_value(lines, "phenotype: ") == "y" and _log_value(lines, "covariates: ") == "age"
    for source in want.index:
        variance, share = _log_value(lines, f"{source}: variance ").split("; share ")
        np.testing.assert_allclose([float(variance), float(share)],
                                   want.loc[source, ["VARIANCE", "SHARE"]].to_numpy(dtype=float), rtol=1e-5)
        assert f"veskar heritability: {source}: variance {variance}; share {share}" in out.stdout.splitlines()
    assert f"samples used: {want.attrs['n']}; converged: {want.attrs['converged']}" in out.stdout


def test_farmcpu_log_says_whether_the_rounds_converged_and_names_the_pseudo_qtns(cohort):
    d, prefix = cohort
    out = veskar_cmd("gwas", "--bfile", prefix, "--pheno", d / "pheno.txt", "--model", "farmcpu", "--out", d / "run")
    assert out.returncode == 0, out.stderr
    want = veskar.gwas(prefix, d / "pheno.txt", model="farmcpu")
    got = pd.read_csv(d / "run.farmcpu.tsv", sep="\t", **exact_floats())
    np.testing.assert_array_equal(got["P"].to_numpy(), want["P"].to_numpy())
    ids, rounds = want.attrs["PSEUDO_QTN_IDS"], want.attrs["ROUNDS"]
    assert want.attrs["CONVERGED"] is True and "rs3" in ids
    line = f"FarmCPU converged at round {rounds}; pseudo-QTNs ({len(ids)}): {' '.join(ids)}"
    assert line in (d / "run.log").read_text().splitlines()


def test_exit_codes(cohort, tmp_path):
    d, prefix = cohort
    usage = veskar_cmd("gwas", "--bfile", prefix, "--model", "nonsense", "--out", d / "x")
    assert usage.returncode == 2 and "usage:" in usage.stderr
    missing = veskar_cmd("gwas", "--bfile", prefix, "--pheno", d / "absent.txt", "--out", d / "x")
    assert missing.returncode == 1
    assert str(d / "absent.txt") in missing.stderr
    assert "Traceback" not in missing.stderr and len(missing.stderr.strip().splitlines()) == 1
    nofolder = veskar_cmd("pca", "--bfile", prefix, "--out", d / "no" / "x")
    assert nofolder.returncode == 1 and str(d / "no") in nofolder.stderr
    debug = veskar_cmd("gwas", "--bfile", prefix, "--pheno", d / "absent.txt", "--out", d / "x", "--debug")
    assert debug.returncode == 1 and "Traceback" in debug.stderr
    bad = d / "badpheno.txt"
    bad.write_text("FID IID y\nf0 s0 1.5\nf1 s1 abc\n")
    data = veskar_cmd("gwas", "--bfile", prefix, "--pheno", bad, "--out", d / "x")
    assert data.returncode == 1 and str(bad) in data.stderr and "Traceback" not in data.stderr
    # Only the log stays, its error last.
    assert [p.name for p in d.glob("x.*")] == ["x.log"]
    assert (d / "x.log").read_text().splitlines()[-1] == data.stderr.strip().replace("veskar gwas: ", "")


def test_ctrl_c_exits_130_and_leaves_no_output(cohort):
    d, prefix = cohort
    # The interrupt arrives in the middle of writing the table: half a file is on disk under its
    # temporary name when SIGINT lands.
    code = f"""
import os, signal, sys
import veskar.writer as w
real = w.write_columns
def interrupted(columns, path):
    real({{k: v[:5] for k, v in columns.items()}}, path + ".partial")
    os.kill(os.getpid(), signal.SIGINT)
    real(columns, path)
w.write_columns = interrupted
from veskar.cli import main
sys.exit(main(["gwas", "--bfile", {prefix!r}, "--pheno", {str(d / 'pheno.txt')!r}, "--out", {str(d / 'run')!r}]))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=python_env(), timeout=120)
    assert out.returncode == 130, out.stderr
    assert not (d / "run.glm.tsv").exists()
    log = (d / "run.log").read_text().splitlines()
    assert log[-1] == "interrupted" and not [line for line in log if line.startswith("output:")]


def test_simulate_equals_package_call(tmp_path):
    out = veskar_cmd("simulate", "--samples", 50, "--markers", 200, "--causal", 3, "--seed", 9, "--out", tmp_path / "s")
    assert out.returncode == 0, out.stderr
    c = veskar.simulate(tmp_path / "p", n_samples=50, n_markers=200, causal=3, seed=9)
    for ext in (".bed", ".bim", ".fam", ".pheno", ".covar"):
        assert (tmp_path / f"s{ext}").read_bytes() == open(c.bfile + ext, "rb").read(), ext
    log = (tmp_path / "s.log").read_text()
    assert "causal markers: " + " ".join(c.causal) in log and f"output: {tmp_path / 's.pheno'}" in log


def test_kinship_equals_package_call(cohort):
    d, prefix = cohort
    out = veskar_cmd("kinship", "--bfile", prefix, "--out", d / "k")
    assert out.returncode == 0, out.stderr
    got = pd.read_csv(d / "k.kinship.tsv", sep="\t", index_col=0, **exact_floats())
    want = veskar.kinship(prefix)
    assert list(got.index) == list(want.index) and list(got.columns) == list(want.columns)
    np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())
    gemma = veskar_cmd("kinship", "--bfile", prefix, "--centered", "--gemma", "--out", d / "k")
    assert gemma.returncode == 0, gemma.stderr
    np.testing.assert_array_equal(np.loadtxt(d / "k.cXX.txt"), veskar.kinship(prefix, standardize=False).to_numpy())
    veskar.convert_genotypes(prefix, str(d / "set.vcf"))
    from_vcf = veskar_cmd("kinship", "--vcf", d / "set.vcf", "--out", d / "v")
    assert from_vcf.returncode == 0, from_vcf.stderr
    got = pd.read_csv(d / "v.kinship.tsv", sep="\t", index_col=0, **exact_floats())
    np.testing.assert_array_equal(got.to_numpy(), veskar.kinship(str(d / "set.vcf")).to_numpy())
    np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-12, atol=1e-14)


def test_pca_equals_package_call(cohort):
    d, prefix = cohort
    out = veskar_cmd("pca", "--bfile", prefix, "-k", 3, "--out", d / "p")
    assert out.returncode == 0, out.stderr
    vec = pd.read_csv(d / "p.eigenvec", sep="\t", **exact_floats())
    assert list(vec.columns) == ["#FID", "IID", "PC1", "PC2", "PC3"]
    want = veskar.pca(prefix, k=3)
    assert vec["IID"].tolist() == list(want.pcs.index)
    assert vec["#FID"].tolist() == [f"f{j}" for j in range(60)]
    np.testing.assert_array_equal(vec[["PC1", "PC2", "PC3"]].to_numpy(), want.pcs.to_numpy())
    np.testing.assert_array_equal(np.loadtxt(d / "p.eigenval"), want.eigenvalues)


def test_admixture_equals_package_call(cohort):
    d, prefix = cohort
    out = veskar_cmd("admixture", "--bfile", prefix, "-K", 2, "--out", d / "a")
    assert out.returncode == 0, out.stderr
    want = veskar.admixture(prefix, K=2)
    q = np.loadtxt(d / "a.2.Q")
    p = np.loadtxt(d / "a.2.P")
    assert q.shape == (60, 2) and p.shape == (30, 2)
    np.testing.assert_allclose(q, want.q.to_numpy(), atol=5e-7, rtol=0)
    np.testing.assert_allclose(p, want.p.to_numpy(), atol=5e-7, rtol=0)


def test_heritability_from_kinship_file(cohort):
    d, prefix = cohort
    assert veskar_cmd("kinship", "--bfile", prefix, "--out", d / "k").returncode == 0
    out = veskar_cmd("heritability", "--pheno", d / "pheno.txt", "--grm", d / "k.kinship.tsv", "--out", d / "h")
    assert out.returncode == 0, out.stderr
    got = pd.read_csv(d / "h.h2.tsv", sep="\t", index_col=0, **exact_floats())
    want = veskar.heritability(d / "pheno.txt", veskar.kinship(prefix))
    assert list(got.index) == list(want.index)
    np.testing.assert_array_equal(got["VARIANCE"].to_numpy(), want["VARIANCE"].to_numpy())
    np.testing.assert_array_equal(got["SHARE"].to_numpy(), want["SHARE"].to_numpy())


def test_quiet_run_writes_nothing_on_stderr_nor_its_summary(cohort):
    d, prefix = cohort
    out = veskar_cmd("pca", "--bfile", prefix, "-k", 2, "--out", d / "q")
    assert out.returncode == 0 and out.stderr == ""
    assert out.stdout.splitlines() == ["veskar pca: samples: 60; markers used: 30",
                                       f"veskar pca: written: {d / 'q.eigenvec'} {d / 'q.eigenval'} {d / 'q.log'}"]
    out = veskar_cmd("pca", "--bfile", prefix, "-k", 2, "--out", d / "q2", "--quiet")
    assert out.returncode == 0 and out.stderr == "" and out.stdout == ""


LETTERS = np.array(list("ACGT"))


@pytest.fixture
def alignment(tmp_path):
    """Ten sequences of 60 sites in two clades, as FASTA (wrapped lines) and relaxed PHYLIP."""
    rng = np.random.default_rng(7)
    root = rng.integers(0, 4, 60)
    clades = [np.where(rng.random(60) < 0.3, rng.integers(0, 4, 60), root) for _ in range(2)]
    seqs = np.array([np.where(rng.random(60) < 0.1, rng.integers(0, 4, 60), clades[i // 5]) for i in range(10)])
    names = [f"taxon_{i}" for i in range(10)]
    text = ["".join(LETTERS[s]) for s in seqs]
    (tmp_path / "a.fasta").write_text("".join(f">{n} sample\n{t[:25]}\n{t[25:]}\n" for n, t in zip(names, text)))
    (tmp_path / "a.phy").write_text("10 60\n" + "".join(f"{n}  {t}\n" for n, t in zip(names, text)))
    aln = np.frombuffer("".join(text).encode(), np.uint8).reshape(10, 60)
    return tmp_path, names, aln


def alignment_names(names, fmt):
    """A FASTA name is its whole line; a PHYLIP name its first word."""
    return [f"{n} sample" for n in names] if fmt == "fasta" else names


@pytest.mark.parametrize("method, builder", [("nj", "exact"), ("bionj", "bionj"), ("rapid", "rapidnj")])
@pytest.mark.parametrize("fmt", ["fasta", "phylip"])
def test_tree_from_alignment_equals_package_call(alignment, method, builder, fmt):
    d, names, aln = alignment
    src = d / ("a.fasta" if fmt == "fasta" else "a.phy")
    out = veskar_cmd("tree", "--method", method, f"--{fmt}", src, "--out", d / "t.nwk")
    assert out.returncode == 0, out.stderr
    want = veskar.nj_newick_from_alignment_u8(aln, alignment_names(names, fmt), nj_approx=builder)
    assert (d / "t.nwk").read_text() == want + "\n"
    assert "samples: 10; sites: 60" in (d / "t.log").read_text()


@pytest.mark.parametrize("support", ["shlike", "bootstrap"])
def test_ml_tree_with_supports_equals_package_call(alignment, support):
    d, names, aln = alignment
    out = veskar_cmd("tree", "--method", "ml", "--support", support, "--replicates", 20, "--fasta", d / "a.fasta",
                     "--out", d / "ml.nwk")
    assert out.returncode == 0, out.stderr
    want = veskar.ml_newick_from_alignment_u8(aln, alignment_names(names, "fasta"), bootstrap_niter=20,
                                              support_mode=support)
    assert (d / "ml.nwk").read_text() == want + "\n"


def test_tree_from_genotypes_equals_package_call(tmp_path):
    rng = np.random.default_rng(3)
    g = random_geno(rng, 40, 12, missing=0.05)
    a1, a2 = LETTERS[np.arange(40) % 4], LETTERS[(np.arange(40) + 1) % 4]
    prefix = write_plink(tmp_path / "g", g, sites=[("1", 100 + i, a1[i], a2[i]) for i in range(40)])
    out = veskar_cmd("tree", "--bfile", prefix, "--out", tmp_path / "g.nwk")
    assert out.returncode == 0, out.stderr
    # The .bed counts the sixth .bim column's allele; a missing call is negative.
    aln = veskar.geno_chunk_to_alignment_u8_sites(g.astype(np.float32), list(a1), list(a2))
    want = veskar.nj_newick_from_alignment_u8(aln, [f"s{j}" for j in range(12)])
    assert (tmp_path / "g.nwk").read_text() == want + "\n"


@pytest.mark.parametrize("text, line", [(">a\nACGT\n>b\nACG\n", None), ("ACGT\n>a\nACGT\n", 1)])
def test_tree_refuses_a_broken_alignment(tmp_path, text, line):
    (tmp_path / "bad.fasta").write_text(text)
    out = veskar_cmd("tree", "--fasta", tmp_path / "bad.fasta", "--out", tmp_path / "t.nwk")
    want = str(tmp_path / "bad.fasta") + (f":{line}:" if line else ":")
    assert out.returncode == 1 and want in out.stderr and "Traceback" not in out.stderr
    assert not (tmp_path / "t.nwk").exists()


def test_convert_and_merge_equal_package_calls(cohort):
    d, prefix = cohort
    out = veskar_cmd("convert", "--input", prefix, "--out", d / "c.vcf")
    assert out.returncode == 0, out.stderr
    veskar.convert_genotypes(prefix, str(d / "py.vcf"))
    assert (d / "c.vcf").read_bytes() == (d / "py.vcf").read_bytes()
    assert "markers seen: 30; written: 30" in (d / "c.log").read_text()
    out = veskar_cmd("merge", "--inputs", d / "c.vcf", prefix, "--sample-prefix", "--out", d / "m")
    assert out.returncode == 0, out.stderr
    veskar.merge_genotypes([str(d / "c.vcf"), prefix], str(d / "pm"), sample_prefix=True)
    for ext in (".bed", ".bim", ".fam"):
        assert (d / f"m{ext}").read_bytes() == (d / f"pm{ext}").read_bytes()
    log = (d / "m.log").read_text()
    assert "merge n_samples_total: 120" in log and f"{prefix}.bed (" in log


@pytest.mark.parametrize("all_sites", [False, True])
def test_convert_log_gives_every_drop_reason(tmp_path, all_sites):
    # 7 SNPs, 3 multi-allelic records, 2 indels and 1 record with ALT ".": the log says what
    # became of each.
    samples = ["a", "b", "c"]
    calls = ["0/1", "1/1", "0/0"]
    kinds = ["A G"] * 7 + ["A G,T", "A,C G", "C T,G"] + ["AT A", "C CG"] + ["A ."]
    records = [("1", 100 + i, *k.split(), calls) for i, k in enumerate(kinds)]
    vcf = write_vcf(tmp_path / "d.vcf", samples, records)
    out = veskar_cmd("convert", "--input", vcf, "--out", tmp_path / "c", *(["--all-sites"] if all_sites else []))
    assert out.returncode == 0, out.stderr
    log = (tmp_path / "c.log").read_text().splitlines()
    written = 7 + (2 if all_sites else 0)
    assert f"markers seen: 13; written: {written}" in log
    assert "markers dropped (multi-allelic: a ',' in REF or ALT): 3" in log
    other = "an empty or '.' allele" if all_sites else "not a SNP: an allele other than one of A, C, G, T"
    assert f"markers dropped ({other}): {13 - 3 - written}" in log
    assert len((tmp_path / "c.bim").read_text().splitlines()) == written


def test_merge_log_gives_every_drop_reason(tmp_path):
    # Two sets of three samples. At 1:100 both are SNPs; 1:101 is multi-allelic in the first
    # (whose samples are then missing there) and a SNP in the second; 1:102 an indel in both;
    # 1:103 has a missing call in the first; 1:104 is monomorphic.
    records_a = [("1", 100, "A", "G", ["0/1", "0/0", "1/1"]), ("1", 101, "A", "G,T", ["0/1"] * 3),
                 ("1", 102, "AT", "A", ["0/1"] * 3), ("1", 103, "C", "T", ["0/1", "./.", "0/0"]),
                 ("1", 104, "C", "T", ["0/0"] * 3)]
    records_b = [("1", 100, "A", "G", ["0/0", "0/1", "0/0"]), ("1", 101, "A", "G", ["0/1", "0/0", "0/0"]),
                 ("1", 102, "AT", "A", ["0/1"] * 3), ("1", 103, "C", "T", ["0/1", "0/0", "0/0"]),
                 ("1", 104, "C", "T", ["0/0"] * 3)]
    a = write_vcf(tmp_path / "a.vcf", ["a1", "a2", "a3"], records_a)
    b = write_vcf(tmp_path / "b.vcf", ["b1", "b2", "b3"], records_b)
    out = veskar_cmd("merge", "--inputs", a, b, "--geno", "0.1", "--maf", "0.05", "--out", tmp_path / "m")
    assert out.returncode == 0, out.stderr
    log = (tmp_path / "m.log").read_text().splitlines()
    assert "markers seen: 5; written: 1" in log
    assert "records dropped (multi-allelic: a ',' in REF or ALT): 1" in log
    assert "records dropped (not a SNP: an allele other than one of A, C, G, T, or REF = ALT): 2" in log
    assert "markers dropped (missing-call rate above --geno 0.1): 2" in log
    assert "markers dropped (minor-allele frequency below --maf 0.05): 1" in log
    assert [line.split("\t")[3] for line in (tmp_path / "m.bim").read_text().splitlines()] == ["100"]


@pytest.mark.parametrize("args, pngs", [
    (["gwas", "--model", "glm"], ["run.glm.manhattan.png", "run.glm.qq.png"]),
    (["pca", "-k", 3], ["run.pca.png"]),
    (["admixture", "-K", 2], ["run.2.ancestry.png"]),
])
def test_plot_option_writes_pngs(cohort, args, pngs):
    d, prefix = cohort
    extra = ["--pheno", d / "pheno.txt"] if args[0] == "gwas" else []
    out = veskar_cmd(args[0], "--bfile", prefix, *extra, *args[1:], "--plot", "--out", d / "run")
    assert out.returncode == 0, out.stderr
    log = (d / "run.log").read_text()
    for name in pngs:
        assert (d / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert f"output: {d / name}" in log


def test_bsa_equals_package_call(tmp_path):
    rng = np.random.default_rng(11)
    lines = ["CHROM\tPOS\tREF\tALT\thigh.DP\thigh.AD\thigh.GQ\tlow.DP\tlow.AD\tlow.GQ"]
    for c in (1, 2):
        for pos in range(10_000, 6_000_000, 20_000):
            d1, d2 = rng.integers(8, 60, size=2)
            a1, a2 = rng.binomial(d1, 0.5), rng.binomial(d2, 0.5)
            gq = rng.integers(10, 99)
            lines.append(f"chr{c}\t{pos}\tA\tG\t{d1}\t{d1 - a1},{a1}\t{gq}\t{d2}\t{d2 - a2},{a2}\t60")
    table = tmp_path / "depths.tsv"
    table.write_text("\n".join(lines) + "\n")
    out = veskar_cmd("bsa", "--input", table, "--bulk1", "high", "--bulk2", "low", "--min-dp", 10, "--min-gq", 20,
                     "--window-mb", 1.0, "--step-mb", 0.5, "--plot", "--out", tmp_path / "cmd")
    assert out.returncode == 0, out.stderr
    _, _, funnel = veskar.preprocess_bsa(str(table), "high", "low", str(tmp_path / "py"), min_dp=10, min_gq=20,
                                         total_dp_min=0, total_dp_max=2**31 - 1, ref_allele_freq=0.0,
                                         depth_difference=2**31 - 1, window_mb=1.0, step_mb=0.5)
    for part in ("_raw.tsv", "_smooth.tsv"):
        assert (tmp_path / f"cmd{part}").read_bytes() == (tmp_path / f"py{part}").read_bytes()
    log = (tmp_path / "cmd.log").read_text()
    assert funnel[-1][1] < funnel[0][1]  # the filters removed rows
    for step, left, removed in funnel:
        assert f"rows {step}: {left} left, {removed} removed" in log
    assert (tmp_path / "cmd.bsa.png").read_bytes()[:4] == b"\x89PNG"


@pytest.mark.skipif(shutil.which("plink2") is None, reason="plink2 not installed")
@pytest.mark.parametrize("source", ["bfile", "vcf"])
def test_gwas_agrees_with_plink2(tmp_path, source):
    rng = np.random.default_rng(2)
    n, m = 80, 25
    g = random_geno(rng, m, n, missing=0.0)
    g[4] = 1  # no variation: NA in both
    ids = [f"s{j}" for j in range(n)]
    sites = [(str(1 + i // 10), 5000 + 7 * i, "C", "T") for i in range(m)]
    prefix = write_plink(tmp_path / "set", g, sample_ids=ids, sites=sites)
    y = 0.5 * g[2] + rng.normal(size=n)
    pheno = ["NA" if j in (3, 40) else repr(float(v)) for j, v in enumerate(y)]
    (tmp_path / "y.txt").write_text("FID IID y\n" + "".join(f"f{j} {i} {v}\n" for j, (i, v) in
                                                            enumerate(zip(ids, pheno))))
    covar = rng.normal(size=(n, 2))
    (tmp_path / "c.txt").write_text("FID IID a b\n" + "".join(f"f{j} {i} {float(r[0])!r} {float(r[1])!r}\n"
                                                              for j, (i, r) in enumerate(zip(ids, covar))))
    args, peer = ["--bfile", prefix], ["--bfile", prefix, "--pheno", tmp_path / "y.txt", "--covar", tmp_path / "c.txt"]
    if source == "vcf":
        veskar.convert_genotypes(prefix, str(tmp_path / "set.vcf"))
        args = ["--vcf", tmp_path / "set.vcf"]  # samples by IID; the files' FIDs are not asked for
        # plink2 reads the VCF's samples as IIDs alone: its phenotypes by IID.
        for name in ("y.txt", "c.txt"):
            rows = [line.split(" ", 1)[1] for line in (tmp_path / name).read_text().splitlines()]
            (tmp_path / f"iid_{name}").write_text("#" + "\n".join(rows) + "\n")
        peer = ["--vcf", tmp_path / "set.vcf", "--pheno", tmp_path / "iid_y.txt", "--covar", tmp_path / "iid_c.txt"]
    out = veskar_cmd("gwas", *args, "--pheno", tmp_path / "y.txt", "--covar", tmp_path / "c.txt", "--out",
                     tmp_path / "ours")
    assert out.returncode == 0, out.stderr
    ours = pd.read_csv(tmp_path / "ours.glm.tsv", sep="\t")
    subprocess.run(["plink2", *peer, "--glm", "hide-covar", "cols=+a1freq", "--threads", "1", "--out",
                    tmp_path / "ref"], check=True, capture_output=True)
    ref = pd.read_csv(next(tmp_path.glob("ref*.glm.linear")), sep="\t")
    for c in ["#CHROM", "POS", "ID", "REF", "ALT"]:
        assert ours[c].astype(str).tolist() == ref[c].astype(str).tolist(), c
    # plink2's A1 is the minor allele over every sample of the file, ours over the analysed ones
    # (two phenotypes are missing): they agree but where a frequency lies near one half.
    turned = (ours["A1"] != ref["A1"]).to_numpy()
    assert turned.sum() <= 2 and (np.abs(ours["A1_FREQ"][turned] - 0.5) < 0.02).all()
    sign = np.where(turned, -1.0, 1.0)
    ref["A1_FREQ"] = np.where(turned, 1 - ref["A1_FREQ"], ref["A1_FREQ"])
    ref["BETA"], ref["T_STAT"] = sign * ref["BETA"], sign * ref["T_STAT"]
    np.testing.assert_array_equal(ours["OBS_CT"], ref["OBS_CT"])
    for c in ["A1_FREQ", "BETA", "SE", "T_STAT", "P"]:
        np.testing.assert_array_equal(ours[c].isna(), ref[c].isna())
        np.testing.assert_allclose(ours[c].dropna(), ref[c].dropna(), rtol=2e-5, err_msg=c)
    assert ours["P"].isna().sum() == 1 and int(ours["P"].idxmin()) == 2


def test_gwas_on_a_local_cluster_writes_the_same_file(cohort):
    pytest.importorskip("distributed")
    d, prefix = cohort
    common = ["gwas", "--bfile", prefix, "--pheno", d / "pheno.txt", "--covar", d / "covar.txt"]
    assert veskar_cmd(*common, "--out", d / "one").returncode == 0
    out = veskar_cmd(*common, "--workers", 2, "--threads", 1, "--out", d / "dask")
    assert out.returncode == 0, out.stderr
    assert (d / "dask.glm.tsv").read_bytes() == (d / "one.glm.tsv").read_bytes()
    both = veskar_cmd(*common, "--workers", 2, "--scheduler", "tcp://127.0.0.1:1", "--out", d / "x")
    assert both.returncode == 2 and "not allowed with" in both.stderr


def test_ctrl_c_between_two_outputs_takes_back_the_first(cohort):
    d, prefix = cohort
    code = f"""
import os, signal, sys
import veskar.cli as cli
import veskar.writer as w
real = w.write_bytes
def second_interrupted(path, data):
    if str(path).endswith(".eigenval"):
        os.kill(os.getpid(), signal.SIGINT)
    return real(path, data)
w.write_bytes = second_interrupted
sys.exit(cli.main(["pca", "--bfile", {prefix!r}, "-k", "2", "--out", {str(d / 'run')!r}]))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=python_env(), timeout=120)
    assert out.returncode == 130, out.stderr
    assert sorted(p.name for p in d.iterdir() if p.name.startswith("run")) == ["run.log"]
    assert not [p for p in d.iterdir() if p.name.endswith(".tmp")]


def test_a_failure_after_the_table_leaves_no_table(cohort):
    d, prefix = cohort
    (d / "run.glm.manhattan.png").mkdir()  # the plot cannot be written there
    out = veskar_cmd("gwas", "--bfile", prefix, "--pheno", d / "pheno.txt", "--plot", "--out", d / "run")
    assert out.returncode == 1 and "run.glm.manhattan.png" in out.stderr and "Traceback" not in out.stderr
    assert not (d / "run.glm.tsv").exists()
    assert (d / "run.log").read_text().splitlines()[-1].startswith("error: ")


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_line_on_a_terminal_only_without_quiet(cohort, quiet):
    import fcntl
    import pty
    import struct
    import termios

    d, prefix = cohort
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))  # a terminal's size
    try:
        proc = subprocess.run([sys.executable, "-m", "veskar", "convert", "--input", prefix, "--out", d / "c.vcf",
                               *(["--quiet"] if quiet else [])], stderr=follower, stdout=subprocess.DEVNULL,
                              env=python_env(), timeout=120)
        os.close(follower)
        follower = -1
        seen = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the terminal closed
                break
            if not chunk:
                break
            seen += chunk
    finally:
        if follower >= 0:
            os.close(follower)
        os.close(leader)
    assert proc.returncode == 0
    if quiet:
        assert seen == b""
    else:
        assert b"convert" in seen and b" markers" in seen


def test_rule_equals_package_call(tmp_path):
    rng = np.random.default_rng(5)
    x = rng.integers(0, 2, size=(120, 4))
    y = ((x[:, 1] == 1) & (x[:, 3] == 0)).astype(int)
    y[rng.random(120) < 0.05] ^= 1
    names = ["ID", "case", "geneA", "geneB", "geneC", "geneD"]
    rows = [[f"s{i}", str(y[i]), *map(str, x[i])] for i in range(120)]
    (tmp_path / "t.tsv").write_text("\t".join(names) + "\n" + "".join("\t".join(r) + "\n" for r in rows))
    out = veskar_cmd("rule", "--table", tmp_path / "t.tsv", "--response", "case", "--predictors", "geneA", "geneB",
                     "geneC", "geneD", "--out", tmp_path / "r")
    assert out.returncode == 0, out.stderr
    fit = veskar.fit_best_and_not(x, y.astype(float))
    got = dict(line.split("\t") for line in (tmp_path / "r.rule.tsv").read_text().splitlines())
    assert got == {"RULE": "geneB & !geneD", "EXPRESSION": fit["expression"], "SCORE": repr(fit["score"])}
    rows[6][3] = "NA"
    (tmp_path / "bad.tsv").write_text("\t".join(names) + "\n" + "".join("\t".join(r) + "\n" for r in rows))
    bad = veskar_cmd("rule", "--table", tmp_path / "bad.tsv", "--response", "case", "--predictors", "geneB",
                     "--out", tmp_path / "b")
    assert bad.returncode == 1 and f"{tmp_path / 'bad.tsv'}:8: column 'geneB'" in bad.stderr
    assert not (tmp_path / "b.rule.tsv").exists()


# ---- one way in: inputs, outputs and shared parameters -----------------------------------------

def test_a_phenotype_through_a_pipe_gives_every_row(cohort):
    d, prefix = cohort
    args = [sys.executable, "-m", "veskar", "gwas", "--bfile", prefix, "--out", str(d / "pipe")]
    out = subprocess.run(["bash", "-c", '"$@" --pheno <(cat "$0")', str(d / "pheno.txt"), *args],
                         capture_output=True, text=True, env=python_env(), timeout=120)
    assert out.returncode == 0, out.stderr
    assert "samples used: 58" in (d / "pipe.log").read_text()


@pytest.mark.parametrize("member", ["", ".bed", ".BED", ".fam"])
def test_a_plink_set_by_any_of_its_names(cohort, member):
    d, prefix = cohort
    out = veskar_cmd("kinship", "--bfile", prefix + member, "--out", d / "k")
    assert out.returncode == 0, out.stderr
    np.testing.assert_array_equal(read_tsv(d / "k.kinship.tsv", index_col=0).to_numpy(),
                                  veskar.kinship(prefix).to_numpy())


def test_an_output_that_is_an_input_is_refused_before_any_work(cohort):
    d, prefix = cohort
    assert veskar_cmd("gwas", "--bfile", prefix, "--pheno", d / "pheno.txt", "--out", d / "p").returncode == 0
    before = (d / "p.glm.tsv").read_bytes()
    # the table of one run as the phenotype of the next, written onto itself
    out = veskar_cmd("gwas", "--bfile", prefix, "--pheno", d / "p.glm.tsv", "--pheno-name", "P", "--out", d / "p")
    assert out.returncode == 1 and "is also an input" in out.stderr
    assert (d / "p.glm.tsv").read_bytes() == before
    out = veskar_cmd("convert", "--input", prefix, "--out", prefix + ".bed")
    assert out.returncode == 1 and "is also an input" in out.stderr


@pytest.mark.parametrize("out_name", ["resdir/", "resdir"])
def test_a_prefix_that_names_a_folder_is_refused(cohort, out_name):
    d, prefix = cohort
    (d / "resdir").mkdir()
    out = veskar_cmd("gwas", "--bfile", prefix, "--pheno", d / "pheno.txt", "--out", f"{d}/{out_name}")
    assert out.returncode == 1 and "names a folder" in out.stderr
    assert list((d / "resdir").iterdir()) == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into a read-only folder")
def test_a_read_only_output_folder_is_refused_before_any_work(cohort):
    d, prefix = cohort
    (d / "ro").mkdir()
    os.chmod(d / "ro", 0o555)
    try:
        out = veskar_cmd("gwas", "--bfile", prefix, "--pheno", d / "pheno.txt", "--out", d / "ro" / "x")
    finally:
        os.chmod(d / "ro", 0o755)
    assert out.returncode == 1 and "not writable" in out.stderr and "step" not in out.stderr


@pytest.mark.parametrize("args, message", [
    (["--threads", "-1"], "threads must be ≥ 0"),
    (["--maf", "0.7"], "maf must be within [0, 0.5]"),
    (["--pcs", "-2"], "pcs must be ≥ 0"),
])
def test_shared_parameters_are_refused_in_one_wording(cohort, args, message):
    d, prefix = cohort
    out = veskar_cmd("gwas", "--bfile", prefix, "--pheno", d / "pheno.txt", *args, "--out", d / "x")
    assert out.returncode == 2 and message in out.stderr and "Traceback" not in out.stderr


def test_outputs_follow_the_umask(cohort):
    d, prefix = cohort
    code = f"""
import os, sys
os.umask(0o022)
from veskar.cli import main
sys.exit(main(["gwas", "--bfile", {prefix!r}, "--pheno", {str(d / 'pheno.txt')!r}, "--plot", "--out",
               {str(d / 'u')!r}]) or main(["simulate", "--samples", "20", "--markers", "40", "--out",
               {str(d / 'sim')!r}]))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=python_env(), timeout=120)
    assert out.returncode == 0, out.stderr
    for name in ("u.glm.tsv", "u.log", "u.glm.manhattan.png", "u.glm.qq.png", "sim.pheno", "sim.covar", "sim.bed",
                 "sim.log"):
        assert (d / name).stat().st_mode & 0o777 == 0o644, name


def test_log_escapes_file_names_and_quotes_the_command(cohort):
    d, prefix = cohort
    odd = d / "y\nstep forged: 0.000 s.txt"
    odd.write_text((d / "pheno.txt").read_text())
    out = veskar_cmd("gwas", "--bfile", prefix, "--pheno", odd, "--out", d / "e")
    assert out.returncode == 0, out.stderr
    lines = (d / "e.log").read_text().splitlines()
    assert not any(line.startswith("step forged") for line in lines)
    command = next(line for line in lines if line.startswith("command: "))
    # $'...' is bash's quoting of a line end: bash gives the arguments back
    back = subprocess.run(["bash", "-c", "printf '%s\\0' " + command.removeprefix("command: ")],
                          capture_output=True, timeout=30).stdout.split(b"\0")[:-1]
    assert [a.decode() for a in back] == ["veskar", "gwas", "--bfile", prefix, "--pheno", str(odd), "--out",
                                          str(d / "e")]


def test_a_second_run_onto_a_running_prefix_is_refused(cohort):
    d, prefix = cohort
    fifo = d / "slow.pheno"
    os.mkfifo(fifo)
    first = subprocess.Popen([sys.executable, "-m", "veskar", "gwas", "--bfile", prefix, "--pheno", str(fifo),
                              "--out", str(d / "same")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=python_env())
    try:
        with open(fifo, "w") as feed:  # the first run waits for its phenotype here
            second = veskar_cmd("gwas", "--bfile", prefix, "--pheno", d / "pheno.txt", "--out", d / "same")
            assert second.returncode == 1 and "another veskar run" in second.stderr
            feed.write((d / "pheno.txt").read_text())
        assert first.wait(timeout=120) == 0, first.stderr.read()
    finally:
        if first.poll() is None:
            first.kill()
    assert "samples used: 58" in (d / "same.log").read_text()
    again = veskar_cmd("gwas", "--bfile", prefix, "--pheno", d / "pheno.txt", "--out", d / "same")
    assert again.returncode == 0, again.stderr
    assert not [p for p in d.iterdir() if p.name.startswith(".same")]


@pytest.mark.parametrize("form, given", [("", "k.kinship.tsv"), ("--gcta", "k.grm.bin"), ("--gcta", "k"),
                                         ("--gemma", "k.cXX.txt")])
def test_the_kinship_command_output_is_read_back_by_gwas_and_heritability(cohort, form, given):
    d, prefix = cohort
    out = veskar_cmd("kinship", "--bfile", prefix, "--centered", *([form] if form else []), "--out", d / "k")
    assert out.returncode == 0, out.stderr
    run = veskar_cmd("gwas", "--bfile", prefix, "--pheno", d / "pheno.txt", "--model", "lmm", "--kinship",
                     d / given, "--out", d / "g")
    assert run.returncode == 0, run.stderr
    got = pd.read_csv(d / "g.lmm.tsv", sep="\t")
    want = veskar.gwas(prefix, d / "pheno.txt", model="lmm", kinship=veskar.kinship(prefix, standardize=False))
    tol = 1e-5 if form == "--gcta" else 1e-12
    np.testing.assert_allclose(got["P"], want["P"], rtol=tol)
    if form != "--gemma":  # a bare matrix has no sample IDs for heritability
        h = veskar_cmd("heritability", "--pheno", d / "pheno.txt", "--grm", d / given, "--out", d / "h")
        assert h.returncode == 0, h.stderr
        share = pd.read_csv(d / "h.h2.tsv", sep="\t", index_col=0)["SHARE"]
        direct = veskar.heritability(d / "pheno.txt", veskar.kinship(prefix, standardize=False))["SHARE"]
        np.testing.assert_allclose(share.to_numpy(), direct.to_numpy(), rtol=1e-4)


def test_a_warning_reaches_stderr_and_the_log(cohort):
    d, prefix = cohort
    (d / "cc.txt").write_text("FID IID case\n" + "".join(f"f{j} s{j} {1 + j % 2}\n" for j in range(60)))
    out = veskar_cmd("gwas", "--bfile", prefix, "--pheno", d / "cc.txt", "--out", d / "cc")
    assert out.returncode == 0, out.stderr
    assert "warning: phenotype 'case' holds only the values 1 and 2" in out.stderr
    assert "warning: phenotype 'case' holds only the values 1 and 2" in (d / "cc.log").read_text()


def test_plot_without_matplotlib_is_refused_before_any_work(cohort, tmp_path):
    d, prefix = cohort
    shadow = tmp_path / "shadow" / "matplotlib"
    shadow.mkdir(parents=True)
    (shadow / "__init__.py").write_text("raise ImportError('no matplotlib here')\n")
    env = python_env(PYTHONPATH=f"{tmp_path / 'shadow'}{os.pathsep}{python_env()['PYTHONPATH']}")
    out = subprocess.run([sys.executable, "-m", "veskar", "gwas", "--bfile", prefix, "--pheno", str(d / "pheno.txt"),
                          "--plot", "--out", str(d / "np")], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 2, out.stderr
    assert out.stderr.strip() == "veskar: error: --plot needs matplotlib: pip install 'veskar[plot]'"
    assert not list(d.glob("np*"))


def test_a_fam_given_as_the_phenotype_is_refused(cohort):
    d, prefix = cohort
    out = veskar_cmd("gwas", "--bfile", prefix, "--pheno", prefix + ".fam", "--out", d / "f")
    assert out.returncode == 1 and "a PLINK .fam is not a phenotype file" in out.stderr
    assert [p.name for p in d.glob("f.*")] == ["f.log"]  # the failed run's log alone
