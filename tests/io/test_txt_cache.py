"""The text matrix's NPY cache: where the files of a dataset are found, the cache written once
and reused while fresh, stale caches replaced, and failures that leave earlier files whole."""
import os
import shutil
import stat
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest

import veskar
from helpers.chunks import read_all, site_tuples
from helpers.matrix_files import write_ids, write_site_table, write_text_matrix
from helpers.plink import write_bim
from helpers.processes import python_command, python_env, run_python

WARNING = "warning: detected stale TXT cache for {} (cache older than genotype files); removing and rebuilding.\n"


def make_text(d, name="geno", m=4, n=3, seed=0, ext="txt"):
    g = np.random.default_rng(seed).integers(0, 3, size=(m, n)).astype(np.float32)
    write_text_matrix(d / f"{name}.{ext}", [[str(int(v)) for v in row] for row in g])
    write_ids(d / f"{name}.id", [f"s{j}" for j in range(n)])
    return g


def files(d):
    return sorted(p.name for p in Path(d).iterdir())


def age(*paths, seconds=100):
    """Sets the modification time of each path this many seconds in the past."""
    for p in paths:
        t = os.stat(p).st_mtime - seconds
        os.utime(p, (t, t))


def read(path, **kw):
    values, sites, sizes = read_all(veskar.TxtChunkReader(str(path), **kw), 7)
    return values, site_tuples(sites), sizes


def test_first_open_writes_the_cache_and_second_reuses_it(tmp_path, capfd):
    g = make_text(tmp_path)
    values, sites, _ = read(tmp_path / "geno.txt")
    assert np.array_equal(values, g)
    assert files(tmp_path) == ["geno.id", "geno.txt", "~geno.bim", "~geno.npy"]
    assert np.array_equal(np.load(tmp_path / "~geno.npy"), g)
    assert (tmp_path / "~geno.bim").read_text() == "".join(f"N\tN_{i}\t0\t{i}\tN\tN\n" for i in range(1, 5))
    before = {n: os.stat(tmp_path / n) for n in ["~geno.npy", "~geno.bim"]}
    for name in ["geno.txt", "geno", "~geno.npy", "~geno"]:
        values, sites2, _ = read(tmp_path / name)
        assert np.array_equal(values, g) and sites2 == sites
    for n, st in before.items():  # nothing converted or rewritten
        now = os.stat(tmp_path / n)
        assert (now.st_ino, now.st_mtime_ns) == (st.st_ino, st.st_mtime_ns)
    assert capfd.readouterr().err == ""
    assert files(tmp_path) == ["geno.id", "geno.txt", "~geno.bim", "~geno.npy"]


@pytest.mark.parametrize("shape", [(3, 4), (1, 1), (12345, 7), (9, 123456)])
def test_cache_header_is_the_version_1_header(tmp_path, shape):
    m, n = shape
    write_text_matrix(tmp_path / "g.txt", [["1"] * n] * m)
    write_ids(tmp_path / "g.id", [f"s{j}" for j in range(n)])
    veskar.TxtChunkReader(str(tmp_path / "g.txt"))
    raw = (tmp_path / "~g.npy").read_bytes()
    text = f"{{'descr': '<f4', 'fortran_order': False, 'shape': ({m}, {n}), }}"
    hl = int.from_bytes(raw[8:10], "little")
    assert raw[:8] == b"\x93NUMPY\x01\x00" and (10 + hl) % 16 == 0
    assert raw[10:10 + hl] == (text + " " * ((5 - len(text)) % 16) + "\n").encode()
    assert len(raw) == 10 + hl + 4 * m * n
    if shape == (3, 4):
        assert (hl, 10 + hl) == (70, 80)


