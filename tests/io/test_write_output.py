"""write_output: any bytes (one buffer or a stream of blocks) written as the module writes its own
outputs: the file appears under its name only when complete, with the umask's permissions, gzip by
name or on request; every failure is an OSError naming the file and leaves nothing that reads as
complete."""
import errno
import gzip
import json
import os
import stat
import subprocess
import sys

import numpy as np
import pytest

import veskar
from helpers.processes import python_env, run_python


def payload(n_lines=20000):
    """Table-like text of a few hundred kilobytes (several times the module's buffers and the
    64 KiB stage), compressible but not trivially."""
    rng = np.random.default_rng(7)
    values = rng.normal(size=n_lines)
    return "".join(f"rs{i}\t{rng.integers(1, 10**8)}\t{v!r}\n" for i, v in enumerate(values)).encode()


DATA = payload()


def cut(data, sizes):
    """data in consecutive blocks of the given sizes (the last block takes the rest)."""
    blocks, at = [], 0
    for n in sizes:
        blocks.append(data[at:at + n])
        at += n
    return [*blocks, data[at:]]


# The same bytes given in every shape write_output takes.
SHAPES = {
    "bytes": lambda d: d,
    "bytearray": lambda d: bytearray(d),
    "memoryview": lambda d: memoryview(d),
    "uint8 array": lambda d: np.frombuffer(d, dtype=np.uint8).copy(),
    "one block in a list": lambda d: [d],
    "tiny blocks": lambda d: (d[i:i + 7] for i in range(0, len(d), 7)),
    "blocks around the stage size": lambda d: cut(d, [0, 1, 65535, 65536, 65537, 0, 3, 100000]),
    "mixed buffer types": lambda d: iter([d[:10], bytearray(d[10:70000]), memoryview(d)[70000:]]),
}


def unpacked(raw):
    return gzip.decompress(raw) if raw[:2] == b"\x1f\x8b" else raw


def contents(directory):
    return {p.name: p.read_bytes() for p in directory.iterdir()}


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("name, compress, gz", [
    ("out.tsv", None, False),
    ("out.tsv.gz", None, True),
    ("out.tsv", True, True),
    ("out.tsv.gz", False, False),
])
def test_every_shape_writes_the_same_file(tmp_path, shape, name, compress, gz):
    path = tmp_path / name
    assert veskar.write_output(path, SHAPES[shape](DATA), compress=compress) == len(DATA)
    raw = path.read_bytes()
    assert (raw[:2] == b"\x1f\x8b") == gz
    assert unpacked(raw) == DATA
    # Streamed or whole, the file is the same bytes, compressed ones included.
    whole = tmp_path / "whole"
    veskar.write_output(whole, DATA, compress=gz)
    assert raw == whole.read_bytes()
    assert sorted(os.listdir(tmp_path)) == sorted([name, "whole"])


def test_gzip_is_one_plain_member_python_reads(tmp_path):
    path = tmp_path / "t.gz"
    veskar.write_output(path, [b"a\tb\n", b"", b"1\t2\n"])
    raw = path.read_bytes()
    # No file name, no modification time: the same data gives the same file on any day.
    assert raw[3] == 0 and raw[4:8] == b"\0\0\0\0"
    with gzip.open(path, "rb") as f:
        assert f.read() == b"a\tb\n1\t2\n"
    assert veskar.write_output(tmp_path / "empty.gz", []) == 0
    assert gzip.decompress((tmp_path / "empty.gz").read_bytes()) == b""
    assert veskar.write_output(tmp_path / "empty", b"") == 0 and (tmp_path / "empty").read_bytes() == b""


@pytest.fixture
def umask():
    """Sets the process's umask for the test, and gives the old one back after it."""
    old = os.umask(0o022)
    yield os.umask
    os.umask(old)


