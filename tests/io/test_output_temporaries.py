"""Outputs in progress leave nothing behind when their process dies: where the file system has
unnamed files (O_TMPFILE) a writer killed before it closes leaves no file at all, and a
temporary a dead process left under a name (".{name}.part-{pid}-...") is removed when the same
output is written again, while those of live processes and of other machines stay."""
import os
import subprocess
import sys

import numpy as np
import pytest

import veskar
from helpers.processes import python_command, python_env

IDS = [f"s{j}" for j in range(300)]


def unnamed_files_supported(directory):
    try:
        os.close(os.open(directory, os.O_TMPFILE | os.O_RDWR))
    except OSError:
        return False
    return True


# The writer, its output name, and how the child ends before close().
WRITERS = {
    "vcf": "veskar.VcfStreamWriter(OUT + '/o.vcf', IDS)",
    "vcf.gz": "veskar.VcfStreamWriter(OUT + '/o.vcf.gz', IDS)",
    "hmp": "veskar.HmpStreamWriter(OUT + '/o.hmp', IDS)",
    "plink": "veskar.PlinkStreamWriter(OUT + '/o', IDS, None)",
}
ENDS = {"os._exit": "os._exit(0)", "SIGKILL": "os.kill(os.getpid(), signal.SIGKILL)"}

CHILD = """
import os, signal, sys
import numpy as np
import veskar
OUT = sys.argv[1]
IDS = [f"s{{j}}" for j in range(300)]
w = {writer}
g = np.random.default_rng(1).integers(0, 3, size=(500, 300)).astype(np.int8)
for c in range(8):  # megabytes, far past every buffer
    w.write_chunk(g, [veskar.SiteInfo("1", 1 + c * 500 + i, "A", "G") for i in range(500)])
{end}
"""


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("end", ENDS)
def test_a_writer_killed_before_close_leaves_no_file(tmp_path, writer, end):
    if not unnamed_files_supported(tmp_path):
        pytest.skip("the file system has no unnamed files")
    out = tmp_path / "out"
    out.mkdir()
    run = subprocess.run(python_command(CHILD.format(writer=WRITERS[writer], end=ENDS[end])) + [str(out)],
                         capture_output=True, text=True, timeout=120, env=python_env())
    assert run.returncode == (0 if end == "os._exit" else -9), run.stderr
    assert sorted(os.listdir(out)) == []


WRITE_OUTPUT_CHILD = """
import os, signal, sys
import veskar
def blocks():
    for k in range(40):  # megabytes, far past every buffer
        yield bytes([k]) * 100000
        if k == 20:
            os.kill(os.getpid(), signal.SIGKILL)
veskar.write_output(sys.argv[1], blocks())
"""


@pytest.mark.parametrize("name", ["o.tsv", "o.tsv.gz"])
def test_write_output_killed_midway_leaves_nothing_once_written_again(tmp_path, name):
    child = subprocess.Popen(python_command(WRITE_OUTPUT_CHILD) + [str(tmp_path / name)], stderr=subprocess.PIPE,
                             text=True, env=python_env())
    _, err = child.communicate(timeout=120)
    assert child.returncode == -9, err
    left = os.listdir(tmp_path)
    if unnamed_files_supported(tmp_path):
        assert left == []
    else:  # the dead run's temporary, until the same output is written again
        assert len(left) == 1 and left[0].startswith(f".{name}.part-{child.pid:x}-")
    veskar.write_output(tmp_path / name, b"whole\n")
    assert os.listdir(tmp_path) == [name]


def process_space_tag():
    """The hash (FNV-1a, 64 bits) of this boot's ID and this process-id namespace, which names
    the machine and process space a temporary comes from."""
    with open("/proc/sys/kernel/random/boot_id", "rb") as f:
        text = f.read()
    text += os.readlink("/proc/self/ns/pid").encode()
    h = 14695981039346656037
    for b in text:
        h = ((h ^ b) * 1099511628211) % (1 << 64)
    return f"{h:016x}"


def dead_pid():
    p = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True,
                       check=True)
    pid = int(p.stdout)
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    return pid


# Each output: (name of the file its temporaries stand for, how to write it again).
def write_vcf(d):
    with veskar.VcfStreamWriter(str(d / "o.vcf"), IDS[:2]) as w:
        w.write_chunk(np.array([[0, 2]], np.int8), [veskar.SiteInfo("1", 5, "A", "G")])
    return ["o.vcf"]


def write_plink(d):
    with veskar.PlinkStreamWriter(str(d / "o"), IDS[:2], None) as w:
        w.write_chunk(np.array([[0, 2]], np.int8), [veskar.SiteInfo("1", 5, "A", "G")])
    return ["o.bed", "o.bim", "o.fam"]


def convert_to_vcf(d):
    (d / "src.vcf").write_text("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\tb\n"
                               "1\t5\tm\tA\tG\t.\tPASS\t.\tGT\t0/0\t1/1\n")
    veskar.convert_genotypes(str(d / "src.vcf"), str(d / "o.vcf"), "vcf")
    return ["src.vcf", "o.vcf"]


def write_tsv(d):
    veskar.write_output(d / "o.tsv", [b"a\t", b"1\n"])
    return ["o.tsv"]


OUTPUTS = {"VcfStreamWriter": ("o.vcf", write_vcf), "PlinkStreamWriter": ("o.bed", write_plink),
           "convert_genotypes": ("o.vcf", convert_to_vcf), "write_output": ("o.tsv", write_tsv)}


@pytest.mark.parametrize("output", OUTPUTS)
def test_stale_temporaries_of_dead_processes_are_removed(tmp_path, output):
    name, write = OUTPUTS[output]
    tag, dead = process_space_tag(), dead_pid()
    live = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        stale = f".{name}.part-{dead:x}-0-1f2e-{tag}"
        kept = [
            f".{name}.part-{live.pid:x}-0-1f2e-{tag}",  # its process still writes
            f".{name}.part-{dead:x}-0-1f2e-{'0' * 16}",  # from another machine or container
            f".{name}.part-{dead:x}-0-{tag}",  # not a name this system makes
            f".x{name}.part-{dead:x}-0-1f2e-{tag}",  # another output's
        ]
        for f in [stale, *kept]:
            (tmp_path / f).write_bytes(b"half a file")
        made = write(tmp_path)
        assert sorted(os.listdir(tmp_path)) == sorted(made + kept)
        for f in kept:
            assert (tmp_path / f).read_bytes() == b"half a file"
    finally:
        live.kill()
        live.wait()
