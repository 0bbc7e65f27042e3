"""Lower-triangular builders: lazy-Q and rapid-core neighbour joining, their settings and profile."""
import os

import numpy as np
import pytest

import veskar
from helpers.nj_reference import lower_tri_exhaustive_text, run_beyond_memory
from helpers.processes import address_sanitizer_loaded, run_python
from helpers.rapid_core_reference import rapid_core_text
from helpers.trees import jc_matrix, numpy_nj, rf_distance, rows, simulate_jc, split_lengths

nj = veskar.nj_newick_from_alignment_u8

MODES = ["fast", "lowmem", "hybrid", "accurate"]
PROFILE_FIELDS = [
    "mode", "row_k", "pop_mult", "min_refresh", "batch_rows", "new_window", "extra_cap", "strict_steps",
    "chain_steps", "row_builds", "row_seed_items", "refresh_calls", "eval_calls", "stale_promotions",
    "strict_rechecks", "strict_updates", "strict_batch_rows", "chain_eval_steps", "chain_mutual",
    "hybrid_replays", "hybrid_replay_rows", "mode_fullscan", "heap_pops", "inactive_skips", "token_skips",
    "seen_skips", "lb_breaks", "popcap_breaks", "fullscan_fallback", "fullscan_verify",
]


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for k in list(os.environ):
        if k.startswith(("VESKAR_RAPID_", "VESKAR_LT_LAZYQ_")):
            monkeypatch.delenv(k)


def data(n, m, seed):
    aln, names, _ = simulate_jc(n, m, np.random.default_rng(seed))
    return aln, names


def with_ties(n, seed):
    """Many identical samples and one without calls: ties on Q everywhere."""
    rng = np.random.default_rng(seed)
    base, _ = data(6, 150, seed)
    aln = base[rng.integers(0, 6, n)]
    aln[3, :40] = ord("N")
    aln[5] = ord("N")
    return aln, [f"s{i}" for i in range(n)]


def parse_profile(err):
    lines = [ln for ln in err.splitlines() if ln.startswith("rapid-core profile: ")]
    assert len(lines) == 1, err
    pairs = lines[0][len("rapid-core profile: "):].split(", ")
    keys = [p.split("=", 1)[0] for p in pairs]
    assert keys == PROFILE_FIELDS
    out = {k: v for k, v in (p.split("=", 1) for p in pairs)}
    return {k: (v if k == "mode" else int(v)) for k, v in out.items()}


@pytest.mark.parametrize(
    "approx, env, reuse_rows",
    [
        ("lt-lazyq", {"VESKAR_LT_LAZYQ_REFINE_EVERY": "1"}, True),
        ("rapid-core", {"VESKAR_RAPID_VERIFY_EVERY": "1"}, False),
        ("rapid-core", {"VESKAR_RAPID_VERIFY_EVERY": "1", "VESKAR_RAPID_CORE_MODE": "hybrid"}, False),
    ],
)
@pytest.mark.parametrize("kind", ["simulated", "ties"])
def test_exhaustive_every_join_equals_plain_reference(monkeypatch, approx, env, reuse_rows, kind):
    aln, names = data(45, 900, 1) if kind == "simulated" else with_ties(36, 2)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    expected = lower_tri_exhaustive_text(aln, names, reuse_rows)
    for t in (1, 3):
        assert nj(aln, names, nj_approx=approx, threads=t) == expected


@pytest.mark.parametrize("n, m, seed", [(12, 400, 3), (80, 2000, 4), (300, 3000, 5)])
@pytest.mark.parametrize(
    "approx, env",
    [
        ("lt-lazyq", {"VESKAR_LT_LAZYQ_REFINE_EVERY": "1"}),
        ("rapid-core", {"VESKAR_RAPID_VERIFY_EVERY": "1"}),
        ("rapid-core", {"VESKAR_RAPID_VERIFY_EVERY": "1", "VESKAR_RAPID_CORE_MODE": "lowmem"}),
    ],
)
def test_exhaustive_every_join_gives_the_exact_tree(monkeypatch, approx, env, n, m, seed):
    aln, names = data(n, m, seed)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    ours = nj(aln, names, nj_approx=approx, max_taxa=n)
    for ref, tol in ((nj(aln, names, max_taxa=n), 1e-9), (numpy_nj(jc_matrix(aln), names), 1e-8)):
        assert rf_distance(ours, ref, names) == 0
        a, b = split_lengths(ours, names), split_lengths(ref, names)
        assert max(abs(a[s] - b[s]) for s in a) <= tol


ALIASES = ["lt-lazyq", "lazyq-lt", "lazyq", "rapid-lt", "rapidlt", "nnc-lazyq", "rapid-core", "rapid_core",
           "rapidcore", "lt-rapid-core", "rapid-lt-core"]


