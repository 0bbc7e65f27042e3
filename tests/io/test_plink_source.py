"""PLINK file sets: decoding against an independent tool, text and .bed format rules, errors."""
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import veskar
from helpers.chunks import read_all as read_chunks
from helpers.plink import plink_a1_counts, write_plink

PLINK = shutil.which("plink1.9")


def read_all(prefix, **kw):
    return read_chunks(veskar.BedChunkReader(prefix, **kw), 7)[:2]


@pytest.mark.skipif(PLINK is None, reason="plink1.9 is not installed")
@pytest.mark.parametrize("n_samples", [23, 24])
def test_plink_dummy_set_decodes_to_additive_dosages(tmp_path, n_samples):
    prefix = str(tmp_path / "d")
    subprocess.run([PLINK, "--dummy", str(n_samples), "60", "0.1", "--seed", "5", "--make-bed", "--out", prefix],
                   check=True, capture_output=True, cwd=tmp_path)
    # --recode A counts the allele of .bim column 5; the readers count column 6 (or the swapped pair).
    _, a1_count = plink_a1_counts(prefix, prefix)
    col6 = np.where(np.isnan(a1_count), -9.0, 2.0 - a1_count)
    bim = [line.split() for line in Path(prefix + ".bim").read_text().splitlines()]

    for window in (None, 1):
        geno, sites = read_all(prefix, fill_missing=False, mmap_window_mb=window)
        assert geno.shape == (60, n_samples) and geno.dtype == np.float32
        for i, (row, site) in enumerate(zip(geno, sites)):
            assert (site.chrom, site.pos) == (bim[i][0], int(bim[i][3]))
            called = col6[i] >= 0
            np.testing.assert_array_equal(row[~called], -9.0)
            p = col6[i][called].mean() / 2
            if p > 0.5:  # turned to the minor allele: values count column 5
                assert (site.ref_allele, site.alt_allele) == (bim[i][5], bim[i][4])
                np.testing.assert_array_equal(row[called], 2 - col6[i][called])
            else:
                assert (site.ref_allele, site.alt_allele) == (bim[i][4], bim[i][5])
                np.testing.assert_array_equal(row[called], col6[i][called])
    assert veskar.BedChunkReader(prefix).sample_ids == [f"per{j}" for j in range(n_samples)]


