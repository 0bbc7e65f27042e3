"""read_table on inputs that are not regular files: a pipe from process substitution, a FIFO
written by another process, a FIFO that is never written (Ctrl+C ends the wait), an endless
parse (Ctrl+C ends it), /dev/zero under an address-space limit. Every reader runs in a child
process with a timeout."""
import gzip
import json
import os
import shlex
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from helpers.processes import python_command, python_env
from helpers.sample_tables import assert_same_table, reference_table

TEXT = "#FID\tIID\ttrait\tage\n" + "".join(
    f"f{i} s{i}\t{(-1) ** i * i / 7!r} {'NA' if i % 5 == 0 else i % 60}\n" for i in range(3000))

# The child: reads argv[1] and prints the result as JSON.
READER = """
import json, sys
import veskar
names, ids, values, lines = veskar.read_table(sys.argv[1])
print(json.dumps([names, ids, values.tolist(), lines.tolist()]))
"""


def decoded(stdout):
    names, ids, values, lines = json.loads(stdout)
    return names, ids, np.array(values, dtype=np.float64).reshape(len(lines), -1), np.array(lines, dtype=np.int64)


@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gzip"])
def test_process_substitution_reads_every_row(tmp_path, gz):
    path = tmp_path / "table.txt"
    path.write_bytes(gzip.compress(TEXT.encode()) if gz else TEXT.encode())
    child = " ".join(shlex.quote(a) for a in python_command(READER))
    out = subprocess.run(["bash", "-c", f"{child} <(cat {shlex.quote(str(path))})"], capture_output=True, text=True,
                         timeout=60, env=python_env())
    assert out.returncode == 0, out.stderr
    assert_same_table(decoded(out.stdout), reference_table(TEXT))


WRITER = """
import sys, time
data = open(sys.argv[1], "rb").read()
with open(sys.argv[2], "wb", buffering=0) as f:
    # Pieces of odd sizes with pauses: lines span reads, and reads come back short.
    for start in range(0, len(data), 7919):
        f.write(data[start:start + 7919])
        time.sleep(0.001)
"""


@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gzip"])
def test_fifo_written_by_another_process_reads_every_row(tmp_path, gz):
    source, fifo = tmp_path / "table.txt", tmp_path / "fifo"
    source.write_bytes(gzip.compress(TEXT.encode()) if gz else TEXT.encode())
    os.mkfifo(fifo)
    writer = subprocess.Popen(python_command(WRITER) + [str(source), str(fifo)], env=python_env())
    try:
        out = subprocess.run(python_command(READER) + [str(fifo)], capture_output=True, text=True, timeout=60,
                             env=python_env())
    finally:
        writer.wait(timeout=60)
    assert out.returncode == 0, out.stderr
    assert writer.returncode == 0
    assert_same_table(decoded(out.stdout), reference_table(TEXT))


def test_reading_a_fifo_releases_the_interpreter_lock(tmp_path):
    # The read waits in another thread for this one to write the FIFO: had it kept the lock,
    # the writing thread could never run, and the child would hang.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    code = textwrap.dedent(f"""
        import threading, veskar
        out = {{}}
        t = threading.Thread(target=lambda: out.update(r=veskar.read_table({str(fifo)!r})))
        t.start()
        with open({str(fifo)!r}, "w") as f:
            f.write("IID a\\ns1 1\\ns2 2\\n")
        t.join()
        print(out["r"][2].tolist())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30, env=python_env())
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[[1.0], [2.0]]"


# The child: prints "ready" just before the call that must be interrupted, then how it ended;
# afterwards a small table still reads.
INTERRUPTED = """
import sys
import veskar
path, small = sys.argv[1], sys.argv[2]
print("ready", flush=True)
try:
    veskar.read_table(path)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print(veskar.read_table(small)[2].tolist(), flush=True)
"""


def endless_blank_gzip(path):
    """A gzip file of 64 members of 64 MiB of blank lines each: 4 GiB of text that reads as no
    rows, from a regular file (which a signal never interrupts), for seconds."""
    member = gzip.compress((b" " * 1023 + b"\n") * (1 << 16), compresslevel=1)
    with open(path, "wb") as f:
        for _ in range(64):
            f.write(member)
    return str(path)


@pytest.mark.parametrize("case", ["writer that never writes", "no writer at all", "endless parse"])
def test_ctrl_c_ends_the_read(tmp_path, case):
    small = tmp_path / "small.txt"
    small.write_text("IID a\ns1 5\n")
    held = None
    if case == "endless parse":
        path = endless_blank_gzip(tmp_path / "blank.gz")
    else:
        path = str(tmp_path / "fifo")
        os.mkfifo(path)
        if case == "writer that never writes":
            held = os.open(path, os.O_RDWR)  # a writer end, never written
    child = subprocess.Popen(python_command(INTERRUPTED) + [path, str(small)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=python_env())
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=10)
    finally:
        child.kill()
        if held is not None:
            os.close(held)
    assert child.returncode == 0, stderr
    assert stdout.split("\n") == ["interrupted", "[[5.0]]", ""]


CAPPED = """
import resource, sys
import veskar
from helpers.processes import address_sanitizer_loaded
if not address_sanitizer_loaded():  # the sanitizer reserves far more address space than this
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
try:
    veskar.read_table(sys.argv[1])
except Exception as e:
    print(type(e).__name__)
    print(e)
"""


def test_dev_zero_ends_in_line_too_long_within_bounded_memory():
    out = subprocess.run(python_command(CAPPED) + ["/dev/zero"], capture_output=True, text=True, timeout=120,
                         env=python_env())
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n") == ["ValueError", "/dev/zero:1: line too long", ""]
