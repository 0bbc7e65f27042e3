"""The long calls answer Ctrl+C within a second, and the process can go on working afterwards.

Each case runs in a child interpreter on data that takes it several seconds; the test sends
SIGINT half a second after the call started. The children run side by side."""
import os
import signal
import subprocess
import threading
import time

import pytest

from helpers.processes import address_sanitizer_loaded, python_command, python_env

# The child: argv = threads, a scratch folder. It builds its case, warms it with the small
# call, prints "ready" just before the long call, then checks that the small call gives the
# same result after the interruption.
CHILD_SETUP = """
import os, sys
import numpy as np
import veskar

threads, folder = int(sys.argv[1]), sys.argv[2]
rng = np.random.default_rng(7)


def design(n, q):
    x = np.column_stack([np.ones(n), rng.standard_normal((n, q - 1))])
    return x, np.linalg.inv(x.T @ x)


def f32(*shape):
    return rng.standard_normal(shape, dtype=np.float32)


def packed_rows(m, n):
    return rng.integers(0, 256, (m, (n + 3) // 4), dtype=np.uint8)


def plink_set(prefix, m, n):
    with open(prefix + ".bed", "wb") as bed:
        bed.write(bytes([0x6C, 0x1B, 0x01]))
        for start in range(0, m, 50000):
            packed_rows(min(50000, m - start), n).tofile(bed)
    with open(prefix + ".bim", "w") as bim:
        bim.writelines(f"1\\tm{j}\\t0\\t{j + 1}\\tA\\tG\\n" for j in range(m))
    with open(prefix + ".fam", "w") as fam:
        fam.writelines(f"f{i}\\ts{i}\\t0\\t0\\t0\\t-9\\n" for i in range(n))
    return prefix


def same(a, b):
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=np.asarray(a).dtype.kind == "f")
"""

CHILD_RUN = """
small()
before = small()
print("ready", flush=True)
try:
    big()
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
assert same(small(), before)
print("usable", flush=True)
"""

GLM = """
n, q = 500, 200
y = rng.standard_normal(n)
x, ixx = design(n, q)
g = f32(30000, n)
big = lambda: veskar.{fn}(y, x, ixx, g, threads=threads)
small = lambda: veskar.{fn}(y, x, ixx, g[:40], threads=threads)
"""

GLM_PACKED = """
n, m = 1000, 100000
y = rng.standard_normal(n)
x, ixx = design(n, 100)
pk = packed_rows(m, n)
flip, maf = rng.random(m) < 0.5, rng.uniform(0.05, 0.5, m).astype(np.float32)
big = lambda: veskar.glmf32_packed(y, x, ixx, pk, n, flip, maf, threads=threads)
small = lambda: veskar.glmf32_packed(y, x, ixx, pk[:40], n, flip[:40], maf[:40], threads=threads)
"""

ROTATED = """
n = 1000
s = rng.uniform(0.1, 3.0, n)
xcov = design(n, 3)[0]
y = rng.standard_normal(n)
"""

REML = ROTATED + """
g = f32(40000, n)
big = lambda: veskar.lmm_reml_chunk_f32(s, xcov, y, -5.0, 5.0, g, threads=threads)
small = lambda: veskar.lmm_reml_chunk_f32(s, xcov, y, -5.0, 5.0, g[:20], threads=threads)
"""

REML_RAW = ROTATED + """
g, u_t = f32(40000, n), f32(n, n) / np.float32(n ** 0.5)
big = lambda: veskar.lmm_reml_chunk_from_snp_f32(s, xcov, y, -5.0, 5.0, g, u_t, threads=threads)
small = lambda: veskar.lmm_reml_chunk_from_snp_f32(s, xcov, y, -5.0, 5.0, g[:20], u_t, threads=threads)
"""

WALD = ROTATED + """
xcov = design(n, 150)[0]
g = f32(40000, n)
big = lambda: veskar.lmm_assoc_chunk_f32(s, xcov, y, 0.3, g, threads=threads)
small = lambda: veskar.lmm_assoc_chunk_f32(s, xcov, y, 0.3, g[:20], threads=threads)
"""

WALD_RAW = """
n = 2500
s = rng.uniform(0.1, 3.0, n)
xcov = design(n, 3)[0]
y = rng.standard_normal(n)
g, u_t = f32(10000, n), f32(n, n) / np.float32(n ** 0.5)
big = lambda: veskar.lmm_assoc_chunk_from_snp_f32(s, xcov, y, 0.3, g, u_t, threads=threads)
small = lambda: veskar.lmm_assoc_chunk_from_snp_f32(s, xcov, y, 0.3, g[:20], u_t, threads=threads)
"""

LOW_RANK = """
n, k, p = 1000, 300, 100
s = rng.uniform(0.5, 5.0, k)
u1x, u2x = rng.standard_normal((k, p)), rng.standard_normal((n, p))
u1y, u2y = rng.standard_normal(k), rng.standard_normal(n)
"""

