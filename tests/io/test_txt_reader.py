"""TxtChunkReader: delimited text matrices against numpy.loadtxt, NPY files against numpy.load,
chunking and the sample and marker selections, and the NPY header's refusals."""
import re

import numpy as np
import pytest

import veskar
from helpers.chunks import read_all, site_tuples
from helpers.matrix_files import npy_bytes, same_floats, write_ids, write_site_table, write_text_matrix
from helpers.plink import write_bim
from helpers.processes import run_python

FORMS = [
    lambda r: str(r.integers(0, 3)),                 # dosages
    lambda r: "-9",                                  # the missing code as a number
    lambda r: f"{r.random() * 2:.{r.integers(1, 9)}f}",
    lambda r: f"{r.normal() * 10.0 ** r.integers(-20, 20):.{r.integers(1, 12)}e}",
    lambda r: f"{r.normal() * 10.0 ** r.integers(-50, 50):.{r.integers(1, 12)}E}",  # beyond float32's range
    lambda r: r.choice(["+nan", "-nan", "inf", "-inf", "+Infinity", "-0", "+2", ".5", "5.", "+.25e1"]),
]


def random_tokens(rng, m, n):
    kinds = rng.choice(len(FORMS), size=(m, n), p=[0.5, 0.05, 0.2, 0.1, 0.1, 0.05])
    return [[FORMS[k](rng) for k in row] for row in kinds]


def loadtxt_reference(path, delimiter):
    return np.atleast_2d(np.loadtxt(path, dtype=np.float32, delimiter=delimiter))


SEPARATORS = [(" ", None, None), ("\t", "\\t", "\t"), ("\t", None, None), (",", ",", ","), (",", None, ","),
              ("  \t ", None, None)]


