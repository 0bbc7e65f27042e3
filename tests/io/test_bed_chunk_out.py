"""BedChunkReader.next_chunk(out=): the caller's buffer filled, a view returned, bad buffers refused."""
import numpy as np
import pytest

import veskar
from helpers.chunks import read_all, site_tuples
from helpers.plink import random_geno, write_plink


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    rng = np.random.default_rng(48)
    g = random_geno(rng, 300, 50, missing=0.1)
    g[[3, 40, 41, 200]] = 0  # monomorphic rows dropped by a MAF floor: chunks then end short
    return write_plink(tmp_path_factory.mktemp("out") / "b", g)


def read_into(reader, chunk_size, out):
    """Every chunk left, each read into the same `out`, copied out before the next read."""
    rows, sites = [], []
    while (c := reader.next_chunk(chunk_size, out=out)) is not None:
        geno, s = c
        assert np.shares_memory(geno, out) and geno.ctypes.data == out.ctypes.data
        assert geno.shape == (len(s), out.shape[1]) and 1 <= len(s) <= chunk_size
        assert geno.dtype == np.float32 and geno.flags.c_contiguous
        rows.append(geno.copy())
        sites += s
    return np.concatenate(rows), sites


@pytest.mark.parametrize("kw", [
    dict(),
    dict(maf_threshold=0.05, fill_missing=False),
    dict(mmap_window_mb=1, maf_threshold=0.05),
    dict(sample_indices=[49, 0, 7, 30], max_missing_rate=0.1),
])
@pytest.mark.parametrize("chunk_size, spare_rows", [(1, 0), (37, 0), (64, 5), (1000, 0)])
def test_out_gives_the_chunks_of_a_fresh_read(bed, kw, chunk_size, spare_rows):
    want, want_sites, _ = read_all(veskar.BedChunkReader(bed, **kw), chunk_size)
    n = want.shape[1]
    out = np.full((chunk_size + spare_rows, n), np.nan, np.float32)
    got, sites = read_into(veskar.BedChunkReader(bed, **kw), chunk_size, out)
    np.testing.assert_array_equal(got, want)
    assert site_tuples(sites) == site_tuples(want_sites)


def test_out_mixes_with_fresh_chunks_and_is_untouched_at_the_end(bed):
    want = read_all(veskar.BedChunkReader(bed), 100)[0]
    r = veskar.BedChunkReader(bed)
    out = np.zeros((100, 50), np.float32)
    first = r.next_chunk(100, out=out)[0]
    second = r.next_chunk(100, out=None)[0]
    assert not np.shares_memory(second, out)
    third = r.next_chunk(100, out)[0]
    np.testing.assert_array_equal(np.concatenate([want[:100], second, third]), want)
    assert np.shares_memory(first, third)  # one buffer: the first chunk was overwritten
    before = out.copy()
    assert r.next_chunk(100, out=out) is None
    np.testing.assert_array_equal(out, before)


def read_only():
    a = np.zeros((10, 50), np.float32)
    a.setflags(write=False)
    return a


def misaligned():
    raw = np.zeros(10 * 50 * 4 + 1, np.uint8)
    return raw[1:].view(np.float32).reshape(10, 50)


BAD_OUT = [
    (lambda: np.zeros((10, 50), np.float64), TypeError, "argument 'out': expected a numpy.ndarray of float32"),
    (lambda: np.zeros(500, np.float32), TypeError, "argument 'out': expected a numpy.ndarray of float32"),
    (lambda: np.zeros((10, 50, 1), np.float32), TypeError, "argument 'out'"),
    (lambda: [[0.0] * 50] * 10, TypeError, "argument 'out'"),
    (lambda: np.zeros((10, 50), np.float32).astype(">f4"), TypeError, "argument 'out'"),
    (lambda: np.zeros((9, 50), np.float32), ValueError, "out must have shape (>= 10, 50), got (9, 50)"),
    (lambda: np.zeros((10, 49), np.float32), ValueError, "out must have shape (>= 10, 50), got (10, 49)"),
    (lambda: np.zeros((10, 51), np.float32), ValueError, "out must have shape (>= 10, 50), got (10, 51)"),
    (lambda: np.zeros((50, 10), np.float32).T, ValueError, "out must be C-contiguous"),
    (lambda: np.zeros((20, 50), np.float32)[::2], ValueError, "out must be C-contiguous"),
    (lambda: np.zeros((10, 100), np.float32)[:, :50], ValueError, "out must be C-contiguous"),
    (read_only, TypeError, "argument 'out': array is read-only"),
    (misaligned, TypeError, "argument 'out': array is not aligned"),
]


@pytest.mark.parametrize("make, exc, message", BAD_OUT)
def test_bad_out_is_refused_before_reading(bed, make, exc, message):
    want = read_all(veskar.BedChunkReader(bed), 10)[0][:10]
    r = veskar.BedChunkReader(bed)
    with pytest.raises(exc) as e:
        r.next_chunk(10, out=make())
    assert message in str(e.value)
    np.testing.assert_array_equal(r.next_chunk(10)[0], want)  # nothing was read


@pytest.mark.parametrize("kw", [dict(), dict(maf_threshold=0.05, mmap_window_mb=1), dict(sample_ids=["s7", "s2"])])
@pytest.mark.parametrize("chunk_size", [1, 41, 300, 10**9])
def test_reused_iteration_equals_fresh_iteration(bed, kw, chunk_size):
    fresh = veskar.BedChunkReader(bed, **kw)
    fresh.chunk_size = chunk_size
    want = [(g, site_tuples(s)) for g, s in fresh]
    r = veskar.BedChunkReader(bed, **kw)
    r.chunk_size, r.reuse_chunks = chunk_size, True
    assert r.reuse_chunks is True and fresh.reuse_chunks is False
    got, first = [], None
    for g, s in r:
        first = g if first is None else first
        assert np.shares_memory(g, first) and g.ctypes.data == first.ctypes.data
        got.append((g.copy(), site_tuples(s)))
    assert len(got) == len(want)
    for (a, sa), (b, sb) in zip(got, want):
        np.testing.assert_array_equal(a, b)
        assert sa == sb


def test_reuse_follows_chunk_size_and_can_be_switched_off(bed):
    want = read_all(veskar.BedChunkReader(bed), 300)[0]
    r = veskar.BedChunkReader(bed)
    r.chunk_size, r.reuse_chunks = 10, True
    a = next(r)[0]
    b = next(r)[0]
    assert np.shares_memory(a, b)  # the second chunk overwrote the first
    np.testing.assert_array_equal(b, want[10:20])
    r.chunk_size = 20
    c = next(r)[0]
    assert not np.shares_memory(b, c) and c.shape == (20, 50)
    np.testing.assert_array_equal(b, want[10:20])  # the old buffer lives on with its views
    r.reuse_chunks = False
    d = next(r)[0]
    e = next(r)[0]
    assert not np.shares_memory(d, c) and not np.shares_memory(d, e)
    np.testing.assert_array_equal(np.concatenate([c, d, e]), want[20:80])
    with pytest.raises(TypeError):
        r.reuse_chunks = "yes"
    with pytest.raises(TypeError):
        del r.reuse_chunks
    assert r.reuse_chunks is False