LOW_RANK_CHUNK = LOW_RANK + """
g1, g2 = f32(40000, k), f32(40000, n)
big = lambda: veskar.fastlmm_assoc_chunk_f32(s, u1x, u2x, u1y, u2y, 0.2, g1, g2, threads=threads)
small = lambda: veskar.fastlmm_assoc_chunk_f32(s, u1x, u2x, u1y, u2y, 0.2, g1[:20], g2[:20], threads=threads)
"""

LOW_RANK_REML = LOW_RANK + """
g, u1t = f32(40000, n), f32(k, n)
big = lambda: veskar.fastlmm_reml_chunk_f32(s, u1x, u2x, u1y, u2y, g, u1t, -5.0, 5.0, threads=threads)
small = lambda: veskar.fastlmm_reml_chunk_f32(s, u1x, u2x, u1y, u2y, g[:20], u1t, -5.0, 5.0, threads=threads)
"""

LOW_RANK_PACKED = """
n, k, m = 2000, 400, 40000
pk = packed_rows(m, n)
flip, maf = rng.random(m) < 0.5, rng.uniform(0.05, 0.5, m).astype(np.float32)
u = np.linalg.qr(rng.standard_normal((n, k)))[0].astype(np.float32)
s = rng.uniform(0.5, 5.0, k).astype(np.float32)
y = rng.standard_normal(n)


def fit(rows):
    return veskar.fastlmm_assoc_packed_f32(pk[:rows], n, flip[:rows], maf[:rows], u, s, y, threads=threads)


big = lambda: fit(m)
small = lambda: fit(20)
"""

BAYES = """
n, p = 300, 3000
m = rng.standard_normal((p, n))
y = m[:10].sum(axis=0) + rng.standard_normal(n)
big = lambda: veskar.{fn}(y, m, n_iter=100000, burnin=10, seed=1)
small = lambda: veskar.{fn}(y, m[:30], n_iter=20, burnin=10, seed=1)
"""

ADMIXTURE = """
m, n, k = 20000, 400, 4
g = rng.integers(0, 3, (m, n), dtype=np.uint8)
p0 = rng.uniform(0.1, 0.9, (m, k)).astype(np.float32)
q0 = rng.dirichlet(np.ones(k), n).astype(np.float32)
big = lambda: veskar.admx_adam_optimize_f32(g, p0, q0, max_iter=100000, check_every=100000)
small = lambda: veskar.admx_adam_optimize_f32(g[:50], p0[:50], q0, max_iter=10)
"""

STREAM_SVD = """
prefix = plink_set(os.path.join(folder, "cohort"), 30000, 1000)
small_prefix = plink_set(os.path.join(folder, "small"), 60, 30)
# Random bytes: a quarter of the calls are missing.
big = lambda: veskar.{fn}(prefix, 5, power=100000, tol=1e-30, missing_rate=1.0)
small = lambda: veskar.{fn}(small_prefix, 2, missing_rate=1.0)
"""

AI_REML = """
n = 1500
a = rng.standard_normal((n, 40))
kin = np.stack([a @ a.T / 40, np.eye(n)])
xcov = design(n, 2)[0]
y = rng.standard_normal(n)
big = lambda: veskar.ai_reml_multi_f64(kin, xcov, y, max_iter=100000, tol=1e-300)
small = lambda: veskar.ai_reml_multi_f64(kin[:, :50, :50].copy(), xcov[:50], y[:50], max_iter=5)
"""

FARMCPU_REM = """
n, m = 1000, 2000
g = rng.integers(0, 3, (m, n)).astype(np.float32)
pvalue, pos = rng.random(m), np.arange(m, dtype=np.int64) * 1000
y, x = rng.standard_normal(n), design(n, 3)[0]
big = lambda: veskar.farmcpu_rem_dense(1000, 200, pvalue, pos, g, y, x, delta_step=2e-6)
small = lambda: veskar.farmcpu_rem_dense(1000, 5, pvalue, pos, g, y, x)
"""

FARMCPU_SUPER = """
n, m = 1000, 12000
g = rng.integers(0, 3, (m, n)).astype(np.float32)
pvalue = rng.random(m)
rows = np.arange(m, dtype=np.int64)
big = lambda: veskar.farmcpu_super_dense(rows, pvalue, g, thr=0.99)
small = lambda: veskar.farmcpu_super_dense(rows[:30], pvalue[:30], g, thr=0.99)
"""

CONVERT = """
# A billion calls: seconds of work even for four fast workers.
prefix = plink_set(os.path.join(folder, "cohort"), 500000, 2000)
small_prefix = plink_set(os.path.join(folder, "small"), 60, 30)
out = os.path.join(folder, "cohort.vcf")


def small():
    st = veskar.convert_genotypes(small_prefix, os.path.join(folder, "small.vcf"), threads=threads)
    return st.n_sites_seen, st.n_sites_written, open(os.path.join(folder, "small.vcf")).read()


big = lambda: veskar.convert_genotypes(prefix, out, threads=threads)
"""

