"""fit_best_and_not against a brute-force enumeration of the search that
stats/logreg/best_and_not.hpp states: depth-first order, row-by-row scores, the 1e-12 tie rule."""
import math
import signal
import subprocess
import time

import numpy as np
import pytest

import veskar
from helpers.messages import older_text
from helpers.processes import python_command, python_env

fit = veskar.fit_best_and_not


def row_score(y, mask, w, binary, mse):
    n = len(y)
    w = [1.0] * n if w is None else list(w)
    wt = sum(w)
    g = max(wt, 1e-12)
    overall = sum(wi * yi for wi, yi in zip(w, y)) / wt if wt > 0 else 0.5
    groups = {}
    for m in (0, 1):
        wg = sum(wi for wi, mi in zip(w, mask) if mi == m)
        sg = sum(wi * yi for wi, yi, mi in zip(w, y, mask) if mi == m)
        groups[m] = sg / wg if wg > 0 else overall
    if binary:
        groups = {m: min(max(mu, 1e-9), 0.999999999) for m, mu in groups.items()}
        if not mse:
            return -sum(wi * (yi * math.log(groups[mi]) + (1 - yi) * math.log(1 - groups[mi]))
                        for wi, yi, mi in zip(w, y, mask))
        return sum(wi * (yi - groups[mi]) ** 2 for wi, yi, mi in zip(w, y, mask)) / g
    sse = sum(wi * (yi - groups[mi]) ** 2 for wi, yi, mi in zip(w, y, mask))
    if mse:
        return sse / g
    return (g / 2) * (math.log(6.283185307179586 * max(sse / g, 1e-12)) + 1)


def brute_force(x, y, binary=True, mse=False, max_literals=0, allow_empty=True, w=None):
    n, p = len(x), len(x[0])
    limit = p if max_literals == 0 or max_literals > p else max_literals
    best = {"score": math.inf, "rule": [], "mask": [0] * n}
    visited = []

    def evaluate(rule, mask):
        visited.append(list(rule))
        if not rule and not allow_empty:
            return
        s = row_score(y, mask, w, binary, mse)
        if s < best["score"] - 1e-12 or (abs(s - best["score"]) <= 1e-12 and len(rule) < len(best["rule"])):
            best.update(score=s, rule=list(rule), mask=list(mask))

    def search(j, rule, mask):
        if not any(mask) or j == p:
            evaluate(rule, mask)
            return
        search(j + 1, rule, mask)
        if len(rule) < limit:
            for neg in (False, True):
                rule.append((j, neg))
                search(j + 1, rule, [m & ((1 - x[i][j]) if neg else x[i][j]) for i, m in enumerate(mask)])
                rule.pop()

    search(0, [], [1] * n)
    return best, visited


def expression(rule):
    return " & ".join(("!" if neg else "") + f"X{j + 1}" for j, neg in rule) or "1"


def check_against_brute_force(x, y, **kw):
    best, _ = brute_force(x, y, binary=kw.get("response", "binary") == "binary", mse=kw.get("score") == "mse",
                          max_literals=kw.get("max_literals", 0), allow_empty=kw.get("allow_empty", True),
                          w=kw.get("weights"))
    got = fit(x, y, **kw)
    assert got["literals"] == best["rule"]
    assert got["expression"] == expression(best["rule"])
    assert got["score"] == pytest.approx(best["score"], rel=1e-12, abs=1e-12)
    assert got["xcombine"] == bytes(best["mask"])
    assert got["indices"] == sorted({j for j, _ in best["rule"]})
    assert got["indices_1based"] == [j + 1 for j in got["indices"]]
    return got


def test_visiting_order_for_two_columns():
    _, visited = brute_force([[0, 1], [1, 1], [1, 0]], [0, 1, 1])
    names = [expression(r) for r in visited]
    assert names == ["1", "X2", "!X2", "X1", "X1 & X2", "X1 & !X2", "!X1", "!X1 & X2", "!X1 & !X2"]