@pytest.mark.parametrize("mask, mode", [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664), (0o000, 0o666)])
@pytest.mark.parametrize("name", ["new.tsv", "new.tsv.gz"])
def test_a_new_file_has_the_umasks_permissions(tmp_path, umask, mask, mode, name):
    umask(mask)
    veskar.write_output(tmp_path / name, DATA[:100])
    assert stat.S_IMODE(os.stat(tmp_path / name).st_mode) == mode


def test_a_replaced_file_keeps_its_permissions(tmp_path, umask):
    umask(0o022)
    path = tmp_path / "kept.tsv"
    path.write_bytes(b"old\n")
    os.chmod(path, 0o640)
    veskar.write_output(path, b"new\n")
    assert path.read_bytes() == b"new\n" and stat.S_IMODE(os.stat(path).st_mode) == 0o640


class Stop(Exception):
    pass


def failing(after_bytes, exc):
    """Yields DATA in blocks, then raises exc once after_bytes were given."""
    for i in range(0, after_bytes, 10000):
        yield DATA[i:i + 10000]
    raise exc


@pytest.mark.parametrize("after", [0, 30000, len(DATA) - len(DATA) % 10000])
@pytest.mark.parametrize("exc", [Stop("in the table"), KeyboardInterrupt()])
@pytest.mark.parametrize("name", ["t.tsv", "t.tsv.gz"])
@pytest.mark.parametrize("earlier", [None, b"earlier file\n"])
def test_an_exception_of_the_stream_removes_the_output_and_goes_on(tmp_path, after, exc, name, earlier):
    if earlier is not None:
        (tmp_path / name).write_bytes(earlier)
    before = contents(tmp_path)
    with pytest.raises(type(exc)) as raised:
        veskar.write_output(tmp_path / name, failing(after, exc))
    assert raised.value is exc
    assert contents(tmp_path) == before