@pytest.mark.parametrize("touched", ["geno.txt", "geno.id", "geno.site", "geno.bim"])
def test_touched_input_makes_the_cache_stale(tmp_path, capfd, touched):
    make_text(tmp_path)
    sites = [("1", 10 * i, "A", "G") for i in range(4)]
    if touched == "geno.site":
        write_site_table(tmp_path / "geno.site", sites)
    if touched == "geno.bim":
        write_bim(tmp_path / "geno", sites)
    read(tmp_path / "geno.txt")
    # The text changes too, so a reused cache would show the old values.
    g2 = make_text(tmp_path, seed=1)
    inputs = [tmp_path / n for n in files(tmp_path) if not n.startswith("~")]
    age(*inputs, tmp_path / "~geno.npy", tmp_path / "~geno.bim", seconds=2000)
    age(tmp_path / touched, seconds=-1000)  # newer than the cache, still in the past
    values, _, _ = read(tmp_path / "geno.txt")
    assert capfd.readouterr().err == WARNING.format(tmp_path / "geno")
    assert np.array_equal(values, g2) and np.array_equal(np.load(tmp_path / "~geno.npy"), g2)
    assert os.stat(tmp_path / "~geno.npy").st_mtime >= os.stat(tmp_path / touched).st_mtime
    read(tmp_path / "geno.txt")
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("same_size", [False, True], ids=["other-size", "same-size"])
@pytest.mark.parametrize("cache_copied", [False, True], ids=["cache-as-written", "cache-copied-bare"])
def test_text_replaced_by_an_older_dated_copy_is_converted_again(tmp_path, capfd, same_size, cache_copied):
    """cp -p, rsync -a, tar x and restores give the new text an older date than the cache; its
    rows, not the old ones, must come back. A cache copied by a tool that keeps only the bytes
    and the date (no extended attributes) must not hide the replacement either."""
    now = time.time()
    text = tmp_path / "geno.txt"
    a = np.random.default_rng(0).integers(0, 3, size=(5, 3))
    write_text_matrix(text, [[str(v) for v in row] for row in a])
    write_ids(tmp_path / "geno.id", ["s0", "s1", "s2"])
    for p in (text, tmp_path / "geno.id"):
        os.utime(p, (now - 1000, now - 1000))
    assert np.array_equal(read(text)[0], np.loadtxt(text, ndmin=2))
    cache = tmp_path / "~geno.npy"
    if cache_copied:
        data = cache.read_bytes()
        cache.unlink()
        cache.write_bytes(data)
        os.utime(cache, (now - 500, now - 500))  # still newer than every input

    b = np.random.default_rng(1).integers(0, 3, size=(5 if same_size else 6, 3))
    copy = tmp_path / "restored.txt"
    write_text_matrix(copy, [[str(v) for v in row] for row in b])
    os.utime(copy, (now - 2000, now - 2000))
    assert (copy.stat().st_size == text.stat().st_size) == same_size
    os.replace(copy, text)
    capfd.readouterr()

    expect = np.loadtxt(text, ndmin=2)
    assert not np.array_equal(expect[:5], a)  # the old rows would show
    values, _, _ = read(text)
    assert np.array_equal(values, expect)
    assert capfd.readouterr().err == WARNING.format(tmp_path / "geno")
    assert np.array_equal(np.load(cache), expect)  # the rebuilt cache is a plain NPY file
    assert np.array_equal(read(text)[0], expect)
    assert capfd.readouterr().err == ""


def test_stale_cached_site_table_is_not_read(tmp_path, capfd):
    """With no site table or .bim left, a stale cached site table gives way to placeholders."""
    make_text(tmp_path)
    write_site_table(tmp_path / "geno.site", [("1", 10 * i, "A", "G") for i in range(4)])
    assert read(tmp_path / "geno.txt")[1][0] == ("1", 0, "A", "G")
    (tmp_path / "geno.site").unlink()
    assert read(tmp_path / "geno.txt")[1][0] == ("1", 0, "A", "G")  # from the cached site table
    age(tmp_path / "~geno.npy", tmp_path / "~geno.bim")
    assert read(tmp_path / "geno.txt")[1][0] == ("N", 1, "N", "N")
    assert "stale TXT cache" in capfd.readouterr().err