VCF_PACKED = """
# Gigabytes of VCF text from a small file: one gzip member of a thousand records, repeated.
import gzip
n = 2000
calls = "\\t".join(["0/1", "1/1", "0/0", "./."] * (n // 4))
head = ("##fileformat=VCFv4.2\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\tFORMAT\\t"
        + "\\t".join(f"s{i}" for i in range(n)) + "\\n")
body = "".join(f"1\\t{i + 1}\\t.\\tA\\tG\\t.\\t.\\t.\\tGT\\t{calls}\\n" for i in range(1000))
path = os.path.join(folder, "big.vcf.gz")
member = gzip.compress(body.encode(), compresslevel=1)
with open(path, "wb") as f:
    f.write(gzip.compress(head.encode()))
    for _ in range(1000):
        f.write(member)
small_path = os.path.join(folder, "small.vcf")
with open(small_path, "w") as f:
    f.write(head + body[: body.index("\\n", 50000) + 1])


def small():
    r = veskar.VcfPackedReader(small_path)
    return r.next_block(1000), r.n_records


big = lambda: veskar.VcfPackedReader(path).next_block(10**9)
"""

CASES = [
    ("glmf32", 1, GLM.format(fn="glmf32")),
    ("glmf32_full", 4, GLM.format(fn="glmf32_full")),
    ("glmf32_packed", 1, GLM_PACKED),
    ("glmf32_packed", 4, GLM_PACKED),
    ("lmm_reml_chunk_f32", 1, REML),
    ("lmm_reml_chunk_f32", 4, REML),
    ("lmm_reml_chunk_from_snp_f32", 4, REML_RAW),
    ("lmm_assoc_chunk_f32", 1, WALD),
    ("lmm_assoc_chunk_from_snp_f32", 4, WALD_RAW),
    ("fastlmm_assoc_chunk_f32", 1, LOW_RANK_CHUNK),
    ("fastlmm_reml_chunk_f32", 4, LOW_RANK_REML),
    ("fastlmm_assoc_packed_f32", 4, LOW_RANK_PACKED),
    ("bayesa", 1, BAYES.format(fn="bayesa")),
    ("bayesb", 1, BAYES.format(fn="bayesb")),
    ("bayescpi", 1, BAYES.format(fn="bayescpi")),
    ("admx_adam_optimize_f32", 1, ADMIXTURE),
    ("admx_rsvd_stream", 1, STREAM_SVD.format(fn="admx_rsvd_stream")),
    ("admx_rsvd_stream_sample", 1, STREAM_SVD.format(fn="admx_rsvd_stream_sample")),
    ("ai_reml_multi_f64", 1, AI_REML),
    ("farmcpu_rem_dense", 1, FARMCPU_REM),
    ("farmcpu_super_dense", 1, FARMCPU_SUPER),
    ("convert_genotypes", 4, CONVERT),
    ("VcfPackedReader.next_block", 1, VCF_PACKED),
]


def case_id(case):
    return f"{case[0]}-t{case[1]}"


# The sanitizer build runs the same loops several times slower.
BOUND = 3.0 if address_sanitizer_loaded() else 1.0
# Children at once: each holds up to a few hundred MB and some use four threads.
AT_ONCE = 6


def interrupt_child(case, folder):
    """Runs one case's child; returns (line after the signal, seconds to it, the rest, exit status)."""
    name, threads, code = case
    child = subprocess.Popen(python_command(CHILD_SETUP + code + CHILD_RUN) + [str(threads), str(folder)],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=python_env())
    watchdog = threading.Timer(300, child.kill)
    watchdog.start()
    try:
        ready = child.stdout.readline().strip()
        if ready != "ready":
            return ready, None, child.stdout.read(), child.wait()
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().strip()
        answered = time.monotonic() - sent
        rest = child.stdout.read()  # through the same buffer as the lines before
        return line, answered, rest, child.wait()
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every case's child, AT_ONCE of them side by side; keyed by case id, with its folder."""
    results = {}
    slots = threading.Semaphore(AT_ONCE)
    folders = {case_id(case): tmp_path_factory.mktemp(case_id(case)) for case in CASES}

    def run(case):
        folder = folders[case_id(case)]
        with slots:
            try:
                results[case_id(case)] = interrupt_child(case, folder) + (folder,)
            except Exception as e:  # reported by the case's own test
                results[case_id(case)] = (repr(e), None, "", None, folder)

    workers = [threading.Thread(target=run, args=(case,)) for case in CASES]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return results


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_ctrl_c_stops_the_call_within_a_second_and_leaves_the_process_usable(outcomes, case):
    line, answered, rest, status, folder = outcomes[case_id(case)]
    assert line == "interrupted", line + rest
    assert answered < BOUND, f"KeyboardInterrupt came {answered:.2f} s after the signal"
    assert rest.split() == ["usable"] and status == 0, rest
    if case[0] == "convert_genotypes":
        # Nothing at the output's name, and no partial file beside it.
        left = sorted(p for p in os.listdir(folder) if not p.startswith("small"))
        assert left == ["cohort.bed", "cohort.bim", "cohort.fam"], left
