"""Stream writers as context managers: a block that ends normally leaves the complete file, one
that raises leaves nothing of the writer's (no file at its name, no temporary) and lets the
exception through, whatever writer and output."""
import gc
import gzip

import numpy as np
import pytest

import veskar
from helpers.chunks import read_all
from helpers.qc import qc_reference

S = veskar.SiteInfo
N_SAMPLES, N_MARKERS = 9, 45

# Every writer and output form: (writer, file name, files the writer makes).
OUTPUTS = [
    ("vcf", "c.vcf", ["c.vcf"]),
    ("vcf", "c.vcf.gz", ["c.vcf.gz"]),
    ("hmp", "c.hmp", ["c.hmp"]),
    ("hmp", "c.hmp.gz", ["c.hmp.gz"]),
    ("plink", "c", ["c.bed", "c.bim", "c.fam"]),
]
WRITERS = {
    "vcf": veskar.VcfStreamWriter,
    "hmp": veskar.HmpStreamWriter,
    "plink": lambda path, ids: veskar.PlinkStreamWriter(path, ids, None),
}
READERS = {"vcf": veskar.VcfChunkReader, "hmp": veskar.HmpChunkReader, "plink": veskar.BedChunkReader}
IDS = [f"s{j}" for j in range(N_SAMPLES)]


class Boom(Exception):
    pass


def cohort(seed=4):
    rng = np.random.default_rng(seed)
    g = rng.integers(0, 3, size=(N_MARKERS, N_SAMPLES)).astype(np.int8)
    g[rng.random(g.shape) < 0.1] = -9
    return g, [S("1", 100 + i, "A", "G") for i in range(N_MARKERS)]


def files(directory):
    return {p.name: p.read_bytes() for p in directory.iterdir()}


@pytest.mark.parametrize("kind, name, outputs", OUTPUTS)
def test_block_that_ends_normally_leaves_the_complete_file(tmp_path, kind, name, outputs):
    g, sites = cohort()
    path = str(tmp_path / name)
    writer = WRITERS[kind](path, IDS)
    with writer as w:
        assert w is writer
        for start in range(0, N_MARKERS, 20):
            w.write_chunk(g[start:start + 20], sites[start:start + 20])
    assert sorted(files(tmp_path)) == sorted(outputs)  # under their names, no temporary beside them
    geno, back, _ = read_all(READERS[kind](path, fill_missing=False), 16)
    kept, want, _ = qc_reference(g, fill=False)
    np.testing.assert_array_equal(geno, want)
    assert [s.pos for s in back] == [100 + i for i in kept]
    if name.endswith(".gz"):  # the stream is ended: its trailer is there (gzip checks CRC and length)
        assert gzip.decompress((tmp_path / name).read_bytes()).count(b"\n") == N_MARKERS + (3 if kind == "vcf" else 1)
    # The block's end closed the writer as close() does: text writers refuse more rows.
    if kind != "plink":
        with pytest.raises(RuntimeError, match="^writer is closed$"):
            writer.write_chunk(g[:1], sites[:1])


def raise_own(w, g, sites):
    raise Boom("stop")


def flush_then_raise(w, g, sites):
    w.flush()
    raise Boom("stop")


def bad_chunk(w, g, sites):
    w.write_chunk(g[:3], sites[:2])  # ValueError: sites length mismatch


# How the block fails, and the exception that must come out of it.
FAILURES = {"raise": (raise_own, Boom), "flush, raise": (flush_then_raise, Boom), "bad chunk": (bad_chunk, ValueError)}


@pytest.mark.parametrize("kind, name, outputs", OUTPUTS)
@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("earlier", [False, True], ids=["no earlier file", "earlier file"])
def test_exception_in_the_block_leaves_nothing_of_the_writer(tmp_path, kind, name, outputs, failure, earlier):
    g, sites = cohort()
    old = {o: f"earlier {o}\n".encode() for o in outputs} if earlier else {}
    for o, content in old.items():
        (tmp_path / o).write_bytes(content)
    fail, kind_of_error = FAILURES[failure]
    writer = WRITERS[kind](str(tmp_path / name), IDS)
    with pytest.raises(kind_of_error) as info:
        with writer as w:
            w.write_chunk(g[:20], sites[:20])
            fail(w, g, sites)
    if kind_of_error is Boom:
        assert str(info.value) == "stop"  # the block's own exception, untouched
    # An earlier file stays as it was, unless a flush in the block had already replaced it.
    assert files(tmp_path) == ({} if failure == "flush, raise" else old)
    # The writer is closed; dropping it writes nothing more.
    with pytest.raises(RuntimeError, match="^writer is closed$"):
        writer.write_chunk(g[:1], sites[:1])
    with pytest.raises(RuntimeError, match="^writer is closed$"):
        writer.flush()
    assert writer.close() is None
    del writer, w
    gc.collect()
    assert files(tmp_path) == ({} if failure == "flush, raise" else old)


@pytest.mark.parametrize("kind", WRITERS)
def test_exit_returns_false_and_leaves_exceptions_alone(tmp_path, kind):
    w = WRITERS[kind](str(tmp_path / "e"), IDS)
    assert w.__enter__() is w
    assert w.__exit__(Boom, Boom("x"), None) is False
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(TypeError):
        w.__exit__(None, None)  # all three arguments are required