@pytest.mark.parametrize("approx", ALIASES)
def test_aliases_and_thread_counts_give_one_text(approx):
    aln, names = data(260, 700, 6)
    base = nj(aln, names, nj_approx=approx.upper(), threads=1)
    assert base.count("(") == len(names) - 1
    for t in (2, 8):
        assert nj(aln, names, nj_approx=approx, threads=t) == base


@pytest.mark.parametrize(
    "approx, env",
    [
        ("lt-lazyq", {}),
        ("lt-lazyq", {"VESKAR_LT_LAZYQ_REFINE_EVERY": "5", "VESKAR_LT_LAZYQ_HILL_STEPS": "2"}),
        ("rapid-core", {"VESKAR_RAPID_CORE_MODE": "accurate"}),
        ("rapid-core", {"VESKAR_RAPID_CORE_MODE": "lowmem", "VESKAR_RAPID_LOWMEM_LOCAL_EVERY": "1"}),
    ],
)
def test_parallel_row_searches_give_the_serial_text(monkeypatch, approx, env):
    # Large enough for the pooled row searches, batches, replays and exhaustive searches.
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    aln, names = with_ties(700, 17)
    aln[: len(aln) // 2] = data(len(aln) // 2, 150, 18)[0]
    assert nj(aln, names, nj_approx=approx, threads=1) == nj(aln, names, nj_approx=approx, threads=8)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", ["simulated", "ties"])
def test_every_mode_runs_and_stays_close(monkeypatch, mode, kind):
    monkeypatch.setenv("VESKAR_RAPID_CORE_MODE", mode)
    aln, names = data(600, 1500, 7) if kind == "simulated" else with_ties(200, 8)
    out = nj(aln, names, nj_approx="rapid-core", threads=1)
    assert out == nj(aln, names, nj_approx="rapid-core", threads=8)
    assert out.count("(") == len(names) - 1 and "nan" not in out and "-" not in out
    if kind == "simulated":
        assert rf_distance(out, nj(aln, names), names) <= 0.02 * 2 * (len(names) - 3)


def test_lazyq_default_stays_close_and_hill_steps_zero_acts_as_one(monkeypatch):
    aln, names = data(500, 1500, 9)
    out = nj(aln, names, nj_approx="lazyq")
    assert rf_distance(out, nj(aln, names), names) <= 0.02 * 2 * (len(names) - 3)
    monkeypatch.setenv("VESKAR_LT_LAZYQ_HILL_STEPS", "0")
    zero = nj(aln, names, nj_approx="lazyq")
    monkeypatch.setenv("VESKAR_LT_LAZYQ_HILL_STEPS", "1")
    assert zero == nj(aln, names, nj_approx="lazyq")
    for bad in ("-1", "abc", "", "1.0"):  # unusable values fall back to 64
        monkeypatch.setenv("VESKAR_LT_LAZYQ_HILL_STEPS", bad)
        assert nj(aln, names, nj_approx="lazyq") == out


@pytest.mark.parametrize("approx", ["lt-lazyq", "rapid-core"])
def test_two_and_three_taxa(approx):
    assert nj(rows("ACGT", "ACGA"), ["A", "B"], nj_approx=approx) == "(A:0.1520494155,B:0.1520494155);"
    aln = rows("ACGTACGTAC", "ACGTACGTAA", "ACGAACTTAA")
    expected = lower_tri_exhaustive_text(aln, ["a", "b", "c"], reuse_rows=approx == "lt-lazyq")
    assert nj(aln, ["a", "b", "c"], nj_approx=approx) == expected


# ---- rapid-core profile ---------------------------------------------------------------------

def test_profile_of_two_taxa_is_all_zero(monkeypatch, capfd):
    monkeypatch.setenv("VESKAR_RAPID_CORE_PROFILE", "1")
    nj(rows("ACGT", "ACGA"), ["A", "B"], nj_approx="rapid-core")
    err = capfd.readouterr().err
    p = parse_profile(err)
    assert err.endswith("\n") and err.count("\n") == 1
    assert p["mode"] == "fast"
    assert all(p[k] == 0 for k in PROFILE_FIELDS[9:])


@pytest.mark.parametrize(
    "env, shown",
    [
        ({"VESKAR_RAPID_CORE_MODE": " Accurate\t"}, {"mode": "accurate", "row_k": 128, "pop_mult": 8, "min_refresh": 32,
                                                     "batch_rows": 24, "new_window": 0, "extra_cap": 0}),
        ({"VESKAR_RAPID_CORE_MODE": "turbo"}, {"mode": "fast", "row_k": 64, "pop_mult": 4, "strict_steps": 2}),
        ({"VESKAR_RAPID_CORE_MODE": ""}, {"mode": "fast", "chain_steps": 8}),
        ({"VESKAR_RAPID_CORE_MODE": "LOWMEM"}, {"mode": "lowmem", "row_k": 48, "new_window": 256, "extra_cap": 64}),
        ({"VESKAR_RAPID_CORE_MODE": "hybrid", "VESKAR_RAPID_CORE_ROW_K": "3", "VESKAR_RAPID_POP_MULT": "0",
          "VESKAR_RAPID_MIN_REFRESH": "0", "VESKAR_RAPID_BATCH_ROWS": "0"},
         {"mode": "hybrid", "row_k": 8, "pop_mult": 1, "min_refresh": 1, "batch_rows": 0, "strict_steps": 8}),
        ({"VESKAR_RAPID_CORE_ROW_K": "+20", "VESKAR_RAPID_STRICT_STEPS": "x"}, {"row_k": 20, "strict_steps": 2}),
    ],
)
def test_profile_shows_mode_and_clamped_settings(monkeypatch, capfd, env, shown):
    monkeypatch.setenv("VESKAR_RAPID_CORE_PROFILE", "yes")
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    aln, names = data(40, 500, 10)
    nj(aln, names, nj_approx="rapid-core")
    p = parse_profile(capfd.readouterr().err)
    for k, v in shown.items():
        assert p[k] == v, k


def loop_joins(n):
    return max(n - 2, 0)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", ["simulated", "ties"])
def test_profile_counters_add_up(monkeypatch, capfd, mode, kind):
    monkeypatch.setenv("VESKAR_RAPID_CORE_PROFILE", "true")
    monkeypatch.setenv("VESKAR_RAPID_CORE_MODE", mode)
    aln, names = data(300, 1000, 11) if kind == "simulated" else with_ties(120, 12)
    nj(aln, names, nj_approx="rapid-core", threads=2)
    p = parse_profile(capfd.readouterr().err)
    joins = loop_joins(len(names))
    popped = (p["inactive_skips"] + p["token_skips"] + p["seen_skips"] + p["refresh_calls"] + p["stale_promotions"]
              + p["eval_calls"] + p["lb_breaks"])
    assert p["heap_pops"] == popped
    # every loop ends once at most (bound test, pop cap or an empty heap)
    assert p["lb_breaks"] + p["popcap_breaks"] <= joins
    assert p["fullscan_verify"] >= p["mode_fullscan"] - p["fullscan_fallback"]
    assert p["row_builds"] <= 2 * len(names) - 1 and p["row_seed_items"] <= p["row_builds"] * p["row_k"]
    assert p["chain_mutual"] <= p["strict_rechecks"]
    if mode == "fast":
        # one strict recheck and two chains at every join that is not an exhaustive one
        assert p["strict_rechecks"] == 3 * (joins - p["mode_fullscan"] - p["fullscan_fallback"])
        assert p["hybrid_replays"] == 0 and p["mode_fullscan"] == 0
    if mode in ("lowmem", "hybrid"):
        assert p["hybrid_replays"] > 0 and p["hybrid_replay_rows"] >= 2 * p["hybrid_replays"]
    if mode == "accurate":
        n = len(names)
        hi, mid = max(3 * n // 4, 16), max(n // 3, 8)
        scheduled = 0
        for c in range(joins):
            m = n - c
            v = 16 if m >= hi else 64 if m >= mid else 0
            scheduled += (v and c % v == 0) or (c < 96 and c % 8 == 0)
        assert p["mode_fullscan"] >= scheduled


def test_verify_every_join_counts_one_fullscan_per_join(monkeypatch, capfd):
    monkeypatch.setenv("VESKAR_RAPID_CORE_PROFILE", "1")
    monkeypatch.setenv("VESKAR_RAPID_VERIFY_EVERY", "1")
    monkeypatch.setenv("VESKAR_RAPID_CORE_MODE", "hybrid")  # the variable wins over the mode
    aln, names = data(50, 600, 13)
    nj(aln, names, nj_approx="rapid-core")
    p = parse_profile(capfd.readouterr().err)
    assert p["mode_fullscan"] == loop_joins(len(names)) == p["fullscan_verify"] + p["fullscan_fallback"]
    assert p["strict_rechecks"] == 0 and p["hybrid_replays"] == 0


def test_verify_every_zero_switches_scheduled_searches_off(monkeypatch, capfd):
    monkeypatch.setenv("VESKAR_RAPID_CORE_PROFILE", "1")
    monkeypatch.setenv("VESKAR_RAPID_VERIFY_EVERY", "0")
    monkeypatch.setenv("VESKAR_RAPID_CORE_MODE", "accurate")
    monkeypatch.setenv("VESKAR_RAPID_ACCURATE_BOOTSTRAP_ROUNDS", "0")
    monkeypatch.setenv("VESKAR_RAPID_ACCURATE_RECHECK_FULLSCAN", "no")
    monkeypatch.setenv("VESKAR_RAPID_ACCURATE_RECHECK_ACTIVE", "1000000")  # no forced search either
    aln, names = data(80, 800, 14)
    nj(aln, names, nj_approx="rapid-core")
    assert parse_profile(capfd.readouterr().err)["mode_fullscan"] == 0


def test_replay_rows_do_nothing_in_fast_mode(monkeypatch, capfd):
    monkeypatch.setenv("VESKAR_RAPID_CORE_PROFILE", "1")
    aln, names = data(80, 800, 15)
    base = nj(aln, names, nj_approx="rapid-core")
    capfd.readouterr()
    monkeypatch.setenv("VESKAR_RAPID_HYBRID_REPLAY_ROWS", "32")
    assert nj(aln, names, nj_approx="rapid-core") == base
    assert parse_profile(capfd.readouterr().err)["hybrid_replays"] == 0


def test_profile_off_writes_nothing(monkeypatch, capfd):
    monkeypatch.setenv("VESKAR_RAPID_CORE_PROFILE", "0")
    aln, names = data(30, 300, 16)
    nj(aln, names, nj_approx="rapid-core")
    assert capfd.readouterr().err == ""


@pytest.mark.skipif(address_sanitizer_loaded(), reason="the address sanitizer reserves more than the address limit")
@pytest.mark.parametrize("approx, threads", [("lt-lazyq", 1), ("rapid-core", 4)])
def test_matrix_that_does_not_fit_raises_memory_error_without_profile(approx, threads):
    r = run_beyond_memory(approx, threads, VESKAR_RAPID_CORE_PROFILE="1")
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "MemoryError"
    assert "rapid-core profile" not in r.stderr


# ---- rapid-core against a plain transcription --------------------------------------------------

@pytest.mark.parametrize(
    "n, sites, seed, mode, given",
    [
        (60, 800, 3, "fast", {}),
        (60, 800, 3, "accurate", {}),
        (90, None, 21, "hybrid", {}),
        # A new-node window with an extra cap: rows offered nodes that died before the row's node
        # was made must read 0 towards them, as in a matrix where every node has its own row.
        (30, 300, 4, "fast", {"NEW_WINDOW": 8, "EXTRA_CAP": 4, "CORE_ROW_K": 9}),
        (60, None, 21, "fast", {"NEW_WINDOW": 6, "EXTRA_CAP": 3, "CORE_ROW_K": 8}),
        (120, 800, 3, "lowmem", {}),
        (120, 800, 3, "hybrid", {}),
        (280, 1500, 1, "lowmem", {}),
        (400, 150, 3, "hybrid", {}),
    ],
)
def test_rapid_core_text_and_counters_match_a_plain_transcription(monkeypatch, capfd, n, sites, seed, mode, given):
    aln, names = with_ties(n, seed) if sites is None else data(n, sites, seed)
    text, counters = rapid_core_text(aln, names, mode, **given)
    monkeypatch.setenv("VESKAR_RAPID_CORE_MODE", mode)
    monkeypatch.setenv("VESKAR_RAPID_CORE_PROFILE", "1")
    for k, v in given.items():
        monkeypatch.setenv(f"VESKAR_RAPID_{k}", str(v))
    for t in (1, 4):
        assert nj(aln, names, nj_approx="rapid-core", max_taxa=n, threads=t) == text
        p = parse_profile(capfd.readouterr().err)
        assert {k: p[k] for k in counters} == counters


COMPACT_SCRIPT = """
import numpy as np
import veskar
from helpers.memory import peak, reset_peak
n = {n}
aln = np.frombuffer(b"ACGT", np.uint8)[np.random.default_rng(1).integers(0, 4, (n, 24))]
names = ["s%d" % i for i in range(n)]
veskar.nj_newick_from_alignment_u8(aln[:40], names[:40], nj_approx="rapid-core", threads=1)
before = reset_peak()
veskar.nj_newick_from_alignment_u8(aln, names, max_taxa=n, nj_approx="rapid-core", threads=1)
print(peak() - before)
"""


@pytest.mark.skipif(address_sanitizer_loaded(), reason="the address sanitizer holds freed memory back")
@pytest.mark.parametrize("mode", ["lowmem", "hybrid"])
def test_rapid_core_with_a_window_keeps_the_matrix_compact(mode):
    # The rows of joined-away nodes are reused beyond the window: n plus the window rows (at most
    # 4,024 here, 65 MB) where a row for every node would take (2n - 1)(2n - 2)/2 doubles, 144 MB.
    n = 3000
    growth = int(run_python(COMPACT_SCRIPT.format(n=n), timeout=300,
                            VESKAR_RAPID_CORE_MODE=mode))
    every_row = (2 * n - 1) * (2 * n - 2) // 2 * 8
    assert growth < 0.75 * every_row, f"{growth} bytes"
