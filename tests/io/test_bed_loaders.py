"""load_bed_2bit_packed and load_bed_u8_matrix against numpy on the decoded matrix."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import veskar
from helpers.plink import random_geno, write_plink
from helpers.processes import python_env
from helpers.qc import qc_reference


@pytest.mark.parametrize("m, n", [
    (50, 1), (50, 4), (50, 5), (50, 37), (50, 130),
    (50, 256), (50, 257), (50, 1023),  # rows of 64 and 65 bytes, and one past a vector with a partial byte
    (700, 4001),                       # several read pieces, with rows across their edges
])
def test_packed_payload_and_statistics(tmp_path, rng, m, n):
    g = random_geno(rng, m, n, missing=0.2)
    g[0] = -9
    g[1] = 2
    prefix = write_plink(tmp_path / "p", g)
    if n % 4:  # padding pairs of every row's last byte set: the file format leaves them open
        bed = bytearray(Path(prefix + ".bed").read_bytes())
        bpr = (n + 3) // 4
        for r in range(m):
            bed[3 + r * bpr + bpr - 1] |= (0xFF << (2 * (n % 4))) & 0xFF
        Path(prefix + ".bed").write_bytes(bytes(bed))
    packed, missing_rate, maf, std, n_samples = veskar.load_bed_2bit_packed(prefix)
    assert n_samples == n and type(n_samples) is int
    assert packed.dtype == np.uint8 and packed.shape == (m, (n + 3) // 4) and packed.flags.c_contiguous
    np.testing.assert_array_equal(packed, np.frombuffer(Path(prefix + ".bed").read_bytes()[3:], np.uint8)
                                  .reshape(m, -1))
    # Restated in single precision on the decoded matrix.
    f = np.float32
    called = (g >= 0).sum(axis=1).astype(f)
    copies = np.where(g >= 0, g, 0).sum(axis=1).astype(f)
    with np.errstate(divide="ignore", invalid="ignore"):
        p = copies / (called + called)
        want_maf = np.where(called > 0, np.minimum(p, f(1) - p), f(0))
        want_std = np.where(called > 0, np.sqrt((p + p) * (f(1) - p)), f(0))
    for arr in (missing_rate, maf, std):
        assert arr.dtype == np.float32 and arr.shape == (m,)
    np.testing.assert_array_equal(missing_rate, f(1) - called / f(n))
    np.testing.assert_array_equal(maf, want_maf)
    np.testing.assert_array_equal(std, want_std)
    assert (missing_rate[0], maf[0], std[0]) == (1, 0, 0)
    assert (maf[1], std[1]) == (0, 0)


def test_packed_worked_example(tmp_path):
    # Five samples with calls 11, 10, 00, 01, 11: L = 4, M = 5, p = 0.625.
    prefix = write_plink(tmp_path / "w", np.array([[2, 1, 0, -9, 2]], np.int8))
    _, missing_rate, maf, std, _ = veskar.load_bed_2bit_packed(prefix)
    f = np.float32
    assert missing_rate[0] == f(1) - f(4) / f(5)
    assert maf[0] == f(0.375) and std[0] == np.sqrt(f(1.25) * f(0.375))


def test_packed_payload_length_rules(tmp_path):
    prefix = write_plink(tmp_path / "s", np.ones((4, 6), np.int8))
    bed = Path(prefix + ".bed").read_bytes()
    Path(prefix + ".bed").write_bytes(bed[:-1])
    with pytest.raises(RuntimeError, match=r"^invalid BED payload length: data_len=7, bytes_per_snp=2$"):
        veskar.load_bed_2bit_packed(prefix)
    # The packed loader reads no .bim: a payload of whole rows stands on its own.
    Path(prefix + ".bed").write_bytes(bed[:3])
    packed, missing_rate, maf, std, n = veskar.load_bed_2bit_packed(prefix)
    assert packed.shape == (0, 2) and missing_rate.shape == maf.shape == std.shape == (0,) and n == 6
    Path(prefix + ".bed").write_bytes(bed + bed[3:5])
    assert veskar.load_bed_2bit_packed(prefix)[0].shape == (5, 2)


@pytest.mark.parametrize(
    "bed, message",
    [
        (None, "failed to open {p}.bed: No such file or directory (os error 2)"),
        (b"\x6c\x1b", "BED too small"),
        (b"", "BED too small"),
        (b"\x6c\x1b\x00", "Only SNP-major BED supported"),
    ],
)
def test_packed_errors(tmp_path, bed, message):
    prefix = write_plink(tmp_path / "e", np.ones((1, 3), np.int8))
    if bed is None:
        os.remove(prefix + ".bed")
    else:
        Path(prefix + ".bed").write_bytes(bed)
    with pytest.raises(RuntimeError) as info:
        veskar.load_bed_2bit_packed(prefix)
    assert str(info.value) == message.format(p=prefix)


@pytest.mark.parametrize("given", ["{p}.BED", "{p}.bim", "{p}.Fam", "{p}"])
def test_prefix_normalisation(tmp_path, given):
    prefix = write_plink(tmp_path / "x", np.array([[0, 1, 2, 1]], np.int8))
    assert veskar.load_bed_2bit_packed(given.format(p=prefix))[4] == 4
    assert veskar.load_bed_u8_matrix(given.format(p=prefix)).shape == (1, 4)


def test_prefix_with_other_extension_is_kept(tmp_path):
    prefix = write_plink(tmp_path / "x.bedx", np.array([[0, 1, 2, 1]], np.int8))
    assert prefix.endswith(".bedx")
    assert veskar.load_bed_2bit_packed(prefix)[4] == 4
    with pytest.raises(RuntimeError, match="No such file"):
        veskar.load_bed_2bit_packed(str(tmp_path / "x.bedx.bim")[:-4] + "x")


def u8_reference(g, maf=0.0, max_missing=1.0, fill=False):
    _, rows, _ = qc_reference(g, maf=maf, max_missing=max_missing, fill=fill)
    # Round halves away from zero (values are >= 0 here), clamp to 2; missing is 3.
    out = np.where(rows < 0, 3, np.minimum(np.floor(rows + np.float32(0.5)), 2))
    return out.astype(np.uint8)


def test_u8_worked_examples(tmp_path):
    g = np.array([[0, 1, -9, -9], [2, 2, 2, 1], [1, 1, 0, -9], [-9, -9, -9, -9]], np.int8)
    prefix = write_plink(tmp_path / "u", g)
    m = veskar.load_bed_u8_matrix(prefix, fill_missing=True)
    # mean 0.5 fills and rounds up to 1; 2,2,2,1 is turned; 1,1,0 has mean 2/3 -> 1; all missing -> 0
    np.testing.assert_array_equal(m, [[0, 1, 1, 1], [0, 0, 0, 1], [1, 1, 0, 1], [0, 0, 0, 0]])
    np.testing.assert_array_equal(veskar.load_bed_u8_matrix(prefix),
                                  [[0, 1, 3, 3], [0, 0, 0, 1], [1, 1, 0, 3], [3, 3, 3, 3]])
    assert m.dtype == np.uint8 and m.flags.c_contiguous


@pytest.mark.parametrize("kw", [dict(), dict(fill_missing=True), dict(maf_threshold=0.2, max_missing_rate=0.1),
                                dict(maf_threshold=0.3, fill_missing=True), dict(maf_threshold=0.9)])
def test_u8_matches_numpy(tmp_path, rng, kw):
    g = random_geno(rng, 300, 41, missing=0.1)
    prefix = write_plink(tmp_path / "m", g)
    want = u8_reference(g, maf=kw.get("maf_threshold", 0.0), max_missing=kw.get("max_missing_rate", 1.0),
                        fill=kw.get("fill_missing", False))
    got = veskar.load_bed_u8_matrix(prefix, **kw)
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)


def test_packed_loader_releases_the_interpreter_lock(tmp_path):
    # prefix.fam is a FIFO: the loader blocks opening it until this process writes it. If the
    # loader held the lock, the writing thread could never run and the child would hang.
    prefix = write_plink(tmp_path / "f", np.array([[0, 1, 2]], np.int8))
    os.remove(prefix + ".fam")
    os.mkfifo(prefix + ".fam")
    script = textwrap.dedent(f"""
        import threading, time, veskar
        out = {{}}
        t = threading.Thread(target=lambda: out.update(r=veskar.load_bed_2bit_packed({prefix!r})))
        t.start()
        time.sleep(0.2)
        with open({prefix!r} + ".fam", "w") as f:
            f.write("a a\\nb b\\nc c\\n")
        t.join()
        print(out["r"][4])
    """)
    res = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30, env=python_env())
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "3"