@pytest.mark.parametrize("data, message", [
    ("text", "data: expected a bytes-like object or an iterable of them, got str"),
    (5, "data: expected a bytes-like object or an iterable of them, got int"),
    ([b"a", b"b", "c"], r"data\[2\]: expected a bytes-like object, got str"),
    (iter([b"x" * 100000, None]), r"data\[1\]: expected a bytes-like object, got NoneType"),
])
def test_what_is_not_bytes_is_refused_and_nothing_written(tmp_path, data, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        veskar.write_output(tmp_path / "x.tsv", data)
    assert contents(tmp_path) == {}


def test_a_non_contiguous_buffer_is_refused(tmp_path):
    with pytest.raises(BufferError):
        veskar.write_output(tmp_path / "x", memoryview(DATA)[::2])
    assert contents(tmp_path) == {}


@pytest.mark.parametrize("make, target, exc, err", [
    (lambda d: None, "missing/x.tsv", FileNotFoundError, errno.ENOENT),
    (lambda d: (d / "dir.tsv").mkdir(), "dir.tsv", IsADirectoryError, errno.EISDIR),
    (lambda d: (d / "file").write_bytes(b"a file"), "file/x.tsv", NotADirectoryError, errno.ENOTDIR),
])
def test_an_output_that_cannot_be_created_is_named(tmp_path, make, target, exc, err):
    make(tmp_path)
    before = contents_deep(tmp_path)
    path = tmp_path / target
    with pytest.raises(exc) as raised:
        veskar.write_output(path, failing(30000, Stop("never reached")))
    assert raised.value.errno == err and raised.value.filename == str(path)
    assert str(path) in str(raised.value) and os.strerror(err) in str(raised.value)
    assert contents_deep(tmp_path) == before


def contents_deep(directory):
    return sorted(str(p.relative_to(directory)) for p in directory.rglob("*"))


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into a read-only folder")
def test_a_read_only_folder_refuses_the_output(tmp_path):
    folder = tmp_path / "ro"
    folder.mkdir()
    os.chmod(folder, 0o555)
    try:
        with pytest.raises(PermissionError) as raised:
            veskar.write_output(folder / "x.tsv", DATA)
        assert raised.value.errno == errno.EACCES and raised.value.filename == str(folder / "x.tsv")
        assert os.listdir(folder) == []
    finally:
        os.chmod(folder, 0o755)


def closing_its_output(folder):
    """A stream that closes the descriptor of the output being written into folder (found
    through /proc), then goes on giving blocks."""
    yield DATA[:100000]
    mine = []
    for fd in map(int, os.listdir("/proc/self/fd")):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith(str(folder) + "/"):
                mine.append(fd)
        except FileNotFoundError:  # the listing's own descriptor, closed since
            pass
    assert len(mine) == 1
    os.close(mine[0])
    yield DATA[100000:]


def test_a_closed_descriptor_fails_the_write_and_leaves_nothing(tmp_path):
    with pytest.raises(OSError) as raised:
        veskar.write_output(tmp_path / "c.tsv", closing_its_output(tmp_path))
    assert raised.value.errno == errno.EBADF and raised.value.filename == str(tmp_path / "c.tsv")
    assert contents(tmp_path) == {}


# Runs write_output in a child whose files may not grow past a limit: the kernel then fails the
# write with EFBIG, as a full disk fails it with ENOSPC.
_LIMITED = r"""
import json, resource, signal, sys
import veskar
path, size, stream = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[4]), int(sys.argv[4])))
data = bytes(range(256)) * (size // 256 + 1)
data = data[:size]
try:
    veskar.write_output(path, (data[i:i + 1000] for i in range(0, size, 1000)) if stream else data, compress=False)
    print(json.dumps(None))
except OSError as e:
    print(json.dumps([type(e).__name__, e.errno, e.filename, str(e)]))
"""


@pytest.mark.parametrize("size, stream, limit", [
    (200000, True, 30000),  # fails while the stream is written
    (200000, False, 30000),  # one write past the limit
    (6000, True, 4000),  # every byte still in the file's buffer: fails when the output is finished
    (6000, False, 4000),
])
@pytest.mark.parametrize("earlier", [None, b"earlier file\n"])
def test_a_full_disk_leaves_the_earlier_file_or_nothing(tmp_path, size, stream, limit, earlier):
    path = tmp_path / "big.bin"
    if earlier is not None:
        path.write_bytes(earlier)
    run = subprocess.run([sys.executable, "-c", _LIMITED, str(path), str(size), "1" if stream else "0", str(limit)],
                         capture_output=True, text=True, timeout=120, env=python_env())
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == ["OSError", errno.EFBIG, str(path),
                                      f"[Errno {errno.EFBIG}] File too large: {str(path)!r}"]
    assert contents(tmp_path) == ({} if earlier is None else {"big.bin": earlier})


def test_devices_are_written_in_place(tmp_path):
    assert veskar.write_output("/dev/null", [DATA, DATA]) == 2 * len(DATA)
    assert veskar.write_output(os.devnull, DATA, compress=True) == len(DATA)
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


def test_a_named_pipe_is_written_in_place_while_this_process_reads_it(tmp_path):
    """The reader is a thread of the writing process: opening the pipe (which waits for the
    reader) and writing it (megabytes through the pipe's small buffer) must let it run. In a
    child, so that a writer that kept the lock fails the test instead of hanging it."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    out = run_python(f"""
        import threading, time
        import veskar
        got = []
        def read():
            # Most likely the writer is opening the pipe by now: it must let this thread wake.
            time.sleep(0.2)
            with open({str(fifo)!r}, "rb") as f:
                got.append(f.read())
        t = threading.Thread(target=read)
        t.start()
        blocks = [bytes([k]) * 300000 for k in range(8)]
        n = veskar.write_output({str(fifo)!r}, iter(blocks))
        t.join()
        print(n, got[0] == b"".join(blocks))
    """, timeout=60)
    assert out.split() == [str(8 * 300000), "True"]
    assert stat.S_ISFIFO(os.stat(fifo).st_mode) and os.listdir(tmp_path) == ["pipe"]