def test_callers_own_npy_beside_a_text_is_never_replaced(tmp_path, capfd):
    """geno.npy is read while it is as new as geno.txt and its side files; once older (or
    unreadable) the text is read through the module's own ~geno.npy, and geno.npy stays."""
    g = make_text(tmp_path)
    own = np.full((4, 3), 7, np.float32)
    np.save(tmp_path / "geno.npy", own)
    assert np.array_equal(read(tmp_path / "geno.npy")[0], own)
    assert not (tmp_path / "~geno.npy").exists()

    age(tmp_path / "geno.npy")
    saved = (tmp_path / "geno.npy").read_bytes()
    for _ in range(2):
        assert np.array_equal(read(tmp_path / "geno.npy")[0], g)
    assert (tmp_path / "geno.npy").read_bytes() == saved
    assert np.array_equal(np.load(tmp_path / "~geno.npy"), g)
    assert files(tmp_path) == ["geno.id", "geno.npy", "geno.txt", "~geno.bim", "~geno.npy"]
    assert capfd.readouterr().err == ""

    (tmp_path / "~geno.npy").unlink()
    (tmp_path / "geno.npy").write_bytes(b"\x93NUMPY damaged")  # newer than the text, unreadable
    assert np.array_equal(read(tmp_path / "geno.npy")[0], g)
    assert (tmp_path / "geno.npy").read_bytes() == b"\x93NUMPY damaged"


def test_cache_opened_directly_finds_the_side_files(tmp_path):
    g = make_text(tmp_path)
    sites = [("2", 5 + i, "C", "T") for i in range(4)]
    write_bim(tmp_path / "geno", sites)
    read(tmp_path / "geno.txt")
    ino = os.stat(tmp_path / "~geno.npy").st_ino
    values, got, _ = read(tmp_path / "~geno.npy")
    assert np.array_equal(values, g) and got == sites
    assert os.stat(tmp_path / "~geno.npy").st_ino == ino


def test_prefix_with_only_the_cache(tmp_path):
    d = tmp_path / "data"
    d.mkdir()
    g = make_text(d)
    read(d / "geno.txt")
    (d / "geno.txt").unlink()
    values, _, _ = read(d / "geno")
    assert np.array_equal(values, g)
    (d / "~geno.npy").unlink()
    with pytest.raises(RuntimeError, match=f"^text matrix not found: {d / 'geno'}$"):
        veskar.TxtChunkReader(str(d / "geno"))


@pytest.mark.parametrize("lines, delimiter, expect", [
    (["0 1 NA 2"], None, [0, 1, -9, 2]),
    (["0,1,.,2"], None, [0, 1, -9, 2]),
    (["0,1,.,2"], ",", [0, 1, -9, 2]),
    (["0;1;nan;2"], None, [0, 1, -9, 2]),
    (["-\tNULL\tnull\tNaN"], None, [-9, -9, -9, -9]),
    (["1.5\t2\t3\t4"], "\\t", [1.5, 2, 3, 4]),
    (["1|2| 3 |4"], "|", [1, 2, 3, 4]),
    (["1§2§3 4"], " § ", [1, 2, 3, 4]),
    (["1 2 3 4"], " ", [1, 2, 3, 4]),
    (["  ", "1 2 3 4", ",;,", "", "\u30001\u00a02 3\u20094"], None, [[1, 2, 3, 4], [1, 2, 3, 4]]),
])
def test_line_splitting(tmp_path, lines, delimiter, expect):
    (tmp_path / "g.txt").write_text("\r\n".join(lines) + "\r\n", encoding="utf-8")
    write_ids(tmp_path / "g.id", ["a", "b", "c", "d"])
    values, _, _ = read(tmp_path / "g.txt", delimiter=delimiter)
    assert np.array_equal(values, np.atleast_2d(np.array(expect, np.float32)))


@pytest.mark.parametrize("lines, delimiter, message", [
    (["0,,1", "1 2 3"], ",", r"column count mismatch at {}:2: expected 2, got 3"),
    (["1,5\t2"], "\\t", r"invalid float at {}:1 -> invalid float token: 1,5"),
    (["1 2", "3 x"], None, r"invalid float at {}:2 -> invalid float token: x"),
    (["", "  "], None, r"no numeric matrix rows found in {}"),
    (["1 2"], "ab", r'delimiter must be a single character or "\\\\t", got: ab'),
    (["1 2"], " \\t\\t ", r'delimiter must be a single character or "\\\\t", got: \\t\\t'),
])
def test_conversion_errors(tmp_path, lines, delimiter, message):
    path = tmp_path / "g.csv"
    write_text_matrix(path, [[ln] for ln in lines])
    write_ids(tmp_path / "g.id", ["a", "b"])
    with pytest.raises(RuntimeError, match="^" + message.format(path) + "$"):
        veskar.TxtChunkReader(str(path), delimiter=delimiter)
    assert files(tmp_path) == ["g.csv", "g.id"]


