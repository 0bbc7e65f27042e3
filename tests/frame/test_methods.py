"""Methods of the classes: reached through the class with a foreign receiver they raise the
boundary's own TypeError; through an instance, or through the class with an instance, they
behave alike."""
import inspect

import numpy as np
import pytest

import veskar

READER = ["next_chunk", "__iter__", "__next__", "close", "__enter__", "__exit__"]
WRITER = ["write_chunk", "flush", "close", "__enter__", "__exit__"]
METHODS = [(c, m) for c, ms in [
    ("BedChunkReader", READER), ("VcfChunkReader", READER), ("HmpChunkReader", READER), ("TxtChunkReader", READER),
    ("VcfPackedReader", ["next_block", "close", "__enter__", "__exit__"]),
    ("PlinkStreamWriter", WRITER), ("VcfStreamWriter", WRITER), ("HmpStreamWriter", WRITER),
    ("PyMergeStats", ["as_dict"]), ("PyConvertStats", ["as_dict"]),
] for m in ms if hasattr(veskar, c)]


@pytest.mark.parametrize("cls, method", METHODS)
def test_foreign_receiver_cannot_be_cast(cls, method):
    site = veskar.SiteInfo("1", 5, "A", "C")
    args = {"next_chunk": (10,), "next_block": (10,), "write_chunk": (np.zeros((0, 2), dtype=np.int8), []),
            "__exit__": (None, None, None)}.get(method, ())
    with pytest.raises(TypeError, match=f"^'SiteInfo' object cannot be cast as '{cls}'$"):
        getattr(getattr(veskar, cls), method)(site, *args)


@pytest.mark.parametrize("cls, method", METHODS)
def test_method_attributes(cls, method):
    attr = getattr(getattr(veskar, cls), method)
    assert attr.__name__ == method and attr.__qualname__ == f"{cls}.{method}"
    assert attr.__text_signature__.startswith("($self")
    assert next(iter(inspect.signature(attr).parameters)) == "self"
    with pytest.raises(TypeError):
        attr()  # no receiver at all
    with pytest.raises(TypeError):
        setattr(getattr(veskar, cls), method, None)


def test_unbound_and_bound_calls_agree(tmp_path):
    path = tmp_path / "out.vcf"
    w = veskar.VcfStreamWriter(str(path), ["a", "b"])
    sites = [veskar.SiteInfo("1", 10, "A", "G")]
    veskar.VcfStreamWriter.write_chunk(w, np.array([[0, 2]], dtype=np.int8), sites=sites)
    w.write_chunk(np.array([[1, -9]], dtype=np.int8), sites)
    assert w.written_snps == 2
    flush = w.flush  # bound through the instance, called later
    assert flush.__self__ is w and str(inspect.signature(flush)) == "()"
    flush()
    veskar.VcfStreamWriter.close(w)
    body = [line for line in path.read_text().splitlines() if not line.startswith("#")]
    assert [line.split("\t")[-2:] for line in body] == [["0/0", "1/1"], ["0/1", "./."]]