@pytest.mark.parametrize("response", ["binary", "continuous"])
@pytest.mark.parametrize("score", ["loglik", "mse"])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("seed", range(4))
def test_random_fits_equal_brute_force(response, score, weighted, seed):
    rng = np.random.default_rng(seed)
    p = 1 + seed * 2 + (seed == 3)  # 1, 3, 5, 8 columns
    n = int(rng.integers(5, 40))
    x = rng.integers(0, 2, size=(n, p))
    if response == "binary":
        y = rng.integers(0, 2, size=n).astype(float)
    else:
        y = rng.normal(3.0, 2.0, size=n)
    w = rng.uniform(0, 3, size=n).tolist() if weighted else None
    kw = dict(response=response, score=score)
    if w is not None:
        kw["weights"] = w
    for allow_empty in (True, False):
        check_against_brute_force(x.tolist(), y.tolist(), allow_empty=allow_empty, **kw)
    check_against_brute_force(x.tolist(), y.tolist(), max_literals=2, **kw)


@pytest.mark.parametrize("response", ["binary", "continuous"])
def test_planted_rule_is_recovered(response):
    rng = np.random.default_rng(7)
    n, p = 400, 6
    x = rng.integers(0, 2, size=(n, p))
    rule = (x[:, 1] == 1) & (x[:, 4] == 0)
    if response == "binary":
        y = np.where(rule, rng.random(n) < 0.95, rng.random(n) < 0.05).astype(float)
    else:
        y = np.where(rule, 2.0, 0.0) + rng.normal(0, 0.3, size=n)
    got = check_against_brute_force(x.tolist(), y.tolist(), response=response)
    assert got["expression"] == "X2 & !X5"
    assert got["literals"] == [(1, False), (4, True)]


def test_ties_follow_order_and_literal_count():
    # Duplicate columns tie exactly: the earlier-visited and the shorter rule win.
    rng = np.random.default_rng(3)
    base = rng.integers(0, 2, size=(30, 2))
    x = np.column_stack([base[:, 0], base[:, 0], base[:, 1], base[:, 1]])
    y = base[:, 0].astype(float)
    got = check_against_brute_force(x.tolist(), y.tolist())
    assert got["expression"] == "X2"  # X2 is visited before X1 and ties with it
    # A constant response: every rule scores alike, so the empty rule (fewest literals) stays.
    assert check_against_brute_force(x.tolist(), [0.0] * 30)["expression"] == "1"
    assert check_against_brute_force(x.tolist(), [0.0] * 30, allow_empty=False)["expression"] == "X4"


def test_single_column_without_empty_rule_takes_x1_on_a_tie():
    got = fit([[0], [1], [0], [1]], [1, 1, 0, 0], allow_empty=False)
    assert got["literals"] == [(0, False)]


def test_empty_rule_result_fields():
    got = fit([[0, 1], [1, 0], [1, 1]], [1.0, 1.0, 1.0], response="c")
    assert got["expression"] == "1" and got["literals"] == [] and got["indices"] == []
    assert got["indices_1based"] == [] and got["xcombine"] == b"\x01\x01\x01"


def test_perfect_binary_split_has_small_positive_loglik():
    x = [[0], [1], [0], [1], [1]]
    y = [0, 1, 0, 1, 1]
    got = fit(x, y)
    assert got["expression"] == "X1"
    assert got["score"] == pytest.approx(-5 * math.log(0.999999999))
    assert got["score"] > 0
    assert list(got) == ["literals", "indices", "indices_1based", "expression", "xcombine", "score"]


def test_rule_with_six_columns_reports_zero_and_one_based_indices():
    rng = np.random.default_rng(11)
    x = rng.integers(0, 2, size=(300, 6))
    y = ((x[:, 2] == 1) & (x[:, 4] == 0)).astype(float)
    got = fit(x.tolist(), y.tolist())
    assert got["literals"] == [(2, False), (4, True)]
    assert got["indices"] == [2, 4] and got["indices_1based"] == [3, 5]
    assert got["expression"] == "X3 & !X5"


@pytest.mark.parametrize("max_literals, longest", [(1, 1), (2, 2), (0, 3), (3, 3), (99, 3)])
def test_max_literals_limits_rule_length(max_literals, longest):
    rng = np.random.default_rng(5)
    x = rng.integers(0, 2, size=(200, 3))
    y = ((x[:, 0] == 1) & (x[:, 1] == 1) & (x[:, 2] == 0)).astype(float)
    got = check_against_brute_force(x.tolist(), y.tolist(), max_literals=max_literals)
    assert len(got["literals"]) == longest


