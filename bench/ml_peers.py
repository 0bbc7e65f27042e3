"""Peer tools of the maximum-likelihood tree benchmarks: installing them, IQ-TREE's score of a
fixed topology, timing."""
import re
import shutil
import subprocess
import time


def ensure(tool, package):
    if shutil.which(tool) is None:
        subprocess.run(["apt-get", "install", "-y", "-q", package], check=True, capture_output=True)


def write_fasta(path, aln, names):
    path.write_text("".join(f">{a}\n{r.tobytes().decode()}\n" for a, r in zip(names, aln)))


def iqtree_score(fasta, newick, tag, d, model="JC"):
    """IQ-TREE's log-likelihood of the topology with its own branch lengths (-te)."""
    path = d / f"{tag}.nwk"
    path.write_text(newick)
    exe = shutil.which("iqtree2") or shutil.which("iqtree")
    subprocess.run([exe, "-s", str(fasta), "-m", model, "-te", str(path), "-pre", str(d / tag), "-nt", "1",
                    "-quiet", "-redo"], check=True, capture_output=True)
    text = (d / f"{tag}.iqtree").read_text()
    return float(re.search(r"Log-likelihood of the tree:\s+(-?[\d.]+)", text).group(1))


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
