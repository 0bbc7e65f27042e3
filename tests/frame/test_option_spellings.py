"""Every argument that picks among words takes them in any case and with '-', '_' or nothing
between their parts, as nj_approx always did ("rapid-core", "rapid_core", "rapidcore")."""
from pathlib import Path

import numpy as np
import pytest

import veskar
from helpers.plink import write_plink
from helpers.trees import simulate_jc

ALN, NAMES, _ = simulate_jc(8, 120, np.random.default_rng(2), mean_len=0.1)


def ml_tree(**kw):
    return veskar.ml_newick_from_alignment_u8(ALN, NAMES, threads=1, **kw)


def rule_fit(**kw):
    rng = np.random.default_rng(5)
    x = rng.integers(0, 2, size=(40, 4)).astype(np.uint8)
    y = (x[:, 0] & (1 - x[:, 2])).astype(np.float64)
    fit = veskar.fit_best_and_not(x, y, **kw)
    return fit["expression"], fit["score"]


def lowrank_null(**kw):
    rng = np.random.default_rng(9)
    n, k = 30, 5
    u = np.linalg.qr(rng.normal(size=(n, k)))[0]
    u2 = np.eye(n) - u @ u.T
    x, y = np.column_stack([np.ones(n), rng.normal(size=n)]), rng.normal(size=n)
    return veskar.fastlmm_reml_null_f32(np.linspace(3, 1, k), u.T @ x, u2 @ x, u.T @ y, u2 @ y, -2.0, 2.0, **kw)


# (call, argument, the canonical word, other spellings of it)
SPELLINGS = [
    (ml_tree, "support_mode", "shlike", ["sh-like", "sh_like", "SH-like", "ShLike"], dict(bootstrap_niter=20)),
    (ml_tree, "support_mode", "bootstrap", ["Boot-strap", "BOOTSTRAP"], dict(bootstrap_niter=5)),
    (ml_tree, "ml_mode", "compat", ["Compat", "COM_PAT"], {}),
    (rule_fit, "response", "continuous", ["Continuous", "con-tinuous"], dict(score="mse")),
    (rule_fit, "score", "loglik", ["log-lik", "log_lik", "LogLik", "log-likelihood", "neg-loglik"], {}),
    (lowrank_null, "model", "dom", ["DOM", "Dom"], {}),
]
ROWS = [(c, a, w, s, extra) for c, a, w, spellings, extra in SPELLINGS for s in spellings]


@pytest.mark.parametrize("call, arg, word, spelling, extra", ROWS, ids=[f"{r[1]}={r[3]}" for r in ROWS])
def test_spelling_gives_the_same_result_as_the_word(call, arg, word, spelling, extra):
    assert call(**{arg: spelling}, **extra) == call(**{arg: word}, **extra)


def test_nj_spellings_keep_working():
    want = veskar.nj_newick_from_alignment_u8(ALN, NAMES, nj_approx="rapid-core")
    for spelling in ("rapid_core", "RapidCore", "rapidcore", "Rapid-Core"):
        assert veskar.nj_newick_from_alignment_u8(ALN, NAMES, nj_approx=spelling) == want
    hits = veskar.nj_newick_from_alignment_u8(ALN, NAMES, nj_approx="top-hits")
    assert veskar.nj_newick_from_alignment_u8(ALN, NAMES, nj_approx="TOP_HITS") == hits


@pytest.mark.parametrize("call, arg, bad, extra", [
    (ml_tree, "support_mode", "sh like", {}),
    (ml_tree, "support_mode", "shlikes", {}),
    (ml_tree, "ml_mode", "compatible", {}),
    (rule_fit, "score", "mse2", {}),
    (lowrank_null, "model", "add ", {}),
])
def test_other_words_stay_refused(call, arg, bad, extra):
    with pytest.raises((ValueError, RuntimeError)) as info:
        call(**{arg: bad}, **extra)
    assert bad in str(info.value) or arg in str(info.value) or "must be one of" in str(info.value)


def test_reader_model_and_out_fmt_spellings(tmp_path):
    rng = np.random.default_rng(4)
    geno = rng.integers(0, 3, size=(6, 10))
    prefix = write_plink(tmp_path / "c", geno)
    read = lambda model: [c[0].copy() for c in veskar.BedChunkReader(prefix, model=model)]  # noqa: E731
    want = read("het")
    for spelling in ("HET", "Het"):
        got = read(spelling)
        assert len(got) == len(want) and all(np.array_equal(a, b) for a, b in zip(got, want))
    outs = {}
    for fmt in ("vcf", "VCF", "plink", "b-file", "B_File"):
        out = tmp_path / f"out_{len(outs)}{'.vcf' if fmt.lower() == 'vcf' else ''}"
        veskar.convert_genotypes(prefix, str(out), out_fmt=fmt, threads=1)
        files = sorted(p.suffix for p in Path(tmp_path).glob(f"{out.name.split('.')[0]}*"))
        outs[fmt] = files
    assert outs["VCF"] == outs["vcf"] == [".vcf"]
    assert outs["b-file"] == outs["B_File"] == outs["plink"] == [".bed", ".bim", ".fam"]
