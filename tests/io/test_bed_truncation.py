"""A .bed that another program rewrites while a reader holds it (plink --make-bed --out p
truncates p.bed first): reading on must raise a RuntimeError naming the file, never kill the
interpreter with SIGBUS. Each case runs in a child interpreter, which must live on."""
import shutil

import numpy as np
import pytest

from helpers.plink import random_geno, write_plink
from helpers.processes import run_python

# Rows several times the readers' 1 MiB read-ahead, so that a third of the file ends well before
# the rows still to come, and more than one page.
N_SAMPLES, N_MARKERS = 2048, 8000


@pytest.fixture(scope="module")
def plink_set(tmp_path_factory):
    d = tmp_path_factory.mktemp("bed")
    rng = np.random.default_rng(3)
    geno = random_geno(rng, N_MARKERS, N_SAMPLES, missing=0.02)
    return write_plink(d / "p", geno, sites=[("1", 1000 + i, "A", "G") for i in range(N_MARKERS)])


@pytest.fixture
def prefix(plink_set, tmp_path):
    for ext in (".bed", ".bim", ".fam"):
        shutil.copy(plink_set + ext, tmp_path / ("p" + ext))
    return str(tmp_path / "p")


_READ_ON = """
    import os
    import veskar
    prefix = {prefix!r}
    reader = veskar.BedChunkReader(prefix, {options})
    first = reader.next_chunk(200)
    assert first is not None and first[0].shape == (200, {n})
    size = os.path.getsize(prefix + ".bed")
    os.truncate(prefix + ".bed", size // 3)
    try:
        while reader.next_chunk(200) is not None:
            pass
        print("no error")
    except RuntimeError as e:
        print("error:", e)
    print("alive")
"""


@pytest.mark.parametrize("options", ["", "mmap_window_mb=1", "snp_indices=list(range(8000))[::-1][:7900][::-1]",
                                     "sample_indices=[5, 0, 2047]"],
                         ids=["whole-map", "window", "marker-list", "sample-subset"])
def test_bed_chunk_reader_reading_on_after_truncation_raises(prefix, options):
    out = run_python(_READ_ON.format(prefix=prefix, options=options, n=3 if "sample" in options else N_SAMPLES))
    lines = out.splitlines()
    assert lines[-1] == "alive", out
    assert lines[0].startswith("error: BED data truncated: "), out
    assert prefix + ".bed" in lines[0] and "shrank while open" in lines[0], out


def test_truncation_message_names_the_first_missing_row(prefix):
    out = run_python(_READ_ON.format(prefix=prefix, options="", n=N_SAMPLES))
    bytes_per_row = (N_SAMPLES + 3) // 4
    kept = ((3 + N_MARKERS * bytes_per_row) // 3 - 3) // bytes_per_row
    assert f"no longer holds row {kept} " in out.splitlines()[0], out


def test_bed_chunk_reader_goes_on_where_it_failed_once_the_file_is_whole_again(prefix):
    # The failed call visits nothing: with the bytes written back, reading resumes at the chunk
    # that failed and yields exactly a fresh reader's chunks.
    out = run_python(f"""
        import os
        import numpy as np
        import veskar
        prefix = {prefix!r}
        bed = prefix + ".bed"
        data = open(bed, "rb").read()
        expected = []
        fresh = veskar.BedChunkReader(prefix)
        while (c := fresh.next_chunk(700)) is not None:
            expected.append(c[0])
        reader = veskar.BedChunkReader(prefix)
        got = [reader.next_chunk(700)[0]]
        os.truncate(bed, len(data) // 3)
        failures = 0
        while True:
            try:
                c = reader.next_chunk(700)
            except RuntimeError:
                failures += 1
                with open(bed, "r+b") as f:
                    f.seek(len(data) // 3)
                    f.write(data[len(data) // 3:])
                continue
            if c is None:
                break
            got.append(c[0])
        assert failures == 1, failures
        assert len(got) == len(expected) and all(np.array_equal(a, b) for a, b in zip(got, expected))
        print("alive")
    """)
    assert out.splitlines()[-1] == "alive", out


# Cuts the file at argv[2] bytes and writes its tail back, again and again for argv[3] seconds.
_CUTTER = """
import os, sys, time
bed, cut = sys.argv[1], int(sys.argv[2])
tail = open(bed, "rb").read()[cut:]
end = time.monotonic() + float(sys.argv[3])
while time.monotonic() < end:
    os.truncate(bed, cut)
    time.sleep(0.002)
    with open(bed, "r+b") as f:
        f.seek(cut)
        f.write(tail)
    time.sleep(0.002)
"""

# The truncation of another program lands at any moment of a call that holds the interpreter:
# another process cuts the file to a third and writes its tail back, over and over, while the
# child reads it whole again and again. Every call either returns the whole file's result or
# raises a RuntimeError; none may kill the child.
_CONCURRENT = """
    import os, subprocess, sys, time
    import numpy as np
    import veskar
    prefix = {prefix!r}
    bed = prefix + ".bed"
    def read_all(reader):
        chunks = []
        while (c := reader.next_chunk(500)) is not None:
            chunks.append(c[0])
        return chunks
    def call():
        return {call}
    expected = call()
    data = open(bed, "rb").read()
    cutter = subprocess.Popen([sys.executable, "-c", {cutter!r}, bed, str(len(data) // 3), "1.0"])
    errors = same = 0
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        try:
            got = call()
        except RuntimeError as e:
            msg = str(e)
            assert any(t in msg for t in ("shrank while open", "changed while open", "size mismatch")), msg
            errors += 1
            continue
        assert len(got) == len(expected), "a call returned other data"
        assert all(np.array_equal(a, b) for a, b in zip(got, expected)), "a call returned other data"
        same += 1
    cutter.wait()
    assert open(bed, "rb").read() == data
    print("calls", errors + same)
    print("alive")
"""


@pytest.mark.parametrize("call", [
    "(veskar.load_bed_u8_matrix(prefix),)",
    "read_all(veskar.BedChunkReader(prefix, fill_missing=False, mmap_window_mb=1))",
    "veskar.admx_rsvd_stream(prefix, 2, power=1, maf=0.0, missing_rate=1.0, mmap_window_mb=1)",
], ids=["load_bed_u8_matrix", "BedChunkReader-window", "admx_rsvd_stream-window"])
def test_whole_file_calls_survive_a_concurrent_truncation(prefix, call):
    out = run_python(_CONCURRENT.format(prefix=prefix, call=call, cutter=_CUTTER), timeout=120)
    assert out.splitlines()[-1] == "alive", out
