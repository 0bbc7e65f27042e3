"""Chunk readers as iterators: `for geno, sites in reader` gives the chunks of the next_chunk loop
with the reader's chunk_size (1000 unless set), for every reader."""
import numpy as np
import pytest

import veskar
from helpers.chunks import site_tuples
from helpers.matrix_files import write_ids, write_text_matrix
from helpers.qc import reader_qc_reference

N_SAMPLES, N_MARKERS = 5, 2300  # 2300 = 2 x 1000 + 300 = 328 x 7 + 4
S = veskar.SiteInfo

READERS = {
    "bed": lambda d, **kw: veskar.BedChunkReader(str(d / "c"), **kw),
    "vcf": lambda d, **kw: veskar.VcfChunkReader(str(d / "c.vcf.gz"), **kw),
    "hmp": lambda d, **kw: veskar.HmpChunkReader(str(d / "c.hmp"), **kw),
    "txt": lambda d, **kw: veskar.TxtChunkReader(str(d / "c.txt"), **kw),
}


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    """The same markers in every reader's format, and the rows every reader must give."""
    d = tmp_path_factory.mktemp("iteration")
    rng = np.random.default_rng(8)
    g = rng.integers(0, 3, size=(N_MARKERS, N_SAMPLES)).astype(np.int8)
    g[rng.random(g.shape) < 0.05] = -9
    ids = [f"s{j}" for j in range(N_SAMPLES)]
    sites = [S(str(1 + i // 1000), 10 + i, "A", "G") for i in range(N_MARKERS)]
    for w in (veskar.PlinkStreamWriter(str(d / "c"), ids, None), veskar.VcfStreamWriter(str(d / "c.vcf.gz"), ids),
              veskar.HmpStreamWriter(str(d / "c.hmp"), ids)):
        w.write_chunk(g, sites)
        w.close()
    write_text_matrix(d / "c.txt", [[str(v) for v in row] for row in g])
    write_ids(d / "c.id", ids)
    kept, qc_rows, _ = reader_qc_reference(g, {})
    assert kept == list(range(N_MARKERS))
    return d, qc_rows, g.astype(np.float32)


def next_chunk_loop(reader, size):
    chunks = []
    while (c := reader.next_chunk(size)) is not None:
        chunks.append(c)
    return chunks


def assert_same_chunks(got, want):
    assert len(got) == len(want)
    for (g_geno, g_sites), (w_geno, w_sites) in zip(got, want):
        assert g_geno.dtype == np.float32 and g_geno.flags.c_contiguous
        np.testing.assert_array_equal(g_geno, w_geno)
        assert site_tuples(g_sites) == site_tuples(w_sites)


@pytest.mark.parametrize("kind", READERS)
@pytest.mark.parametrize("size, sizes", [(None, [1000, 1000, 300]), (7, [7] * 328 + [4])], ids=["default", "7"])
def test_iteration_equals_the_next_chunk_loop(cohort, kind, size, sizes):
    d, qc_rows, raw = cohort
    reader = READERS[kind](d)
    assert reader.chunk_size == 1000
    if size is not None:
        reader.chunk_size = size
    assert iter(reader) is reader
    got = list(reader)
    assert [geno.shape[0] for geno, _ in got] == sizes
    assert_same_chunks(got, next_chunk_loop(READERS[kind](d), size or 1000))
    # Every marker once, in order: the rows the reader's checks leave (a numeric matrix as stored).
    np.testing.assert_array_equal(np.concatenate([geno for geno, _ in got]), raw if kind == "txt" else qc_rows)
    for _ in range(2):  # ended for good
        with pytest.raises(StopIteration):
            next(reader)
    assert reader.next_chunk(5) is None


@pytest.mark.parametrize("kind", READERS)
def test_iteration_and_next_chunk_share_the_cursor(cohort, kind):
    d, _, _ = cohort
    reader = READERS[kind](d)
    first = reader.next_chunk(3)
    second = next(reader)  # 1000 rows from the fourth marker on
    reader.chunk_size = 600
    chunks = [first, second, reader.next_chunk(400)] + list(reader)
    assert [geno.shape[0] for geno, _ in chunks] == [3, 1000, 400, 600, 297]
    # Together, the whole file once, as one next_chunk call reads it.
    whole = (np.concatenate([geno for geno, _ in chunks]), [s for _, sites in chunks for s in sites])
    assert_same_chunks([whole], next_chunk_loop(READERS[kind](d), N_MARKERS))


@pytest.mark.parametrize("kind", READERS)
@pytest.mark.parametrize("value, error, message", [
    (0, ValueError, "^chunk_size must be > 0$"),
    (-1, OverflowError, "chunk_size"),
    (2**64, OverflowError, "chunk_size"),
    ("5", TypeError, "chunk_size"),
    (5.0, TypeError, "chunk_size"),
])
def test_chunk_size_refuses_what_next_chunk_refuses(cohort, kind, value, error, message):
    d, _, _ = cohort
    reader = READERS[kind](d)
    with pytest.raises(error, match=message):
        reader.chunk_size = value
    with pytest.raises(error, match=message):
        reader.next_chunk(value)
    assert reader.chunk_size == 1000  # unchanged
    with pytest.raises(TypeError):
        del reader.chunk_size
    reader.chunk_size = np.uint16(250)  # any integer, as next_chunk takes it
    assert reader.chunk_size == 250 and next(reader)[0].shape == (250, N_SAMPLES)


def test_iteration_raises_what_next_chunk_raises(cohort):
    """A reader that fails at reading fails the same way when iterated, every time."""
    d, _, _ = cohort
    reader = READERS["bed"](d, mmap_window_mb=1, snp_sites=[("1", 10), ("2", 1010)])
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^windowed mmap does not support random SNP access$"):
            next(reader)
        with pytest.raises(RuntimeError, match="^windowed mmap does not support random SNP access$"):
            reader.next_chunk(1000)


@pytest.mark.parametrize("kind", READERS)
def test_with_block_reads_as_the_loop_and_closes(cohort, kind):
    d, _, _ = cohort
    with READERS[kind](d) as reader:
        reader.chunk_size = 700
        got = [chunk for chunk in reader]
    assert_same_chunks(got, next_chunk_loop(READERS[kind](d), 700))
    for use in (lambda r: r.next_chunk(5), next, iter, lambda r: list(r), lambda r: r.sample_ids,
                lambda r: r.__enter__()):
        with pytest.raises(ValueError, match="^reader is closed$"):
            use(reader)
    reader.close()  # closing again does nothing
    assert reader.__exit__(None, None, None) is False


def open_in(folder):
    """Files under folder that this process holds open or mapped."""
    import os
    fds = [os.path.realpath(f"/proc/self/fd/{fd}") for fd in os.listdir("/proc/self/fd")]
    with open("/proc/self/maps") as maps:
        mapped = [line.split()[-1] for line in maps if len(line.split()) > 5]
    return [p for p in fds + mapped if p.startswith(str(os.path.realpath(folder)) + "/")]


@pytest.mark.parametrize("kind", READERS)
def test_close_mid_file_and_after_an_error_in_the_block(cohort, kind):
    d, _, _ = cohort
    reader = READERS[kind](d)
    assert reader.next_chunk(3)[0].shape == (3, N_SAMPLES)
    assert open_in(d)  # the reader holds its file open or mapped
    assert reader.close() is None
    assert not open_in(d)  # and lets it go at close, not at garbage collection
    with pytest.raises(ValueError, match="^reader is closed$"):
        reader.next_chunk(3)
    with pytest.raises(ValueError, match="^reader is closed$"):
        for _ in reader:
            pass
    reader.close()
    # A block that raises closes the reader and lets the exception go on.
    with pytest.raises(KeyError, match="stop"):
        with READERS[kind](d) as inner:
            next(inner)
            raise KeyError("stop")
    with pytest.raises(ValueError, match="^reader is closed$"):
        next(inner)
