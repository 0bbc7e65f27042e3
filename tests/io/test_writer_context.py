"""Stream writers as context managers: a block that ends normally leaves the complete file, one
that raises leaves nothing of the writer's (no file at its name, no temporary) and lets the
exception through, whatever writer and output."""
import gc
import gzip

import numpy as np
import pytest

import veskar
from helpers.chunks import read_all
from helpers.plink import read_bfile
from helpers.qc import qc_reference
from helpers.vcf import read_vcf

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


def read_back(kind, directory, name):
    """(positions, markers x samples dosages with -9 for missing) of a finished output, parsed in
    plain Python."""
    path = directory / name
    if kind == "plink":
        ids, records = read_bfile(path, N_SAMPLES)
        assert ids == IDS
        return [r[1] for r in records], np.array([r[4] for r in records]).reshape(-1, N_SAMPLES)
    if kind == "vcf":
        samples, records, _ = read_vcf(path)
        assert samples == IDS
        return [r[1] for r in records], np.array([r[4] for r in records]).reshape(-1, N_SAMPLES)
    text = gzip.decompress(path.read_bytes()).decode() if name.endswith(".gz") else path.read_text()
    rows = [line.split("\t") for line in text.splitlines()]
    assert rows[0][11:] == IDS
    dosage = {"AA": 0, "AG": 1, "GG": 2, "NN": -9}  # every site is A/G
    return [int(r[3]) for r in rows[1:]], np.array([[dosage[c] for c in r[11:]] for r in rows[1:]]).reshape(
        -1, N_SAMPLES)


def second_block(writer, g, sites):
    with writer as w:  # never entered: the writer is closed
        w.write_chunk(g[:1], sites[:1])


def close_then_raise(writer, g, sites):
    with writer as w:
        w.write_chunk(g[20:], sites[20:])
        w.close()
        raise Boom("stop")


# After close() the output is finished; what comes next must not remove it.
AFTER_CLOSE = {"second block": (second_block, RuntimeError), "close in the block, then raise": (close_then_raise, Boom)}


@pytest.mark.parametrize("kind, name, outputs", OUTPUTS)
@pytest.mark.parametrize("after", AFTER_CLOSE)
def test_a_closed_writer_keeps_its_finished_output(tmp_path, kind, name, outputs, after):
    g, sites = cohort()
    writer = WRITERS[kind](str(tmp_path / name), IDS)
    if after == "second block":
        with writer as w:
            w.write_chunk(g, sites)
    else:
        writer.write_chunk(g[:20], sites[:20])
    step, error = AFTER_CLOSE[after]
    with pytest.raises(error) as info:
        step(writer, g, sites)
    if error is RuntimeError:
        assert str(info.value) == "writer is closed"
    finished = files(tmp_path)
    assert sorted(finished) == sorted(outputs)
    pos, back = read_back(kind, tmp_path, name)
    assert pos == [s.pos for s in sites]
    np.testing.assert_array_equal(back, np.where(g < 0, -9, g))
    # A closed writer enters no block, and its output outlives it unchanged.
    with pytest.raises(RuntimeError, match="^writer is closed$"):
        writer.__enter__()
    assert writer.close() is None
    del writer
    gc.collect()
    assert files(tmp_path) == finished