@pytest.mark.parametrize("content, message", [
    ("a b\nc\n", "{}:1: expected 1 sample ID per line"),
    ("a\n\nb,c\n", "{}:3: expected 1 sample ID per line"),
    ("a\nb\na\n", "duplicate sample ID in {}: a"),
    ("\n  \n", "no sample IDs found in {}"),
    (b"a\n\xff\n", "{}:2: stream did not contain valid UTF-8"),
])
def test_sample_id_file_errors(tmp_path, content, message):
    write_text_matrix(tmp_path / "g.txt", [["1", "2"]])
    p = tmp_path / "g.id"
    p.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(RuntimeError, match="^" + message.format(p) + "$"):
        veskar.TxtChunkReader(str(tmp_path / "g.txt"))


def test_sample_ids_with_separators_and_blank_lines(tmp_path):
    write_text_matrix(tmp_path / "g.txt", [["1", "2", "3"]])
    (tmp_path / "g.id").write_text("  x1 \n\n;y2;\n\t,z3\n")
    assert veskar.TxtChunkReader(str(tmp_path / "g.txt")).sample_ids == ["x1", "y2", "z3"]


def test_missing_side_files(tmp_path):
    write_text_matrix(tmp_path / "g.txt", [["1"]])
    with pytest.raises(RuntimeError, match=f"^{tmp_path / 'g.id'}: No such file or directory \\(os error 2\\)$"):
        veskar.TxtChunkReader(str(tmp_path / "g.txt"))
    with pytest.raises(RuntimeError, match=f"^text matrix file not found: {tmp_path / 'h.tsv'}$"):
        veskar.TxtChunkReader(str(tmp_path / "h.tsv"))
    with pytest.raises(RuntimeError, match=f"^NPY file not found: {tmp_path / 'h.npy'}$"):
        veskar.TxtChunkReader(str(tmp_path / "h.npy"))


def test_compressed_text_is_decompressed(tmp_path):
    import gzip
    (tmp_path / "g.txt.gz").write_bytes(gzip.compress(b"0 1\n2 0\n"))
    write_ids(tmp_path / "g.txt.gz.id", ["a", "b"])
    assert np.array_equal(read(tmp_path / "g.txt.gz")[0], [[0, 1], [2, 0]])


def test_extensions(tmp_path):
    """Extensions are compared in lower case; any other regular file is a text matrix."""
    (tmp_path / "g.dat").write_text("1 2\n3 4\n")
    write_ids(tmp_path / "g.dat.id", ["a", "b"])
    assert np.array_equal(read(tmp_path / "g.dat")[0], [[1, 2], [3, 4]])
    (tmp_path / "G.TSV").write_text("5\t6\n")
    write_ids(tmp_path / "G.id", ["a", "b"])
    assert np.array_equal(read(tmp_path / "G.TSV")[0], [[5, 6]])
    assert {"~g.dat.npy", "~G.npy"} <= set(files(tmp_path))


# Faults: what a failure, a read-only place or a second process must not do.

def test_failed_conversion_keeps_the_earlier_cache(tmp_path):
    make_text(tmp_path)
    read(tmp_path / "geno.txt")
    old = (tmp_path / "~geno.npy").read_bytes(), (tmp_path / "~geno.bim").read_bytes()
    write_text_matrix(tmp_path / "geno.txt", [["0", "1", "2"], ["1", "oops", "2"]])
    age(tmp_path / "~geno.npy", tmp_path / "~geno.bim")
    for _ in range(2):  # still stale: every open tries again and fails the same way
        message = f"^invalid float at {tmp_path / 'geno.txt'}:2 -> invalid float token: oops$"
        with pytest.raises(RuntimeError, match=message):
            veskar.TxtChunkReader(str(tmp_path / "geno.txt"))
    assert ((tmp_path / "~geno.npy").read_bytes(), (tmp_path / "~geno.bim").read_bytes()) == old
    assert files(tmp_path) == ["geno.id", "geno.txt", "~geno.bim", "~geno.npy"]


