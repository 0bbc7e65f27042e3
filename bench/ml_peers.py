"""Peer tools of the maximum-likelihood tree benchmarks: installing them, timing in wall and CPU
seconds."""
import hashlib
import json
import os
import shutil
import subprocess
import time


def ensure(tool, package):
    if shutil.which(tool) is None:
        subprocess.run(["apt-get", "install", "-y", "-q", package], check=True, capture_output=True)


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def run_cpu(cmd, env=None):
    """Runs a command; returns (stdout, wall seconds, CPU seconds of the child: user + system)."""
    import resource

    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return out, wall, cpu


def fasttree_cached(fasta, tag, out_dir, *args):
    """FastTree on one core (-nt -quiet plus args) -> (Newick, wall, CPU seconds). The result is kept
    beside the alignment as fasttree_<tag>.json and reused while the alignment is unchanged: at
    5,000 taxa and more one run takes minutes."""
    cache = out_dir / f"fasttree_{tag}.json"
    stamp = [hashlib.sha256(fasta.read_bytes()).hexdigest(), list(args)]
    if cache.exists():
        r = json.loads(cache.read_text())
        if r.get("stamp") == stamp:
            return r["newick"], r["wall"], r["cpu"]
    ensure("fasttree", "fasttree")
    out, wall, cpu = run_cpu(["fasttree", "-nt", "-quiet", *args, str(fasta)], dict(os.environ, OMP_NUM_THREADS="1"))
    tmp = cache.with_suffix(f".tmp{os.getpid()}")
    tmp.write_text(json.dumps({"stamp": stamp, "newick": out.strip(), "wall": wall, "cpu": cpu}))
    tmp.replace(cache)
    return out.strip(), wall, cpu
