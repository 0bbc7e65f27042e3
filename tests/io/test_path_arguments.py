"""Every argument that names a file takes a pathlib.Path (any os.PathLike) as it takes a str,
with the same result; and the PLINK reader takes the set by any of its members' names, as the
loaders do."""
import os
import pathlib

import numpy as np
import pytest

import veskar
from helpers.chunks import read_all, site_tuples
from helpers.hapmap import hmp_calls, write_hmp
from helpers.matrix_files import write_ids
from helpers.plink import write_plink
from helpers.vcf import dosage_calls, write_vcf

GENO = np.array([[0, 1, 2, 1], [2, 2, 0, 1], [1, 0, 0, 2]])
SAMPLES = ["a", "b", "c", "d"]
SITES = [("1", 100, "A", "G"), ("1", 200, "C", "T"), ("2", 50, "A", "C")]


class FsPath(os.PathLike):
    """An os.PathLike that is no pathlib.Path, returning bytes."""

    def __init__(self, p):
        self.p = os.fsencode(p)

    def __fspath__(self):
        return self.p


def files(d):
    write_plink(str(d / "g"), GENO, sample_ids=SAMPLES)
    calls = dosage_calls(GENO)
    write_vcf(d / "g.vcf", SAMPLES, [(*s, list(calls[i])) for i, s in enumerate(SITES)])
    hmp = hmp_calls(GENO, [s[2] for s in SITES], [s[3] for s in SITES])
    write_hmp(d / "g.hmp", SAMPLES, [(c, p, f"{r}/{a}", list(hmp[i])) for i, (c, p, r, a) in enumerate(SITES)])
    np.savetxt(d / "m.txt", GENO, fmt="%d")
    write_ids(d / "m.id", SAMPLES)
    (d / "t.tsv").write_text("chr\tpos\tp\n1\t100\t0.5\n2\t50\t0.01\n")
    (d / "bsa.tsv").write_text("CHROM\tPOS\tREF\tALT\thi.DP\thi.AD\thi.GQ\tlo.DP\tlo.AD\tlo.GQ\n"
                               "chr1\t100\tA\tG\t30\t10,20\t60\t30\t20,10\t60\n")


def chunks(reader):
    geno, sites, _ = read_all(reader, 2)
    return geno.tolist(), site_tuples(sites)


def written(out):
    return {f.name: f.read_bytes() for f in sorted(pathlib.Path(out).parent.iterdir()) if f.name.startswith("out")}


def write_with(writer_cls, suffix):
    def call(d, P):
        out = d / ("out" + suffix)
        w = writer_cls(P(out), SAMPLES)
        w.write_chunk(GENO.astype(np.int8), [veskar.SiteInfo(*s) for s in SITES])
        w.close()
        return written(out)
    return call


def plink_writer(d, P):
    w = veskar.PlinkStreamWriter(P(d / "out"), SAMPLES, None)
    w.write_chunk(GENO.astype(np.int8), [veskar.SiteInfo(*s) for s in SITES])
    w.close()
    return written(d / "out")