@pytest.mark.parametrize("response, score", [
    ("b", "ll"), ("BIN", "NLL"), ("Binary", "LogLik"), ("binary", "negloglik"), ("binary", "loglikelihood"),
    ("binary", "Log_Likelihood"), ("c", "MSE"), ("CONT", "mse"), ("Continuous", "loglik"),
])
def test_response_and_score_aliases(response, score):
    x, y = [[0, 1], [1, 0], [1, 1], [0, 0]], [0.0, 1.0, 1.0, 0.0]
    canonical_response = "binary" if response.lower().startswith("b") else "continuous"
    canonical_score = "mse" if score.lower() == "mse" else "loglik"
    assert fit(x, y, response=response, score=score) == fit(x, y, response=canonical_response, score=canonical_score)


X, Y = [[0, 1], [1, 0]], [0.0, 1.0]


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(x=X, y=Y, response="gaussian"), RuntimeError, "invalid response: must be 'binary' or 'continuous'"),
    (dict(x=X, y=Y, score="auc"), RuntimeError, "invalid score: must be 'loglik' or 'mse'"),
    (dict(x=[], y=[]), RuntimeError, "x must have at least one row"),
    (dict(x=[[]], y=[1.0]), RuntimeError, "x must have at least one column"),
    (dict(x=X, y=[1.0]), RuntimeError, "y length must match number of rows in x"),
    (dict(x=[[0, 1], [1]], y=Y), RuntimeError, "x must be a rectangular matrix"),
    (dict(x=[[0, 2], [1, 0]], y=Y), RuntimeError, "x must contain only 0/1 values"),
    (dict(x=X, y=Y, weights=[1.0]), RuntimeError, "weights length must match number of rows in x"),
    (dict(x=X, y=Y, weights=[1.0, -0.5]), RuntimeError, "weights must be non-negative"),
    (dict(x=X, y=Y, weights=[0.0, 0.0]), RuntimeError, "sum of weights must be > 0"),
    (dict(x=X, y=[0.0, 0.5]), RuntimeError, "binary response must be 0/1"),
    (dict(x=[[0], [1]], y=Y, allow_empty=False, max_literals=0), None, None),
    (dict(x=X, y=[0.0, math.nan], response="c"), ValueError, "y must be finite"),
    (dict(x=X, y=[0.0, math.inf], response="c"), ValueError, "y must be finite"),
    (dict(x=X, y=Y, response="c", weights=[1.0, math.inf]), ValueError, "weights must be finite"),
    (dict(x=X, y=Y, weights=[1.0, math.nan]), RuntimeError, "sum of weights must be > 0"),
    (dict(x=[[0, 1], [0, 1]], y=[1e200, -1e200], response="c"), RuntimeError, "no valid conjunction found"),
    (dict(x=[[0, -1], [1, 0]], y=Y), OverflowError, None),
    (dict(x=[[0, 256], [1, 0]], y=Y), OverflowError, None),
    (dict(x="01", y=Y), TypeError, None),
    (dict(x=X, y=Y, max_literals=-1), OverflowError, None),
])
def test_argument_checks(kwargs, exc, message):
    if exc is None:
        assert fit(**kwargs)["literals"]
        return
    with pytest.raises(exc) as info:
        fit(**kwargs)
    if message is not None:
        assert older_text(info.value) == message


def test_accepts_numpy_rows_and_tuples():
    rng = np.random.default_rng(2)
    x = rng.integers(0, 2, size=(25, 4)).astype(np.uint8)
    y = rng.integers(0, 2, size=25).astype(float)
    assert fit(x, y) == fit([tuple(r) for r in x.tolist()], tuple(y.tolist()))


@pytest.mark.parametrize("score", ["mse", "loglik"])
def test_near_perfect_continuous_split_keeps_full_precision(score):
    """Groups a hundred units apart with micro-scale noise: group sums of squares taken from
    the overall total would lose most digits; the score must match exact rational arithmetic."""
    from fractions import Fraction

    rng = np.random.default_rng(8)
    n = 60
    x = rng.integers(0, 2, size=(n, 3))
    rule = x[:, 1] == 1
    y = np.where(rule, 100.0, -100.0) + rng.normal(0, 1e-5, size=n)
    got = fit(x.tolist(), y.tolist(), response="c", score=score)
    assert got["expression"] == "X2"
    sse = Fraction(0)
    for m in (True, False):
        group = [Fraction(v) for v in y[rule == m]]
        mean = sum(group) / len(group)
        sse += sum((v - mean) ** 2 for v in group)
    variance = max(float(sse) / n, 1e-12)
    exact = float(sse) / n if score == "mse" else (n / 2) * (math.log(6.283185307179586 * variance) + 1)
    assert got["score"] == pytest.approx(exact, rel=1e-12)