def test_row_padding_bits_are_ignored(tmp_path):
    # Five samples: the second byte carries sample 4 in bits 0-1; bits 2-7 are garbage.
    prefix = str(tmp_path / "p")
    write_plink(prefix, np.zeros((2, 5), np.int8))
    with open(prefix + ".bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01, 0b11100100, 0b11111110, 0b00011011, 0b10101000]))
    geno, _ = read_all(prefix, fill_missing=False)
    np.testing.assert_array_equal(geno, [[0, -9, 1, 2, 1], [2, 1, -9, 0, 0]])
    packed, miss, maf, std, n = veskar.load_bed_2bit_packed(prefix)
    np.testing.assert_array_equal(packed, [[0b11100100, 0b11111110], [0b00011011, 0b10101000]])
    np.testing.assert_array_equal(miss, [np.float32(1) - np.float32(4) / np.float32(5)] * 2)


def test_bim_fields_and_positions(tmp_path):
    prefix = str(tmp_path / "b")
    write_plink(prefix, np.zeros((6, 2), np.int8))
    Path(prefix + ".bim").write_text(
        "1\tr0\t0\t+42\tA\tG\n"
        "chrX  r1 0.5 12  AC  T  extra fields\r\n"
        "2 r2 0 2147483647 A G\n"
        "2 r3 0 -7 A G\n"
        "\u00e9\u00a0r4\u00a00\u00a099\u00a0C\u00a0T\n"
        "2 r5 0 0 A G")
    _, sites = read_all(prefix)
    assert [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in sites] == [
        ("1", 42, "A", "G"), ("chrX", 12, "AC", "T"), ("2", 2147483647, "A", "G"), ("2", -7, "A", "G"),
        ("\u00e9", 99, "C", "T"), ("2", 0, "A", "G")]


@pytest.mark.parametrize("pos", ["12a", "1e3", "2147483648", "1.5", "-", "rs7"])
def test_bim_position_that_is_not_an_integer_is_refused_with_file_and_line(tmp_path, pos):
    # Once read as position 0; a shifted column or a float is refused where it stands.
    prefix = str(tmp_path / "b")
    write_plink(prefix, np.zeros((3, 2), np.int8))
    Path(prefix + ".bim").write_text(f"1 r0 0 10 A G\n1 r1 0 {pos} A G\n1 r2 0 30 A G\n")
    for read in (lambda: veskar.BedChunkReader(prefix), lambda: veskar.load_bed_u8_matrix(prefix)):
        with pytest.raises(RuntimeError) as info:
            read()
        text = str(info.value)
        assert f"b.bim:2: position '{pos}' is not an integer" in text, text


def test_fam_crlf_and_duplicate_ids(tmp_path):
    prefix = str(tmp_path / "f")
    write_plink(prefix, np.zeros((1, 3), np.int8), fam_lines=["F1 a 0 0 1 -9\r", "F2\tb", "  F3   a  "])
    assert veskar.BedChunkReader(prefix).sample_ids == ["a", "b", "a"]


def test_empty_fam(tmp_path):
    prefix = str(tmp_path / "e")
    write_plink(prefix, np.zeros((2, 0), np.int8), fam_lines=[])
    r = veskar.BedChunkReader(prefix)
    assert (r.n_samples, r.n_snps, r.sample_ids) == (0, 2, [])
    assert r.next_chunk(5) is None
    for load in (veskar.load_bed_u8_matrix, veskar.load_bed_2bit_packed):
        with pytest.raises(RuntimeError, match="^no samples found in PLINK input$"):
            load(prefix)
    # A window is sized by the bytes of a marker: without samples it is refused, not divided by zero.
    with pytest.raises(RuntimeError, match="^no samples found in PLINK input$"):
        veskar.BedChunkReader(prefix, mmap_window_mb=1)


def _set(tmp_path, m=3, n=5):
    prefix = str(tmp_path / "s")
    write_plink(prefix, np.ones((m, n), np.int8))
    return prefix


def _edit(path, data):
    Path(path).write_bytes(data) if isinstance(data, bytes) else Path(path).write_text(data)


@pytest.mark.parametrize(
    "case, window, message",
    [
        ("no_fam", None, "{p}.fam: No such file or directory (os error 2)"),
        ("no_bim", None, "{p}.bim: No such file or directory (os error 2)"),
        ("no_bed", 1, "{p}.bed: No such file or directory (os error 2)"),
        ("fam_one_field", None, "Malformed FAM line: lonely"),
        ("fam_blank_line", None, "Malformed FAM line: "),
        ("bim_five_fields", None, "Malformed BIM line at {p}.bim:3: 1 r2 0 30 A"),
        ("bim_bad_utf8", None, "{p}.bim:2: stream did not contain valid UTF-8"),
        ("fam_bad_utf8", None, "{p}.fam:4: stream did not contain valid UTF-8"),
        ("bed_empty", None, "BED too small"),
        ("bed_two_bytes", None, "BED too small"),
        ("bed_two_bytes", 1, "failed to fill whole buffer"),
        ("bed_magic", None, "Only SNP-major BED supported"),
        ("bed_magic", 1, "Only SNP-major BED supported"),
        ("bed_short", None, "BED size mismatch: expected 9 bytes (3 + 3 SNPs x 2 bytes for 5 samples), found 8 bytes"),
        ("bed_short", 1, "BED size mismatch: expected 9 bytes (3 + 3 SNPs x 2 bytes for 5 samples), found 8 bytes"),
        ("bed_long", None, "BED size mismatch: expected 9 bytes (3 + 3 SNPs x 2 bytes for 5 samples), found 10 bytes"),
        ("bed_header_only", None,
         "BED size mismatch: expected 9 bytes (3 + 3 SNPs x 2 bytes for 5 samples), found 3 bytes"),
        ("fam_extra_sample", None,
         "BED size mismatch: expected 12 bytes (3 + 3 SNPs x 3 bytes for 9 samples), found 9 bytes"),
    ],
)
def test_file_set_errors(tmp_path, case, window, message):
    p = _set(tmp_path)
    bed = Path(p + ".bed").read_bytes()
    edits = {
        "no_fam": lambda: os.remove(p + ".fam"),
        "no_bim": lambda: os.remove(p + ".bim"),
        "no_bed": lambda: os.remove(p + ".bed"),
        "fam_one_field": lambda: _edit(p + ".fam", "f a\nlonely\n"),
        "fam_blank_line": lambda: _edit(p + ".fam", "f a\n\nf b\n"),
        "bim_five_fields": lambda: _edit(p + ".bim", "1 r0 0 10 A G\n1 r1 0 20 A G\n1 r2 0 30 A\n"),
        "bim_bad_utf8": lambda: _edit(p + ".bim", b"1 r0 0 10 A G\n1 r1 0 20 A \xffG\n1 r2 0 30 A G\n"),
        "fam_bad_utf8": lambda: _edit(p + ".fam", b"f a\nf b\nf c\nf \xc3(\nf e\n"),
        "bed_empty": lambda: _edit(p + ".bed", b""),
        "bed_two_bytes": lambda: _edit(p + ".bed", bed[:2]),
        "bed_magic": lambda: _edit(p + ".bed", bed[:2] + b"\x00" + bed[3:]),
        "bed_short": lambda: _edit(p + ".bed", bed[:-1]),
        "bed_long": lambda: _edit(p + ".bed", bed + b"\x00"),
        "bed_header_only": lambda: _edit(p + ".bed", bed[:3]),
        "fam_extra_sample": lambda: _edit(p + ".fam", "".join(f"f s{j}\n" for j in range(9))),
    }
    edits[case]()
    with pytest.raises(RuntimeError) as info:
        veskar.BedChunkReader(p, mmap_window_mb=window)
    assert str(info.value) == message.format(p=p)
    if case.startswith("no_"):
        assert isinstance(info.value, FileNotFoundError) and info.value.filename == p + "." + case[3:]
    if window is None and case.startswith(("bed_", "fam_extra")):
        # The uint8 loader opens the set the same way: it refuses instead of dropping markers.
        with pytest.raises(RuntimeError) as info:
            veskar.load_bed_u8_matrix(p)
        assert str(info.value) == message.format(p=p)
