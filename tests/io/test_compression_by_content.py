"""Every text input is decoded as gzip when its bytes are gzip data, whatever its name: a gzip
file named ".vcf" and a plain file named ".vcf.gz" read as the same file correctly named. Each
case writes its text under a name with a chosen compression and returns what the entry read; the
three namings must give equal results."""
import gzip

import numpy as np
import pytest

import veskar
from helpers.chunks import read_all, site_tuples
from helpers.hapmap import hmp_calls, hmp_text
from helpers.matrix_files import write_ids, write_site_table
from helpers.vcf import dosage_calls, vcf_header, vcf_record

RNG = np.random.default_rng(7)
GENO = RNG.integers(0, 3, size=(12, 5))
SAMPLES = [f"s{j}" for j in range(GENO.shape[1])]
SITES = [("1", 100 + 10 * i, "A", "G") for i in range(GENO.shape[0])]


def put(path, text, gz):
    data = text.encode()
    path.write_bytes(gzip.compress(data) if gz else data)
    return str(path)


def vcf_text():
    calls = dosage_calls(GENO)
    return vcf_header(SAMPLES) + "".join(vcf_record(c, p, r, a, list(calls[i])) for i, (c, p, r, a) in enumerate(SITES))


def hmp_file_text():
    calls = hmp_calls(GENO, ["A"] * len(SITES), ["G"] * len(SITES))
    return hmp_text(SAMPLES, [(c, p, "A/G", list(calls[i])) for i, (c, p, _, _) in enumerate(SITES)])


def chunks(reader):
    geno, sites, _ = read_all(reader, 5)
    return geno.tolist(), site_tuples(sites), list(reader.sample_ids)


def vcf_reader(d, name, gz):
    return chunks(veskar.VcfChunkReader(put(d / name, vcf_text(), gz)))


def hmp_reader(d, name, gz):
    return chunks(veskar.HmpChunkReader(put(d / name, hmp_file_text(), gz)))


def vcf_count(d, name, gz):
    return veskar.count_vcf_snps(put(d / name, vcf_text(), gz))


def hmp_count(d, name, gz):
    return veskar.count_hmp_snps(put(d / name, hmp_file_text(), gz))


def txt_matrix(d, name, gz):
    text = "\n".join(" ".join(str(v) for v in row) for row in GENO) + "\n"
    path = put(d / name, text, gz)
    # A matrix with another extension than .txt takes its whole name as the prefix of its side files.
    for ids in ("g.id", name + ".id"):
        write_ids(d / ids, SAMPLES)
    return chunks(veskar.TxtChunkReader(path))


def txt_side_files(d, name, gz):
    # The matrix plain, its sample-ID file and site table under the name and compression given.
    np.savetxt(d / "g.txt", GENO, fmt="%d")
    stem = name.split(".")[0]
    if stem == "id":
        put(d / ("g" + name[2:]), "\n".join(SAMPLES) + "\n", gz)
        write_site_table(d / "g.site", SITES)
    else:
        write_ids(d / "g.id", SAMPLES)
        write_site_table(d / "plain.site", SITES)
        put(d / ("g" + name[4:]), (d / "plain.site").read_text(), gz)
    return chunks(veskar.TxtChunkReader(str(d / "g.txt")))


def gwas_table(d, name, gz):
    text = "chr\tpos\tp\n" + "".join(f"{c}\t{p}\t{0.5 / (i + 1)}\n" for i, (c, p, _, _) in enumerate(SITES))
    columns = veskar.load_gwas_triplet_fast(put(d / name, text, gz), ["chr"], ["pos"], ["p"])
    return [np.asarray(a).tolist() for a in columns]


def convert_input(d, name, gz):
    src = put(d / name, vcf_text(), gz)
    veskar.convert_genotypes(src, str(d / "out.vcf"))
    return (d / "out.vcf").read_text()


def merge_input(d, name, gz):
    src = put(d / name, vcf_text(), gz)
    other = put(d / "other.hmp", hmp_text(["t"], [(c, p, "A/G", ["AG"]) for c, p, _, _ in SITES]), False)
    veskar.merge_genotypes([src, other], str(d / "merged.vcf"))
    return (d / "merged.vcf").read_text()


def bsa_input(d, name, gz):
    header = ["CHROM", "POS", "REF", "ALT", "hi.DP", "hi.AD", "hi.GQ", "lo.DP", "lo.AD", "lo.GQ"]
    rows = [["chr1", 1000 * (i + 1), "A", "G", 30, f"{10 + i},{20 - i}", 60, 30, f"{20 - i},{10 + i}", 60]
            for i in range(10)]
    text = "\n".join(["\t".join(header)] + ["\t".join(map(str, r)) for r in rows]) + "\n"
    src = put(d / name, text, gz)
    prefix = str(d / "bsa")
    veskar.preprocess_bsa(src, "hi", "lo", prefix, 5, 10, 20, 400, 0.2, 100, 1.0, 0.25)
    return open(prefix + "_raw.tsv").read(), open(prefix + "_smooth.tsv").read()


def rsvd_vcf(d, name, gz):
    out = veskar.admx_rsvd_stream(put(d / name, vcf_text(), gz), 2, seed=3, maf=0.0, missing_rate=1.0)
    return [np.asarray(a).tolist() for a in out]


# (entry, the correct name of plain text, the correct name of gzip data)
CASES = [
    (vcf_reader, "c.vcf", "c.vcf.gz"),
    (hmp_reader, "c.hmp.txt", "c.hmp.txt.gz"),
    (vcf_count, "c.vcf", "c.vcf.gz"),
    (hmp_count, "c.hmp.txt", "c.hmp.txt.gz"),
    (txt_matrix, "g.txt", "g.txt.gz"),
    # Side files are found by their fixed names, which say nothing of compression.
    (txt_side_files, "id.id", "id.id"),
    (txt_side_files, "site.site", "site.site"),
    (gwas_table, "t.tsv", "t.tsv.gz"),
    (convert_input, "c.vcf", "c.vcf.gz"),
    (merge_input, "c.vcf", "c.vcf.gz"),
    (bsa_input, "t.tsv", "t.tsv.gz"),
    (rsvd_vcf, "c.vcf", "c.vcf.gz"),
]


@pytest.mark.parametrize("entry, plain_name, gz_name", CASES, ids=lambda v: getattr(v, "__name__", v))
def test_gzip_is_known_by_its_bytes(tmp_path, entry, plain_name, gz_name):
    results = {}
    for label, name, gz in [("plain", plain_name, False), ("gzip", gz_name, True),
                            ("gzip named plain", plain_name, True), ("plain named gzip", gz_name, False)]:
        d = tmp_path / label.replace(" ", "_")
        d.mkdir()
        results[label] = entry(d, name, gz)
    assert results["plain"] == results["gzip"]
    assert results["gzip named plain"] == results["plain"]
    assert results["plain named gzip"] == results["plain"]
