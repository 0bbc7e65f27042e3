"""A write that fails part-way (a full disk, a file size limit) leaves no file that reads as complete."""
import json
import subprocess
import sys

import numpy as np
import pytest

import veskar
from helpers.processes import python_env

# The writer runs in a child process whose files may not grow past LIMIT bytes (the kernel
# then fails the write with EFBIG, "File too large"): a full disk as seen by the writer.
LIMIT = 30000

_CHILD = r"""
import json, resource, signal, sys
import numpy as np
import veskar

kind, path, flush_first, inputs = sys.argv[1], sys.argv[2], sys.argv[3] == "1", json.loads(sys.argv[4])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[5]), int(sys.argv[5])))
report = {}


def error(call):
    try:
        call()
    except (OSError, RuntimeError) as e:
        return [type(e).__name__, str(e)]
    return None


if kind == "merge":
    report["first"] = error(lambda: veskar.merge_genotypes(inputs, path))
else:
    rng = np.random.default_rng(3)
    n = 50
    ids = [f"s{j}" for j in range(n)]
    w = {"vcf": lambda: veskar.VcfStreamWriter(path, ids), "hmp": lambda: veskar.HmpStreamWriter(path, ids),
         "plink": lambda: veskar.PlinkStreamWriter(path, ids, None)}[kind]()

    def chunk(start, rows=200):
        return rng.integers(-1, 3, size=(rows, n)).astype(np.int8), [
            veskar.SiteInfo("1", start + i, "A", "G") for i in range(rows)]

    if flush_first:
        w.write_chunk(*chunk(0, 20))
        w.flush()
    for k in range(1, 500):
        report["first"] = error(lambda: w.write_chunk(*chunk(200 * k)))
        if report["first"]:
            break
    report["again"] = error(lambda: w.write_chunk(*chunk(10**6)))
    report["flush"] = error(w.flush)
    report["close"] = error(w.close)
    report["close_again"] = error(w.close)
print(json.dumps(report))
"""


def _files(directory):
    return {p.name: p.read_bytes() for p in directory.iterdir()}


def _run(kind, path, flush_first=False, inputs=()):
    run = subprocess.run([sys.executable, "-c", _CHILD, kind, str(path), "1" if flush_first else "0",
                          json.dumps(list(inputs)), str(LIMIT)], capture_output=True, text=True, timeout=300,
                         env=python_env())
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


TOO_LARGE = ["OSError", "File too large (os error 27)"]


@pytest.mark.parametrize("kind, name, outputs", [
    ("vcf", "out.vcf", ["out.vcf"]),
    ("vcf", "out.vcf.gz", ["out.vcf.gz"]),
    ("hmp", "out.hmp", ["out.hmp"]),
    ("hmp", "out.hmp.gz", ["out.hmp.gz"]),
    ("plink", "out", ["out.bed", "out.bim", "out.fam"]),
])
def test_failed_stream_write_keeps_the_old_files_and_leaves_nothing_else(tmp_path, kind, name, outputs):
    old = {o: f"earlier {o}\n".encode() for o in outputs}
    for o, content in old.items():
        (tmp_path / o).write_bytes(content)
    report = _run(kind, tmp_path / name)
    assert report["first"] == TOO_LARGE
    # The output is gone: every later call reports why instead of writing into it.
    assert report["again"] == report["flush"] == report["close"] == TOO_LARGE
    assert report["close_again"] == (TOO_LARGE if kind == "plink" else None)
    assert _files(tmp_path) == old


@pytest.mark.parametrize("kind, name, outputs", [
    ("vcf", "f.vcf", ["f.vcf"]),
    ("hmp", "f.hmp", ["f.hmp"]),
    ("plink", "f", ["f.bed", "f.bim", "f.fam"]),
])
def test_failure_after_a_flush_removes_the_flushed_output(tmp_path, kind, name, outputs):
    """flush() shows the output under its name; a later failure takes it away again."""
    report = _run(kind, tmp_path / name, flush_first=True)
    assert report["first"] == TOO_LARGE and report["close"] == TOO_LARGE
    assert _files(tmp_path) == {}


def test_flush_shows_the_output_and_close_finishes_it(tmp_path):
    path = tmp_path / "v.vcf"
    w = veskar.VcfStreamWriter(str(path), ["a", "b"])
    assert not path.exists()  # written under a temporary name until then
    w.write_chunk(np.array([[0, 2]], np.int8), [veskar.SiteInfo("1", 5, "A", "G")])
    w.flush()
    assert path.read_text().endswith("1\t5\t1_5\tA\tG\t.\tPASS\t.\tGT\t0/0\t1/1\n")
    w.write_chunk(np.array([[1, 1]], np.int8), [veskar.SiteInfo("1", 6, "A", "G")])
    w.close()
    assert path.read_text().endswith("GT\t0/1\t0/1\n")
    assert [p.name for p in tmp_path.iterdir()] == ["v.vcf"]


@pytest.mark.parametrize("kind", ["vcf", "hmp", "plink"])
def test_dropped_writer_finishes_its_output(tmp_path, kind):
    """A writer destroyed without close still writes out and shows what it was given."""
    path = str(tmp_path / ("d" if kind == "plink" else f"d.{kind}"))
    w = {"vcf": lambda: veskar.VcfStreamWriter(path, ["a"]), "hmp": lambda: veskar.HmpStreamWriter(path, ["a"]),
         "plink": lambda: veskar.PlinkStreamWriter(path, ["a"], None)}[kind]()
    w.write_chunk(np.array([[2]], np.int8), [veskar.SiteInfo("3", 9, "C", "T")])
    del w
    reader = {"vcf": veskar.VcfChunkReader, "hmp": veskar.HmpChunkReader, "plink": veskar.BedChunkReader}[kind]
    r = reader(path, fill_missing=False)
    geno, sites = r.next_chunk(5)
    assert r.sample_ids == ["a"] and geno.shape == (1, 1) and [(s.chrom, s.pos) for s in sites] == [("3", 9)]
    assert not [p for p in tmp_path.iterdir() if ".part-" in p.name]


@pytest.fixture
def merge_inputs(tmp_path):
    rng = np.random.default_rng(5)
    paths = []
    for k in range(2):
        p = tmp_path / "in" / f"i{k}.vcf"
        p.parent.mkdir(exist_ok=True)
        w = veskar.VcfStreamWriter(str(p), [f"k{k}s{j}" for j in range(40)])
        w.write_chunk(rng.integers(0, 3, size=(3000, 40)).astype(np.int8),
                      [veskar.SiteInfo("1", 100 + i, "A", "G") for i in range(3000)])
        w.close()
        paths.append(str(p))
    return paths


@pytest.mark.parametrize("name, outputs", [("m.vcf", ["m.vcf"]), ("m", ["m.bed", "m.bim", "m.fam"])])
def test_failed_merge_leaves_no_output(tmp_path, merge_inputs, name, outputs):
    out = tmp_path / "out"
    out.mkdir()
    inputs_before = [open(p, "rb").read() for p in merge_inputs]
    report = _run("merge", out / name, inputs=merge_inputs)
    assert report["first"] == ["RuntimeError", "File too large (os error 27)"]
    assert _files(out) == {}
    assert [open(p, "rb").read() for p in merge_inputs] == inputs_before
    # Without the limit the same merge writes every file.
    stats = veskar.merge_genotypes(merge_inputs, str(out / name))
    assert stats.n_sites_written > 0 and sorted(_files(out)) == outputs