def test_disk_full_during_conversion_leaves_no_partial_cache(tmp_path):
    """A file-size limit stands in for a full disk: the write fails part way."""
    m, n = 2000, 500  # 4 MB of cache: beyond the write buffer, so rows are written as lines are read
    write_text_matrix(tmp_path / "g.txt", [["1"] * n] * m)
    write_ids(tmp_path / "g.id", [f"s{j}" for j in range(n)])
    out = run_python(f"""
        import resource, signal, veskar
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (150_000, 150_000))
        try:
            veskar.TxtChunkReader({str(tmp_path / "g.txt")!r})
        except RuntimeError as e:
            print(e)
        else:
            raise SystemExit("no error")
    """)
    assert out.startswith(f"{tmp_path / 'g.txt'}:")
    assert f"cannot write NPY cache {tmp_path / '~g.npy'}: File too large (os error 27)" in out
    assert files(tmp_path) == ["g.id", "g.txt"]


@pytest.fixture
def read_only_dir(tmp_path):
    """A directory nobody can create files in, root included (the immutable flag when chmod
    does not stop root)."""
    d = tmp_path / "ro"
    d.mkdir()
    g = make_text(d, m=50, n=6)
    write_bim(d / "geno", [("1", i, "A", "C") for i in range(50)])
    d.chmod(0o555)
    immutable = False
    if os.access(d, os.W_OK):
        chattr = shutil.which("chattr")
        if chattr is None or subprocess.run([chattr, "+i", str(d)], capture_output=True).returncode != 0:
            d.chmod(0o755)
            pytest.skip("cannot make a read-only directory here")
        immutable = True
    yield d, g
    if immutable:
        subprocess.run([shutil.which("chattr"), "-i", str(d)], check=True)
    d.chmod(0o755)


def test_read_only_directory_is_read_without_a_cache(read_only_dir, capfd):
    d, g = read_only_dir
    for _ in range(2):
        values, sites, _ = read(d / "geno.txt", sample_indices=[5, 0])
        assert np.array_equal(values, g[:, [5, 0]]) and sites[3] == ("1", 3, "A", "C")
    assert files(d) == ["geno.bim", "geno.id", "geno.txt"]
    assert capfd.readouterr().err == ""


def test_concurrent_opens_all_succeed(tmp_path):
    m, n = 3000, 40
    g = np.random.default_rng(3).integers(0, 3, size=(m, n)).astype(np.float32)
    write_text_matrix(tmp_path / "g.txt", [[str(int(v)) for v in row] for row in g])
    write_ids(tmp_path / "g.id", [f"s{j}" for j in range(n)])
    code = f"""
        import numpy as np, veskar
        r = veskar.TxtChunkReader({str(tmp_path / "g.txt")!r})
        print(float(r.next_chunk(10**6)[0].astype(np.float64).sum()))
    """
    procs = [subprocess.Popen(python_command(code), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=python_env())
             for _ in range(6)]
    outs = [p.communicate(timeout=120) for p in procs]
    assert all(p.returncode == 0 for p in procs), [o[1] for o in outs]
    assert {float(o[0]) for o in outs} == {float(g.sum(dtype=np.float64))}
    assert np.array_equal(np.load(tmp_path / "~g.npy"), g)
    assert files(tmp_path) == ["g.id", "g.txt", "~g.bim", "~g.npy"]


def test_cache_place_taken_by_a_link_or_a_pipe(tmp_path):
    """A symbolic link there is replaced, never written through; a pipe is left alone and
    the matrix converted privately (opening it would block)."""
    g = make_text(tmp_path)
    victim = tmp_path / "victim.npy"
    victim.write_bytes(b"precious")
    os.symlink(victim, tmp_path / "~geno.npy")
    age(tmp_path / "geno.txt", tmp_path / "geno.id")
    assert np.array_equal(read(tmp_path / "geno.txt")[0], g)
    assert victim.read_bytes() == b"precious"
    assert not (tmp_path / "~geno.npy").is_symlink()
    d = tmp_path / "fifo"
    d.mkdir()
    g = make_text(d)
    os.mkfifo(d / "~geno.npy")
    os.mkfifo(d / "~geno.bim")
    assert np.array_equal(read(d / "geno.txt")[0], g)
    assert stat.S_ISFIFO(os.stat(d / "~geno.npy").st_mode) and stat.S_ISFIFO(os.stat(d / "~geno.bim").st_mode)