def binary_counts_rows(counts, seed):
    """One column and a 0/1 response with the given numbers of rows (x, y) = (1, 1), (1, 0),
    (0, 1), (0, 0), in a shuffled order."""
    pairs = [(x, y) for (x, y), k in zip([(1, 1), (1, 0), (0, 1), (0, 0)], counts) for _ in range(k)]
    order = np.random.default_rng(seed).permutation(len(pairs))
    return [[pairs[i][0]] for i in order], [float(pairs[i][1]) for i in order]


def random_split(seed, n, response, weighted=False, complement_column=False):
    rng = np.random.default_rng(seed)
    x1 = rng.integers(0, 2, size=n)
    x = np.column_stack([x1, 1 - x1]) if complement_column else x1[:, None]
    y = rng.integers(0, 2, size=n).astype(float) if response == "binary" else rng.normal(0, 1000, size=n).round(1)
    w = rng.uniform(0, 3, size=n).tolist() if weighted else None
    return x.tolist(), y.tolist(), w


# A rule and its complement split the rows into the same two groups, so the row-by-row score
# ties them exactly and the rule visited first stays, however large the score.
COMPLEMENT_TIES = [
    ("continuous mse, 5 rows", ([[1], [1], [1], [0], [0]], [104.9, -535.7, 361.6, 1304.0, 947.1], None),
     dict(response="continuous", score="mse", allow_empty=False)),
    ("continuous mse, second column the complement", random_split(0, 30, "continuous", complement_column=True),
     dict(response="continuous", score="mse")),
    ("continuous mse, weighted", random_split(3, 40, "continuous", weighted=True),
     dict(response="continuous", score="mse", allow_empty=False)),
    ("binary loglik, 6600 rows", (*binary_counts_rows((1000, 2517, 1407, 1676), 1), None),
     dict(allow_empty=False)),
    ("binary loglik, 6000 rows, weighted", random_split(16, 6000, "binary", weighted=True),
     dict(allow_empty=False)),
]


@pytest.mark.parametrize("data, kw", [c[1:] for c in COMPLEMENT_TIES], ids=[c[0] for c in COMPLEMENT_TIES])
def test_complementary_rules_tie_exactly(data, kw):
    x, y, w = data
    if w is not None:
        kw = dict(kw, weights=w)
    got = check_against_brute_force(x, y, **kw)
    complement = fit([[1 - v for v in row] for row in x], y, **kw)
    assert got["score"] == complement["score"]


def test_ctrl_c_stops_a_long_search():
    # 22 columns: hours of search. Ctrl+C half a second in must end the call within a few
    # seconds with KeyboardInterrupt, and the next call must answer as if nothing happened.
    small_x, small_y = [[0, 1], [1, 0], [1, 1], [0, 0]], [0.0, 1.0, 1.0, 0.0]
    proc = subprocess.Popen(python_command(f"""
        import time, numpy as np, veskar
        rng = np.random.default_rng(0)
        x, y = rng.integers(0, 2, size=(1000, 22)).tolist(), rng.normal(size=1000).tolist()
        print("ready", flush=True)
        t0 = time.perf_counter()
        try:
            veskar.fit_best_and_not(x, y, response="c")
            print("finished", time.perf_counter() - t0)
        except KeyboardInterrupt:
            print("interrupted", time.perf_counter() - t0)
        print(veskar.fit_best_and_not({small_x}, {small_y})["expression"])
        """), stdout=subprocess.PIPE, text=True, env=python_env())
    assert proc.stdout.readline().strip() == "ready"
    time.sleep(0.5)
    proc.send_signal(signal.SIGINT)
    try:
        out, _ = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("the search went on for a minute after Ctrl+C")
    assert proc.returncode == 0
    status, seconds, after = out.split()
    assert status == "interrupted" and 0.3 < float(seconds) < 5
    best, _ = brute_force(small_x, small_y)
    assert after == expression(best["rule"])