@pytest.mark.parametrize("sep, delimiter, np_delimiter", SEPARATORS)
@pytest.mark.parametrize("sites_from", ["none", "site", "bim"])
def test_text_matrix_reads_as_loadtxt(tmp_path, sep, delimiter, np_delimiter, sites_from):
    rng = np.random.default_rng(len(sep) * 7 + len(sites_from))
    m, n = 23, 9
    tokens = random_tokens(rng, m, n)
    write_text_matrix(tmp_path / "geno.txt", tokens, sep)
    ids = [f"id{j}" for j in range(n)]
    write_ids(tmp_path / "geno.id", ids)
    sites = [(str(1 + i // 10), 100 + 7 * i, "ACGT"[i % 4], "TGCA"[i % 4]) for i in range(m)]
    if sites_from == "site":
        write_site_table(tmp_path / "geno.site", sites)
    elif sites_from == "bim":
        write_bim(tmp_path / "geno", sites)
    else:
        sites = [("N", i + 1, "N", "N") for i in range(m)]
    expect = loadtxt_reference(tmp_path / "geno.txt", np_delimiter)
    r = veskar.TxtChunkReader(str(tmp_path / "geno.txt"), delimiter=delimiter)
    assert (r.n_samples, r.n_snps, r.sample_ids) == (n, m, ids)
    values, got_sites, sizes = read_all(r, 5)
    got_sites = site_tuples(got_sites)
    assert same_floats(values, expect)
    assert got_sites == sites
    assert sizes == [5, 5, 5, 5, 3]
    assert r.next_chunk(5) is None and r.next_chunk(1) is None


@pytest.mark.parametrize("chunk", [1, 2, 4, 10**9])
def test_chunks_take_every_row_once(tmp_path, chunk):
    write_text_matrix(tmp_path / "g.txt", [[str(i), str(-i), "nan"] for i in range(5)])
    write_ids(tmp_path / "g.id", ["a", "b", "c"])
    r = veskar.TxtChunkReader(str(tmp_path / "g.txt"))
    values, _, sizes = read_all(r, chunk)
    assert sizes == [min(chunk, 5 - k) for k in range(0, 5, chunk)]
    assert np.array_equal(values[:, :2], np.array([[i, -i] for i in range(5)], np.float32))
    assert np.all(values[:, 2] == -9)  # "nan" is a missing code
    assert r.next_chunk(3) is None


@pytest.fixture
def dataset(tmp_path):
    """A 6 x 4 text matrix with a .bim: two markers share 2:300."""
    m, n = 6, 4
    g = np.arange(m * n, dtype=np.float32).reshape(m, n) / 4 - 1
    write_text_matrix(tmp_path / "d.tsv", [[repr(float(v)) for v in row] for row in g], "\t")
    write_ids(tmp_path / "d.id", ["s0", "s1", "s2", "s3"])
    sites = [("1", 100, "A", "C"), ("1", 200, "A", "G"), ("2", 300, "C", "T"), ("2", 300, "C", "G"),
             ("2", 400, "G", "T"), ("3", 50, "T", "A")]
    write_bim(tmp_path / "d", sites)
    return str(tmp_path / "d.tsv"), g, sites


SELECTIONS = [
    (dict(), list(range(6)), [0, 1, 2, 3]),
    (dict(sample_indices=[2, 0]), list(range(6)), [2, 0]),
    (dict(sample_indices=[1]), list(range(6)), [1]),
    (dict(sample_ids=["s3", "s1", "s2", "s0"]), list(range(6)), [3, 1, 2, 0]),
    (dict(snp_indices=[4, 0]), [4, 0], [0, 1, 2, 3]),
    (dict(snp_indices=[1, 2, 3, 5, 0], sample_indices=[3, 2]), [1, 2, 3, 5, 0], [3, 2]),
    (dict(snp_range=(1, 5)), [1, 2, 3, 4], [0, 1, 2, 3]),
    (dict(bim_range=("2", 300, 400)), [2, 3, 4], [0, 1, 2, 3]),
    (dict(bim_range=("chr9", 0, 10)), [], [0, 1, 2, 3]),
    (dict(snp_sites=[("2", 300), ("1", 100), ("2", 300)]), [2, 3, 0, 2, 3], [0, 1, 2, 3]),
]


@pytest.mark.parametrize("kwargs, rows, cols", SELECTIONS)
@pytest.mark.parametrize("chunk", [1, 2, 100])
def test_selections(dataset, kwargs, rows, cols, chunk):
    path, g, sites = dataset
    r = veskar.TxtChunkReader(path, **kwargs)
    assert r.n_snps == len(rows) and r.n_samples == len(cols)
    assert r.sample_ids == [f"s{j}" for j in cols]
    values, got_sites, _ = read_all(r, chunk)
    got_sites = site_tuples(got_sites)
    assert np.array_equal(values, g[np.ix_(rows, cols)])
    assert got_sites == [sites[i] for i in rows]


@pytest.mark.parametrize("kwargs, kind, message", [
    (dict(sample_indices=[0, 0]), RuntimeError, "duplicate sample index: 0"),
    (dict(sample_ids=["x"]), RuntimeError, "sample id not found: x"),
    (dict(snp_range=(0, 7)), RuntimeError, r"invalid snp_range: \(0, 7\)"),
    (dict(snp_indices=[6]), RuntimeError, "snp index out of range: 6"),
    (dict(snp_range=(0, 2), snp_indices=[1]), RuntimeError, "Provide only one of snp_range"),
    (dict(maf_threshold=0.1), TypeError, "maf_threshold"),
    (dict(delimiter=7), TypeError, "delimiter"),
])
def test_argument_errors(dataset, kwargs, kind, message):
    with pytest.raises(kind, match=message):
        veskar.TxtChunkReader(dataset[0], **kwargs)


def test_chunk_size_zero_moves_nothing(dataset):
    r = veskar.TxtChunkReader(dataset[0])
    with pytest.raises(ValueError, match="^chunk_size must be > 0$"):
        r.next_chunk(0)
    with pytest.raises(OverflowError):
        r.next_chunk(-1)
    assert np.array_equal(r.next_chunk(2)[0], dataset[1][:2])


def npy_dataset(tmp_path, arr, ids=None, version=None, name="m.npy"):
    path = tmp_path / name
    if version is None:
        np.save(path, arr)
    else:
        with open(path, "wb") as f:
            np.lib.format.write_array(f, arr, version=version)
    n = 1 if arr.ndim == 1 else arr.shape[1]
    write_ids(path.with_suffix(".id"), ids or [f"s{j}" for j in range(n)])
    return str(path)


@pytest.mark.parametrize("version", [None, (1, 0), (2, 0), (3, 0)])
@pytest.mark.parametrize("shape", [(17, 5), (40,), (0, 3), (3, 1)])
def test_npy_reads_as_numpy_load(tmp_path, version, shape):
    """Every stored bit comes back: NaN payloads, -9, infinities, negative zero."""
    rng = np.random.default_rng(11)
    bits = rng.integers(0, 2**32, size=shape, dtype=np.uint64).astype(np.uint32)
    arr = bits.view(np.float32)
    if arr.size:
        arr.flat[0], arr.flat[-1] = -9.0, np.nan
    path = npy_dataset(tmp_path, arr, version=version)
    r = veskar.TxtChunkReader(path)
    values, sites, _ = read_all(r, 4)
    sites = site_tuples(sites)
    expect = np.load(path)
    expect = expect[:, None] if expect.ndim == 1 else expect
    assert np.array_equal(values.view(np.uint32), expect.view(np.uint32))
    assert sites == [("N", i + 1, "N", "N") for i in range(shape[0])]
    assert not (tmp_path / "~m.npy").exists()  # an NPY without text is read, never converted


def test_npy_shrinking_under_a_reader_raises(tmp_path):
    """A file cut short after opening gives an error, not a fatal signal."""
    arr = np.arange(4000 * 64, dtype=np.float32).reshape(4000, 64)
    path = npy_dataset(tmp_path, arr)
    out = run_python(f"""
        import os, veskar
        r = veskar.TxtChunkReader({path!r})
        assert r.next_chunk(10)[0][9, 0] == 9 * 64
        os.truncate({path!r}, 1000)
        try:
            r.next_chunk(100)
        except RuntimeError as e:
            print(e)
        else:
            raise SystemExit("no error")
    """)
    assert "NPY data truncated" in out and path in out


def header(descr="'<f4'", fortran="False", shape="(2, 2)"):
    return f"{{'descr': {descr}, 'fortran_order': {fortran}, 'shape': {shape}, }}".encode()


DATA_2x2 = np.arange(4, dtype="<f4").tobytes()
DAMAGED = [
    (b"\x93NUMPY\x01\x00\x00", "NPY file too small"),
    (b"\x93NUMPZ\x01\x00\x00\x00", "invalid NPY magic"),
    (b"\x93NUMPY\x02\x00\x00\x00\x00", "NPY file too small for v2/v3 header"),
    (npy_bytes(header(), (4, 1)), "unsupported NPY version: 4.1"),
    (npy_bytes(b"", (1, 0), header_len=1), "NPY header exceeds file size"),
    (npy_bytes(b"", (1, 0)), "NPY dtype is not float32"),
    (npy_bytes(header("'<f8'"), data=DATA_2x2 * 2), "NPY dtype is not float32"),
    (npy_bytes(header("'>f4'"), data=DATA_2x2), "NPY dtype is not float32"),
    (npy_bytes(header("'<i4'"), data=DATA_2x2), "NPY dtype is not float32"),
    (npy_bytes(header(fortran="True"), data=DATA_2x2), "fortran_order=True NPY is not supported"),
    (npy_bytes(b"{'descr': '<f4', 'fortran_order': False, }"), "NPY header missing shape field"),
    (npy_bytes(b"{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2, }"), "NPY header has malformed shape tuple"),
    (npy_bytes(header(shape="()")), r"unsupported NPY shape rank: \[\]"),
    (npy_bytes(header(shape="(2, 3, 4)")), r"unsupported NPY shape rank: \[2, 3, 4\]"),
    (npy_bytes(header(shape="(2, -3)")), "invalid NPY shape dimension: -3"),
    (npy_bytes(header(shape="(2, 18446744073709551616)")), "invalid NPY shape dimension: 18446744073709551616"),
    (npy_bytes(header(shape="(4294967296, 4294967296)")), "NPY data size overflow"),
    (npy_bytes(header(shape="(4611686018427387903, 1)")), "NPY file size overflow"),
    (npy_bytes(header(), data=DATA_2x2[:-1]), "NPY data truncated"),
    (npy_bytes(header()[:20] + b"\xff" + header()[21:], data=DATA_2x2),
     "invalid utf-8 sequence of 1 bytes from index 20"),
    (npy_bytes(header() + b"\xe2\x82", data=DATA_2x2), "incomplete utf-8 byte sequence from index 59"),
]


@pytest.mark.parametrize("content, message", DAMAGED)
def test_damaged_or_foreign_npy_is_refused(tmp_path, content, message):
    (tmp_path / "m.npy").write_bytes(content)
    write_ids(tmp_path / "m.id", ["a", "b"])
    with pytest.raises(RuntimeError, match=f"^{re.escape(str(tmp_path / 'm.npy'))}: {message}$"):
        veskar.TxtChunkReader(str(tmp_path / "m.npy"))


@pytest.mark.parametrize("make", [
    lambda: np.zeros((2, 2), ">f4"),
    lambda: np.asfortranarray(np.zeros((2, 3), "<f4")),
    lambda: np.zeros((2, 2), np.float64),
    lambda: np.zeros((2, 2, 2), np.float32),
], ids=["big-endian", "fortran", "float64", "3-d"])
def test_numpy_written_files_the_reader_cannot_map(tmp_path, make):
    arr = make()
    np.save(tmp_path / "m.npy", arr)
    write_ids(tmp_path / "m.id", [f"s{j}" for j in range(arr.shape[1])])
    with pytest.raises(RuntimeError, match="float32|fortran_order|rank"):
        veskar.TxtChunkReader(str(tmp_path / "m.npy"))


def test_npy_header_variants_that_are_accepted(tmp_path):
    """'|f4', double-quoted keys, a '+' in the shape and a one-value shape are all read."""
    cases = [
        (b"{'descr': '|f4', 'fortran_order': False, 'shape': (+2, 2), }", 2),
        (b'{"descr": "<f4", "fortran_order": false, "shape": (2, 2)}', 2),
        (b"{'descr': '<f4', 'shape': ( 4 , ), }", 1),
    ]
    for k, (text, n) in enumerate(cases):
        (tmp_path / f"v{k}.npy").write_bytes(npy_bytes(text, data=DATA_2x2))
        write_ids(tmp_path / f"v{k}.id", [f"s{j}" for j in range(n)])
        values, _, _ = read_all(veskar.TxtChunkReader(str(tmp_path / f"v{k}.npy")), 7)
        assert np.array_equal(values, np.arange(4, dtype=np.float32).reshape(-1, n))


def test_one_dimensional_npy_needs_one_sample(tmp_path):
    path = npy_dataset(tmp_path, np.arange(5, dtype=np.float32), ids=["a", "b"])
    with pytest.raises(RuntimeError, match=r"^sample ID count mismatch: ids=2, matrix columns=1$"):
        veskar.TxtChunkReader(path)
