"""The entries a genotype source of the package reads files through: the text fields of .fam and
.bim files, packed .bed rows by path, and VCF records as blocks of packed rows. Each is checked
against a reading of the same bytes in plain Python and numpy, and against the module's other
readers of the same files."""
import gzip
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import veskar
from helpers.plink import BED_MAGIC, pack_bed_rows, pack_codes, unpack_bed_rows, write_plink
from helpers.processes import python_env
from helpers.vcf import VCF_HEAD


def gzip_members(text, pieces=1):
    """text as gzip: one member, or `pieces` members cut at line ends (as bgzip writes them)."""
    lines = text.encode().splitlines(keepends=True)
    cuts = np.linspace(0, len(lines), pieces + 1).astype(int)
    return b"".join(gzip.compress(b"".join(lines[a:b])) for a, b in zip(cuts[:-1], cuts[1:]))


def write_text(path, text, form):
    """text at path as plain text, one gzip member or three."""
    if form == "plain":
        path.write_bytes(text.encode())
    else:
        path.write_bytes(gzip_members(text, 1 if form == "gzip" else 3))
    return str(path)


FORMS = ["plain", "gzip", "members"]


# ---- .fam and .bim ------------------------------------------------------------------------------

FAM_LINES = [
    "f1 a 0 0 1 -9",
    "f1\tb\ta\t0\t2\t1.5\textra\tfields",
    "   f2   c  0   0 0 NA   ",
    "f2\u00a0d\u00a00 0 1 2",  # no-break spaces separate fields too
    "f3 \u00e9t\u00e9 0 0 1 -9\r",  # a CRLF line and a name beyond ASCII
]


@pytest.mark.parametrize("form", FORMS)
def test_fam_fields_are_the_first_six_of_each_line(tmp_path, form):
    path = write_text(tmp_path / "s.fam", "\n".join(FAM_LINES) + "\n", form)
    want = [list(col) for col in zip(*(line.split()[:6] for line in FAM_LINES))]
    assert [list(col) for col in veskar.read_fam(path)] == want
    # The IIDs are those of the .fam reader every PLINK entry uses.
    assert veskar.read_fam(path)[1] == ["a", "b", "c", "d", "\u00e9t\u00e9"]


def test_empty_fam_gives_six_empty_columns(tmp_path):
    (tmp_path / "e.fam").write_text("")
    assert veskar.read_fam(str(tmp_path / "e.fam")) == ([], [], [], [], [], [])


BIM_LINES = [
    "1 rs1 0 100 A G",
    "1\trs2\t0.5\t-5\tAT\tA\textra",
    "X  snp.3  0  +2147483647  C  T",
    "chr\u00e910\t.\t0\t0\tN\t.\r",
]


@pytest.mark.parametrize("form", FORMS)
def test_bim_columns_are_fields_one_two_four_five_six(tmp_path, form):
    path = write_text(tmp_path / "s.bim", "\n".join(BIM_LINES) + "\n", form)
    chrom, ids, pos, a1, a2 = veskar.read_bim(path)
    fields = [line.split() for line in BIM_LINES]
    assert chrom == [f[0] for f in fields] and ids == [f[1] for f in fields]
    assert a1 == [f[4] for f in fields] and a2 == [f[5] for f in fields]
    assert pos.dtype == np.int64 and pos.tolist() == [int(f[3]) for f in fields]


def test_bim_columns_agree_with_the_chunk_readers_sites(tmp_path):
    rng = np.random.default_rng(3)
    sites = [(str(c), int(p), a, b) for c, p, (a, b) in
             zip(rng.integers(1, 4, 40), np.sort(rng.integers(1, 10**6, 40)), rng.choice(["AG", "CT", "GA"], 40))]
    prefix = write_plink(tmp_path / "s", rng.integers(0, 3, (40, 6)), sites=sites)
    chrom, ids, pos, a1, a2 = veskar.read_bim(prefix + ".bim")
    geno, got = veskar.BedChunkReader(prefix).next_chunk(1000)
    assert len(got) == 40 and ids == [f"rs{i}" for i in range(40)]
    # The reader turns a row to its minor allele; its sites then carry the alleles swapped.
    turned = [(s.chrom, s.pos, *sorted((s.ref_allele, s.alt_allele))) for s in got]
    assert turned == [(c, p, *sorted((x, y))) for c, p, x, y in zip(chrom, pos.tolist(), a1, a2)]


# ---- .bed rows by path ------------------------------------------------------------------------