ENTRIES = {
    "BedChunkReader": lambda d, P: chunks(veskar.BedChunkReader(P(d / "g"))),
    "VcfChunkReader": lambda d, P: chunks(veskar.VcfChunkReader(P(d / "g.vcf"))),
    "HmpChunkReader": lambda d, P: chunks(veskar.HmpChunkReader(P(d / "g.hmp"))),
    "TxtChunkReader": lambda d, P: chunks(veskar.TxtChunkReader(P(d / "m.txt"))),
    "load_bed_2bit_packed": lambda d, P: [np.asarray(a).tolist() for a in veskar.load_bed_2bit_packed(P(d / "g"))],
    "load_bed_u8_matrix": lambda d, P: [np.asarray(a).tolist() for a in veskar.load_bed_u8_matrix(P(d / "g"))],
    "count_vcf_snps": lambda d, P: veskar.count_vcf_snps(P(d / "g.vcf")),
    "read_fam": lambda d, P: veskar.read_fam(P(d / "g.fam")),
    "read_bim": lambda d, P: [np.asarray(a).tolist() for a in veskar.read_bim(P(d / "g.bim"))],
    "bed_read_rows": lambda d, P: veskar.bed_read_rows(P(d / "g.bed"), 4, 3, 0, 3).tolist(),
    "bed_take_rows": lambda d, P: veskar.bed_take_rows(P(d / "g.bed"), 4, 3, np.array([2, 0])).tolist(),
    "VcfPackedReader": lambda d, P: [
        np.asarray(a).tolist() for a in veskar.VcfPackedReader(P(d / "g.vcf")).next_block(9)],
    "count_hmp_snps": lambda d, P: veskar.count_hmp_snps(P(d / "g.hmp")),
    "load_gwas_triplet_fast": lambda d, P: [
        np.asarray(a).tolist() for a in veskar.load_gwas_triplet_fast(P(d / "t.tsv"), ["chr"], ["pos"], ["p"])],
    "convert_genotypes": lambda d, P: (veskar.convert_genotypes(P(d / "g.vcf"), P(d / "out.vcf")).n_sites_written,
                                       written(d / "out.vcf")),
    "merge_genotypes": lambda d, P: (veskar.merge_genotypes([P(d / "g.vcf"), P(d / "g.hmp")], P(d / "out.vcf"),
                                                            sample_prefix=True).n_sites_written,
                                     written(d / "out.vcf")),
    "preprocess_bsa": lambda d, P: (veskar.preprocess_bsa(P(d / "bsa.tsv"), "hi", "lo", P(d / "out"),
                                                          5, 10, 20, 400, 0.2, 100, 1.0, 0.25)[2],
                                    written(d / "out")),
    "admx_rsvd_stream": lambda d, P: [np.asarray(a).tolist()
                                      for a in veskar.admx_rsvd_stream(P(d / "g.vcf"), 2, maf=0.0, missing_rate=1.0)],
    "admx_rsvd_stream_sample": lambda d, P: [np.asarray(a).tolist() for a in veskar.admx_rsvd_stream_sample(
        P(d / "g"), 2, maf=0.0, missing_rate=1.0)],
    "PlinkStreamWriter": plink_writer,
    "VcfStreamWriter": write_with(veskar.VcfStreamWriter, ".vcf"),
    "HmpStreamWriter": write_with(veskar.HmpStreamWriter, ".hmp"),
    "write_output": lambda d, P: (veskar.write_output(P(d / "out.tsv.gz"), [b"a\t", b"1\n"]),
                                  written(d / "out.tsv.gz")),
}


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
def test_path_objects_read_as_strings(tmp_path, entry):
    results = []
    for kind, convert in [("str", str), ("pathlib", pathlib.Path), ("fspath", FsPath)]:
        d = tmp_path / kind
        d.mkdir()
        files(d)
        got = entry(d, convert)
        results.append(got)
    assert results[1] == results[0]
    assert results[2] == results[0]


@pytest.mark.parametrize("call", [
    lambda: veskar.count_vcf_snps(3),
    lambda: veskar.BedChunkReader(b"g"),
    lambda: veskar.merge_genotypes(["a.vcf", 5], "o.vcf"),
])
def test_other_objects_are_refused_naming_the_argument(call):
    with pytest.raises(TypeError, match=r"^argument '(path|prefix|inputs)': expected str or os\.PathLike, got "):
        call()


@pytest.mark.parametrize("member", [".bed", ".bim", ".fam", ".BED"])
@pytest.mark.parametrize("window", [None, 1])
def test_plink_reader_takes_a_member_name(tmp_path, member, window):
    files(tmp_path)
    prefix = str(tmp_path / "g")
    if member == ".BED":
        os.rename(prefix + ".bed", prefix + ".BED")  # the extension is matched in any case
        for m in (".bim", ".fam"):
            os.rename(prefix + m, prefix + m.upper())
        prefix = str(tmp_path / "g")
        for m in (".bed", ".bim", ".fam"):
            os.symlink(prefix + m.upper(), prefix + m)
    want = chunks(veskar.BedChunkReader(prefix, mmap_window_mb=window))
    assert len(want[0]) == len(SITES)
    assert chunks(veskar.BedChunkReader(prefix + member, mmap_window_mb=window)) == want
    assert chunks(veskar.BedChunkReader(pathlib.Path(prefix + member), mmap_window_mb=window)) == want
