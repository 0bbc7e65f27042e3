"""Cells of a text matrix: every decimal form is rounded once to the nearest float32 (checked
against numpy's conversion, and against exact rational rounding where numpy rounds twice),
missing codes in any case, and tokens that are refused."""
import decimal
from fractions import Fraction

import numpy as np
import pytest

import veskar
from helpers.chunks import read_all
from helpers.matrix_files import same_floats, write_ids, write_text_matrix

F32_MAX = Fraction(int(np.finfo(np.float32).max))
F32_OVERFLOW = F32_MAX + Fraction(2**103)  # half an ulp above the largest float32


def exact_f32(text: str) -> np.float32:
    """The float32 nearest to the decimal's exact value, ties to even, from rational arithmetic."""
    low = text.lower().lstrip("+-")
    sign = -1.0 if text.startswith("-") else 1.0
    if low in ("inf", "infinity"):
        return np.float32(sign * np.inf)
    x = Fraction(text)
    if abs(x) >= F32_OVERFLOW:
        return np.float32(sign * np.inf)
    with np.errstate(over="ignore"):
        guess = np.float32(float(x))  # within one ulp
    cands = [np.nextafter(guess, np.float32(-np.inf)), guess, np.nextafter(guess, np.float32(np.inf))]
    cands = [c for c in cands if np.isfinite(c)]
    best = min(cands, key=lambda c: (abs(Fraction(float(c)) - x), int(np.array(c).view(np.uint32)) & 1))
    return np.float32(-0.0) if best == 0 and text.startswith("-") else best


def random_decimals(rng, count):
    """Signed decimals with 0-13 integer and fraction digits (leading and trailing zeros
    included), a bare point now and then, and exponents up to 59 in either case and sign."""
    signs = rng.choice(["", "+", "-"], size=count, p=[0.6, 0.1, 0.3])
    n_int, n_frac = rng.integers(0, 14, count), rng.integers(0, 14, count)
    n_int[(n_int + n_frac) == 0] = 1
    digits = "".join(map(str, rng.integers(0, 10, int((n_int + n_frac).sum()))))
    bare_point = rng.random(count) < 0.1
    has_exp = rng.random(count) < 0.6
    exp_e = rng.choice(["e", "E"], size=count)
    exp_sign = rng.choice(["", "+", "-"], size=count)
    exp_val = rng.integers(0, 60, count)
    exp_width = rng.integers(1, 4, count)
    out, k = [], 0
    for i in range(count):
        d = digits[k:k + n_int[i] + n_frac[i]]
        k += n_int[i] + n_frac[i]
        mant = d[:n_int[i]] + ("." + d[n_int[i]:] if n_frac[i] or bare_point[i] else "")
        exp = exp_e[i] + exp_sign[i] + str(exp_val[i]).zfill(exp_width[i]) if has_exp[i] else ""
        out.append(signs[i] + mant + exp)
    return out


def read_cells(tmp_path, tokens, n=50):
    rows = [tokens[i:i + n] for i in range(0, len(tokens), n)]
    rows[-1] += ["0"] * (n - len(rows[-1]))
    write_text_matrix(tmp_path / "c.txt", rows, "\t")
    write_ids(tmp_path / "c.id", [f"s{j}" for j in range(n)])
    values, _, _ = read_all(veskar.TxtChunkReader(str(tmp_path / "c.txt")), 10**6)
    return values.ravel()[:len(tokens)]


def test_random_decimals_match_numpy(tmp_path):
    rng = np.random.default_rng(42)
    tokens = random_decimals(rng, 200_000)
    ours = read_cells(tmp_path, tokens)
    with np.errstate(over="ignore"):
        theirs = np.array(tokens).astype(np.float32)
    differ = np.flatnonzero(ours.view(np.uint32) != theirs.view(np.uint32))
    # numpy goes through a double; where that second rounding moves it, ours is the exact one
    assert len(differ) <= 5
    for i in differ:
        assert ours[i] == exact_f32(tokens[i]), tokens[i]
    assert np.isinf(ours).sum() > 1000 and (ours == 0).sum() > 1000  # both range ends were reached


def decimal_text(x: Fraction) -> str:
    with decimal.localcontext() as ctx:
        ctx.prec = 200
        return format(decimal.Decimal(x.numerator) / decimal.Decimal(x.denominator), "f")


def hard_cases(rng):
    """Decimals at, just above and just below the midpoint of two neighbouring float32s, at the
    ends of the subnormal and normal ranges, and with long runs of digits."""
    out = []
    tiny = np.float32(np.finfo(np.float32).smallest_subnormal)
    anchors = [np.float32(1), tiny, np.float32(np.finfo(np.float32).tiny), np.float32(np.finfo(np.float32).max)]
    anchors += list(np.float32(rng.uniform(-1e6, 1e6, 40))) + list((rng.random(20) * 1e-30).astype(np.float32))
    for a in anchors:
        with np.errstate(over="ignore"):
            b = np.nextafter(a, np.float32(np.inf))
        if not np.isfinite(b):
            b = np.float32(np.inf)
            mid = F32_OVERFLOW
        else:
            mid = (Fraction(float(a)) + Fraction(float(b))) / 2
        eps = Fraction(1, 10**60) * max(abs(mid), Fraction(1, 10**45))
        out += [decimal_text(mid), decimal_text(mid + eps), decimal_text(mid - eps), decimal_text(-mid)]
    out += ["1.00000005960464477539062500001", "1.000000059604644775390625", "7.006492321624085e-46",
            "7.006492321624086e-46", "1" + "0" * 40 + "e-80", "0." + "0" * 50 + "1e90", "9" * 120, "." + "9" * 120]
    return out


def test_hard_decimals_are_rounded_once(tmp_path, rng):
    tokens = hard_cases(rng)
    ours = read_cells(tmp_path, tokens, n=10)
    for tok, got in zip(tokens, ours):
        want = exact_f32(tok)
        assert np.array(got).view(np.uint32) == np.array(want).view(np.uint32), tok


@pytest.mark.parametrize("tokens, expect", [
    (["na", "Na", "nA", "NA", "nan", "NaN", "NAN", "null", "Null", "NULL", "-", "."], [-9.0] * 12),
    (["inf", "-INF", "+Infinity", "infinity", "-iNfInItY"], [np.inf, -np.inf, np.inf, np.inf, -np.inf]),
    (["+nan", "-NaN", "+0", "-0", "+.5", "5.", "1.e1", "1E+2", "2e-0", "007", "00.100"],
     [np.nan, np.nan, 0.0, -0.0, 0.5, 5.0, 10.0, 100.0, 2.0, 7.0, 0.1]),
])
def test_token_forms(tmp_path, tokens, expect):
    got = read_cells(tmp_path, tokens, n=len(tokens))
    assert same_floats(got, np.array(expect, np.float32))
    assert np.array_equal(np.signbit(got[~np.isnan(got)]), np.signbit(np.array(expect, np.float32)[~np.isnan(got)]))


@pytest.mark.parametrize("token", ["1e", "e5", "1e+", "--1", "+-1", "1.2.3", "0x10", "nan(1)", "infx", "in",
                                   "1_000", "١", "1e5.0", "+", "-.", "..", "NA1"])
def test_refused_tokens(tmp_path, token):
    write_text_matrix(tmp_path / "c.txt", [["1"], [token]])
    write_ids(tmp_path / "c.id", ["a"])
    with pytest.raises(RuntimeError, match=r"^invalid float at .*c\.txt:2 -> invalid float token: (.*)$") as e:
        veskar.TxtChunkReader(str(tmp_path / "c.txt"))
    assert str(e.value).endswith(": " + token)