def cohort(tmp_path, n, m=23, seed=0):
    rng = np.random.default_rng(seed + n)
    geno = rng.integers(0, 3, (m, n))
    geno[rng.random((m, n)) < 0.15] = -9
    return write_plink(tmp_path / f"c{n}", geno) + ".bed", geno


def stored_rows(path, n, m):
    data = open(path, "rb").read()
    return np.frombuffer(data[3:], np.uint8).reshape(m, (n + 3) // 4)


@pytest.mark.parametrize("n", [1, 3, 4, 5, 9, 17])
def test_row_ranges_are_the_stored_bytes(tmp_path, n):
    path, geno = cohort(tmp_path, n)
    m = geno.shape[0]
    rows = pack_bed_rows(geno)
    for start, stop in [(0, m), (0, 1), (5, 17), (m - 1, m), (7, 7), (m, m)]:
        got = veskar.bed_read_rows(path, n, m, start, stop)
        assert got.dtype == np.uint8 and got.shape == (stop - start, (n + 3) // 4)
        np.testing.assert_array_equal(got, rows[start:stop])
        np.testing.assert_array_equal(unpack_bed_rows(got, n), geno[start:stop])


@pytest.mark.parametrize("n", [1, 5, 8, 13])
def test_taken_rows_follow_the_indices(tmp_path, n):
    path, geno = cohort(tmp_path, n)
    m = geno.shape[0]
    rows = pack_bed_rows(geno)
    rng = np.random.default_rng(n)
    for indices in [rng.integers(0, m, 40), np.arange(m)[::-1], np.arange(3, 9), np.array([4, 4, 4]),
                    np.arange(m)[::3], np.array([], np.int64), np.array([m - 1, 0, 1, 2, 0])]:
        got = veskar.bed_take_rows(path, n, m, indices.astype(np.int64))
        assert got.shape == (len(indices), (n + 3) // 4)
        np.testing.assert_array_equal(got, rows[indices])
    # A strided view is read as its values.
    every_other = np.arange(2 * m, dtype=np.int64)[::4] // 2
    np.testing.assert_array_equal(veskar.bed_take_rows(path, n, m, every_other), rows[every_other])


def test_padding_bits_come_back_as_stored(tmp_path):
    # Five samples: the last byte of a row holds one call and six padding bits, set here.
    payload = np.array([[0b11100100, 0b11111110], [0b00011011, 0b10101001]], np.uint8)
    path = tmp_path / "p.bed"
    path.write_bytes(BED_MAGIC + payload.tobytes())
    np.testing.assert_array_equal(veskar.bed_read_rows(str(path), 5, 2, 0, 2), payload)
    np.testing.assert_array_equal(veskar.bed_take_rows(str(path), 5, 2, np.array([1, 0])), payload[[1, 0]])


def test_rows_written_by_the_plink_writer_and_the_packed_loader_agree(tmp_path):
    rng = np.random.default_rng(11)
    geno = rng.integers(-1, 3, (30, 7)).astype(np.int8)
    geno[geno < 0] = -9
    w = veskar.PlinkStreamWriter(str(tmp_path / "w"), [f"s{i}" for i in range(7)], None)
    w.write_chunk(geno, [veskar.SiteInfo("1", 10 * (i + 1), "A", "C") for i in range(30)])
    w.close()
    got = veskar.bed_read_rows(str(tmp_path / "w.bed"), 7, 30, 0, 30)
    np.testing.assert_array_equal(unpack_bed_rows(got, 7), geno)
    np.testing.assert_array_equal(got, veskar.load_bed_2bit_packed(str(tmp_path / "w"))[0])
    np.testing.assert_array_equal(got, stored_rows(tmp_path / "w.bed", 7, 30))


# ---- VCF records as packed rows -------------------------------------------------------------

# Calls as written and the copies of ALT the GT table gives them (None: missing).
CALLS = {"0/0": 0, "0|0": 0, "0/1": 1, "1/0": 1, "0|1": 1, "1|0": 1, "1/1": 2, "1|1": 2,
         "./.": None, ".|.": None, ".": None, "1": None, "0": None, "0/2": None, "2/1": None, "1/2": None,
         "0/": None, "0/1/1": None, "01/1": None}
CODE_OF_COPIES = {0: 0b00, 1: 0b10, 2: 0b11, None: 0b01}


def vcf_text(samples, records, extra_head=""):
    """records: (chrom, pos, id, ref, alt, format, [sample fields]) or a raw line."""
    head = "##fileformat=VCFv4.2\n" + extra_head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT"
    lines = [r if isinstance(r, str) else "\t".join([r[0], str(r[1]), r[2], r[3], r[4], ".", ".", ".", r[5], *r[6]])
             for r in records]
    return head + "".join("\t" + s for s in samples) + "\n" + "".join(line + "\n" for line in lines)


def reference_rows(records, n):
    """The .bed rows of the records kept (biallelic, GT in FORMAT), from each call's first subfield."""
    kept = [r for r in records if not isinstance(r, str) and "," not in r[4] and "GT" in r[5].split(":")]
    codes = np.array([[CODE_OF_COPIES[CALLS[f.split(":")[0]]] for f in r[6]] for r in kept], np.uint8)
    return pack_codes(codes.reshape(len(kept), n)), kept


def random_records(n, m, seed):
    rng = np.random.default_rng(seed)
    calls = list(CALLS)
    # Mostly bare calls, which the reader takes eight at a time, with the odd one among them.
    weights = np.array([8.0 if len(c) == 3 and c[0] in "01" and c[2] in "01" else 0.3 for c in calls])
    records = []
    for i in range(m):
        fmt = "GT:DP" if i % 5 == 2 else "GT"
        fields = list(rng.choice(calls, n, p=weights / weights.sum()))
        if fmt == "GT:DP":
            fields = [f + ":7" for f in fields]
        ref, alt = rng.choice(["A", "C", "G", "T"], 2, replace=False)
        records.append((["1", "2", "chrX"][i * 3 // m], 100 + 17 * i, f"rs{i}" if i % 4 else ".", ref, alt, fmt,
                        fields))
    return records


def read_blocks(reader, max_markers):
    blocks = []
    while (b := reader.next_block(max_markers)) is not None:
        assert 1 <= b[0].shape[0] <= max_markers
        blocks.append(b)
    assert reader.next_block(max_markers) is None  # and on every later call
    packed = np.concatenate([b[0] for b in blocks]) if blocks else None
    columns = [sum((b[k] for b in blocks), []) for k in (1, 3, 4, 5)]
    pos = np.concatenate([b[2] for b in blocks]).tolist() if blocks else []
    return packed, columns[0], pos, columns[1], columns[2], columns[3]


@pytest.mark.parametrize("n", [1, 4, 5, 9, 33])
@pytest.mark.parametrize("form", FORMS)
def test_blocks_are_the_records_as_bed_rows(tmp_path, n, form):
    records = random_records(n, 60, seed=n)
    # Records left out: multi-allelic (counted), too few fields or no GT key (skipped); comment
    # and blank lines between records are no records.
    samples = [f"sample {i}" for i in range(n)]
    lines = records[:10] + [
        ("1", 900, "m1", "C", "T,G", "GT", ["0/1"] * n),
        "1\t901\t.\tA\tG\t.\t.\t.\tGT",
        ("1", 902, ".", "A", "G", "DP", ["5"] * n),
        "# a comment",
        "",
    ] + records[10:] + [("2", 903, ".", "A", "C,<NON_REF>", "GT", ["0/0"] * n)]
    path = write_text(tmp_path / "v.vcf", vcf_text(samples, lines), form)
    want_rows, kept = reference_rows(lines, n)
    assert len(kept) == 60
    for max_markers in (1, 7, 1000):
        reader = veskar.VcfPackedReader(path)
        assert reader.sample_ids == samples
        packed, chrom, pos, ids, ref, alt = read_blocks(reader, max_markers)
        assert packed.dtype == np.uint8 and packed.shape == (60, (n + 3) // 4)
        np.testing.assert_array_equal(packed, want_rows)
        assert chrom == [r[0] for r in kept] and pos == [r[1] for r in kept] and ids == [r[2] for r in kept]
        assert ref == [r[3] for r in kept] and alt == [r[4] for r in kept]
        assert (reader.n_records, reader.n_multiallelic, reader.n_skipped) == (60, 2, 2)


def test_blocks_decode_to_copies_of_alt(tmp_path):
    n = 6
    records = random_records(n, 25, seed=5)
    path = write_text(tmp_path / "v.vcf", vcf_text([f"s{i}" for i in range(n)], records), "plain")
    packed = veskar.VcfPackedReader(path).next_block(100)[0]
    copies = np.array([[-9 if CALLS[f.split(":")[0]] is None else CALLS[f.split(":")[0]] for f in r[6]]
                       for r in records])
    np.testing.assert_array_equal(unpack_bed_rows(packed, n), copies)
    # The packed kernels read them so: no flip gives copies of ALT, a missing call the row's fill.
    maf = np.full(25, 0.25, np.float32)
    dosage = veskar.bed_packed_decode_rows_f32(packed, n, np.arange(25), np.zeros(25, bool), maf)
    np.testing.assert_array_equal(dosage, np.where(copies < 0, 0.5, copies).astype(np.float32))


def test_blocks_are_the_rows_a_conversion_to_plink_writes(tmp_path):
    n = 11
    records = random_records(n, 40, seed=9)
    lines = records[:20] + [("1", 5000, ".", "A", "G,T", "GT", ["0/1"] * n)] + records[20:] + [
        ("3", 7, "ins", "A", "AT", "GT", ["1/1"] * n), ("3", 8, ".", "A", ".", "GT", ["0/0"] * n)]
    path = write_text(tmp_path / "v.vcf", vcf_text([f"s{i}" for i in range(n)], lines), "plain")
    veskar.convert_genotypes(path, str(tmp_path / "conv"), out_fmt="plink", snps_only=True)
    bim = [line.split("\t") for line in (tmp_path / "conv.bim").read_text().splitlines()]
    converted = stored_rows(tmp_path / "conv.bed", n, len(bim))
    packed, chrom, pos, ids, ref, alt = read_blocks(veskar.VcfPackedReader(path), 1000)
    row_of = {(c, p): i for i, (c, p) in enumerate(zip(chrom, pos))}
    assert len(bim) == 40 and len(row_of) == len(chrom) == 42
    for k, b in enumerate(bim):
        i = row_of[(b[0], int(b[3]))]
        assert (b[4], b[5]) == (ref[i], alt[i])  # REF in column 5, ALT in column 6
        assert converted[k].tobytes() == packed[i].tobytes(), k


DAMAGE = [
    ("truncated", r"^{p}:\d+: unexpected end of gzip stream$"),
    ("crc", r"^{p}:\d+: gzip decompression failed: incorrect data check$"),
    ("utf8", r"^{p}:13: stream did not contain valid UTF-8$"),
    ("short record", r"^{p}:14: the record has 4 sample fields, the header names 5 samples$"),
    ("long record", r"^{p}:14: the record has 6 sample fields, the header names 5 samples$"),
]


def damaged(tmp_path, kind):
    records = [("1", i + 1, ".", "A", "G", "GT", ["0/1", "0/0", "1/1", "0/0", "0/1"]) for i in range(3000)]
    text = vcf_text(list("abcde"), records)
    if kind in ("truncated", "crc"):
        data = gzip.compress(text.encode())
        p = tmp_path / "d.vcf.gz"
        if kind == "truncated":
            p.write_bytes(data[: len(data) // 2])
        else:
            p.write_bytes(data[:-8] + bytes([data[-8] ^ 0xFF]) + data[-7:])
        return p
    lines = text.encode().split(b"\n")  # line 13 of the file is data line 11
    if kind == "utf8":
        lines[12] = lines[12].replace(b"\t.\t.\t.\t", b"\t.\t\xff\t.\t")
    else:
        lines[13] = lines[13].rsplit(b"\t", 1)[0] if kind == "short record" else lines[13] + b"\t0/0"
    p = tmp_path / "d.vcf"
    p.write_bytes(b"\n".join(lines))
    return p


@pytest.mark.parametrize("kind, message", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damage_is_raised_after_the_rows_before_it_and_on_every_later_call(tmp_path, kind, message):
    p = damaged(tmp_path, kind)
    reader = veskar.VcfPackedReader(str(p))
    positions = []
    with pytest.raises(RuntimeError, match=message.format(p=p)) as first:
        while (b := reader.next_block(4)) is not None:
            positions += b[2].tolist()
    # The records before the damage, each once and in order; never a silent end.
    assert positions == list(range(1, len(positions) + 1))
    if kind == "crc":
        assert len(positions) == 3000  # the check comes at the member's end
    elif kind != "truncated":
        assert len(positions) == 10 + (kind != "utf8")
    for _ in range(2):
        with pytest.raises(RuntimeError) as again:
            reader.next_block(4)
        assert str(again.value) == str(first.value)


# (what, call in tmp_path, exception, message: exact text, or a pattern when it starts with "^")
def refusals():
    def bed(tmp_path, n=5, m=3, body=None):
        path = tmp_path / "r.bed"
        path.write_bytes(BED_MAGIC + bytes(m * ((n + 3) // 4)) if body is None else body)
        return str(path)

    def vcf(tmp_path, text):
        (tmp_path / "r.vcf").write_text(text)
        return str(tmp_path / "r.vcf")

    def fam(tmp_path, text):
        (tmp_path / "r.fam").write_bytes(text)
        return str(tmp_path / "r.fam")

    def bim(tmp_path, text):
        (tmp_path / "r.bim").write_text(text)
        return str(tmp_path / "r.bim")

    good_vcf = vcf_text(["a", "b"], [("1", 5, ".", "A", "G", "GT", ["0/1", "1/1"])])
    size = "BED size mismatch: expected {} bytes (3 + {} SNPs x {} bytes for {} samples), found {} bytes"
    return [
        ("fam 5 fields", lambda d: veskar.read_fam(fam(d, b"a b c d e f\na b c d e\n")), ValueError,
         "{d}/r.fam:2: 5 fields, expected 6"),
        ("fam blank line", lambda d: veskar.read_fam(fam(d, b"a b c d e f\n\na b c d e f\n")), ValueError,
         "{d}/r.fam:2: 0 fields, expected 6"),
        ("fam invalid UTF-8", lambda d: veskar.read_fam(fam(d, b"a b c d e f\na \xff c d e f\n")), RuntimeError,
         "{d}/r.fam:2: stream did not contain valid UTF-8"),
        ("bim 5 fields", lambda d: veskar.read_bim(bim(d, "1 a 0 5 A G\n1 b 0 6 A\n")), RuntimeError,
         "Malformed BIM line at {d}/r.bim:2: 1 b 0 6 A"),
        ("bim position", lambda d: veskar.read_bim(bim(d, "1 a 0 1.5e6 A G\n")), RuntimeError,
         "Malformed BIM line at {d}/r.bim:1: position '1.5e6' is not an integer in [-2147483648, 2147483647]: "
         "1 a 0 1.5e6 A G"),
        ("rows n_samples 0", lambda d: veskar.bed_read_rows(bed(d), 0, 3, 0, 1), ValueError,
         "n_samples must be > 0"),
        ("rows start after stop", lambda d: veskar.bed_read_rows(bed(d), 5, 3, 2, 1), ValueError,
         "start and stop must satisfy 0 <= start <= stop <= n_markers, got start=2, stop=1, n_markers=3"),
        ("rows stop past the end", lambda d: veskar.bed_read_rows(bed(d), 5, 3, 0, 4), ValueError,
         "start and stop must satisfy 0 <= start <= stop <= n_markers, got start=0, stop=4, n_markers=3"),
        ("rows negative start", lambda d: veskar.bed_read_rows(bed(d), 5, 3, -1, 1), OverflowError,
         "argument 'start': can't convert negative int to unsigned"),
        ("rows n_markers too large", lambda d: veskar.bed_read_rows(bed(d), 5, 4, 0, 1), RuntimeError,
         "{d}/r.bed: " + size.format(11, 4, 2, 5, 9)),
        ("rows n_samples too large", lambda d: veskar.bed_read_rows(bed(d), 9, 3, 0, 1), RuntimeError,
         "{d}/r.bed: " + size.format(12, 3, 3, 9, 9)),
        ("rows absurd n_samples", lambda d: veskar.bed_read_rows(bed(d), 2**64 - 1, 1, 0, 1), RuntimeError,
         "{d}/r.bed: " + size.format(2**62 + 3, 1, 2**62, 2**64 - 1, 9)),
        ("rows magic", lambda d: veskar.bed_read_rows(bed(d, body=b"\x6c\x1b\x00" + bytes(6)), 5, 3, 0, 1),
         RuntimeError, "{d}/r.bed: Only SNP-major BED supported"),
        ("rows too small", lambda d: veskar.bed_read_rows(bed(d, body=b"\x6c\x1b"), 5, 0, 0, 0), RuntimeError,
         "{d}/r.bed: BED too small"),
        ("take n_samples 0", lambda d: veskar.bed_take_rows(bed(d), 0, 3, np.array([0])), ValueError,
         "n_samples must be > 0"),
        ("take out of range", lambda d: veskar.bed_take_rows(bed(d), 5, 3, np.array([0, 3])), ValueError,
         "indices[1] out of range: 3 >= 3"),
        ("take negative", lambda d: veskar.bed_take_rows(bed(d), 5, 3, np.array([-1])), ValueError,
         "indices[0] must be >= 0, got -1"),
        ("take int32", lambda d: veskar.bed_take_rows(bed(d), 5, 3, np.array([0], np.int32)), TypeError,
         "^argument 'indices': "),
        ("take size", lambda d: veskar.bed_take_rows(bed(d), 5, 2, np.array([0])), RuntimeError,
         "{d}/r.bed: " + size.format(7, 2, 2, 5, 9)),
        ("vcf max_markers 0", lambda d: veskar.VcfPackedReader(vcf(d, good_vcf)).next_block(0), ValueError,
         "max_markers must be >= 1"),
        ("vcf max_markers negative", lambda d: veskar.VcfPackedReader(vcf(d, good_vcf)).next_block(-1), OverflowError,
         "argument 'max_markers': can't convert negative int to unsigned"),
        ("vcf no header", lambda d: veskar.VcfPackedReader(vcf(d, "##x\n1\t5\n")), RuntimeError,
         "No #CHROM header found in VCF"),
        ("vcf no samples", lambda d: veskar.VcfPackedReader(vcf(d, VCF_HEAD + "\n")), RuntimeError,
         "#CHROM header too short"),
    ]


REFUSALS = refusals()


@pytest.mark.parametrize("what, call, kind, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(tmp_path, what, call, kind, message):
    with pytest.raises(kind) as e:
        call(tmp_path)
    text = message.format(d=tmp_path)
    if text.startswith("^"):
        assert str(e.value).startswith(text[1:])
    else:
        assert str(e.value) == text


def test_a_closed_reader_refuses_every_use(tmp_path):
    path = write_text(tmp_path / "c.vcf", vcf_text(["a"], [("1", 5, ".", "A", "G", "GT", ["0/1"])]), "plain")
    with veskar.VcfPackedReader(path) as reader:
        assert reader.n_records == 0
    reader.close()  # again: nothing
    for use in (lambda: reader.next_block(1), lambda: reader.sample_ids, lambda: reader.n_records,
                lambda: reader.__enter__()):
        with pytest.raises(ValueError, match="^reader is closed$"):
            use()


# Each call reads a FIFO that only this process writes, from its main thread, once the call has
# started on another thread: a call holding the interpreter lock would wait for it for ever.
LOCK_CHILD = """
import os, sys, threading
import numpy as np
import veskar

fifo = sys.argv[1]
os.mkfifo(fifo)
out = {{}}
{setup}
t = threading.Thread(target=lambda: out.update(r=call()), daemon=True)
t.start()
{feed}
t.join(20)
print("hung" if t.is_alive() else repr(out.get("r")))
"""

LOCK_CASES = {
    "read_fam": ("call = lambda: veskar.read_fam(fifo)", "open(fifo, 'w').write('f a 0 0 1 -9\\n')",
                 "(['f'], ['a'], ['0'], ['0'], ['1'], ['-9'])"),
    "read_bim": ("call = lambda: veskar.read_bim(fifo)[:2]", "open(fifo, 'w').write('1 rs1 0 5 A G\\n')",
                 "(['1'], ['rs1'])"),
    "bed_read_rows": (
        "def call():\n    try:\n        veskar.bed_read_rows(fifo, 4, 1, 0, 1)\n    except RuntimeError as e:\n"
        "        return str(e).split(': ')[-1]",
        "open(fifo, 'wb').write(bytes([0x6C, 0x1B, 0x01, 7]))", "'BED too small'"),
    # The header is in the pipe before the reader opens it; the records come once next_block waits.
    "VcfPackedReader.next_block": (
        "w = os.open(fifo, os.O_RDWR)\n"
        "os.write(w, b'#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\tFORMAT\\ta\\n')\n"
        "reader = veskar.VcfPackedReader(fifo)\n"
        "call = lambda: reader.next_block(5)[0].tolist()",
        "os.write(w, b'1\\t5\\t.\\tA\\tG\\t.\\t.\\t.\\tGT\\t1/1\\n')\nos.close(w)", "[[3]]"),
}


@pytest.mark.parametrize("name", LOCK_CASES)
def test_files_are_read_without_the_interpreter_lock(tmp_path, name):
    setup, feed, want = LOCK_CASES[name]
    code = textwrap.dedent(LOCK_CHILD).format(setup=setup, feed=feed)
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path / "fifo")], capture_output=True, text=True,
                       timeout=60, env=python_env())
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == want
