"""A file that does not exist is FileNotFoundError naming it (in the message and in .filename),
still an instance of the exception type the entry raised before (RuntimeError for the readers,
OSError for the writers), with the earlier text kept after the path. For a PLINK set the member
that is missing is named."""
import errno
import os

import numpy as np
import pytest

import veskar
from helpers.matrix_files import write_ids
from helpers.plink import write_plink
from helpers.vcf import write_vcf

ENOENT = f"{os.strerror(errno.ENOENT)} (os error {errno.ENOENT})"


def plink_set(d, drop):
    write_plink(str(d / "cohort"), np.array([[0, 1, 2], [2, 1, 0]]))
    if drop:
        os.remove(d / f"cohort{drop}")
    return str(d / "cohort")


def plink_case(call, drop, old=None):
    def case(d):
        prefix = plink_set(d, drop)
        missing = prefix + drop
        return lambda: call(prefix), missing, (old or "{enoent}").format(enoent=ENOENT, prefix=prefix)
    return case


def missing_input(call, name, old="{enoent}"):
    def case(d):
        path = str(d / name)
        return lambda: call(path), path, old.format(enoent=ENOENT, path=path)
    return case


def txt_without_ids(d):
    np.savetxt(d / "g.txt", np.zeros((2, 3)), fmt="%d")
    return lambda: veskar.TxtChunkReader(str(d / "g.txt")), str(d / "g.id"), f"{d / 'g.id'}: {ENOENT}"


def merge_second_missing(d):
    a = write_vcf(d / "a.vcf", ["x"], [("1", 5, "A", "G", ["0/1"])])
    b = str(d / "b.vcf")
    return lambda: veskar.merge_genotypes([a, b], str(d / "o.vcf")), b, ENOENT


BSA_ARGS = ("hi", "lo", 5, 10, 20, 400, 0.2, 100, 1.0, 0.25)


def bsa(path, out="out"):
    return veskar.preprocess_bsa(path, BSA_ARGS[0], BSA_ARGS[1], str(os.path.join(os.path.dirname(path), out)),
                                 *BSA_ARGS[2:])


READERS = {
    "BedChunkReader no fam": plink_case(veskar.BedChunkReader, ".fam"),
    "BedChunkReader no bim": plink_case(veskar.BedChunkReader, ".bim"),
    "BedChunkReader no bed": plink_case(veskar.BedChunkReader, ".bed"),
    "BedChunkReader windowed no bed": plink_case(lambda p: veskar.BedChunkReader(p, mmap_window_mb=1), ".bed"),
    "load_bed_2bit_packed no fam": plink_case(veskar.load_bed_2bit_packed, ".fam"),
    "load_bed_2bit_packed no bed": plink_case(veskar.load_bed_2bit_packed, ".bed",
                                              "failed to open {prefix}.bed: {enoent}"),
    "load_bed_u8_matrix no bim": plink_case(veskar.load_bed_u8_matrix, ".bim"),
    "load_bed_u8_matrix no bed": plink_case(veskar.load_bed_u8_matrix, ".bed"),
    "convert_genotypes PLINK no fam": plink_case(
        lambda p: veskar.convert_genotypes(p, p + "_out.vcf"), ".fam",
        "PLINK prefix not found or missing .bed/.bim/.fam: {prefix}"),
    "convert_genotypes PLINK no bed": plink_case(
        lambda p: veskar.convert_genotypes(p, p + "_out.vcf"), ".bed",
        "PLINK prefix not found or missing .bed/.bim/.fam: {prefix}"),
    "admx_rsvd_stream PLINK no fam": plink_case(lambda p: veskar.admx_rsvd_stream(p, 2), ".fam",
                                                "text matrix not found: {prefix}"),
    "admx_rsvd_stream_sample PLINK no bed": plink_case(lambda p: veskar.admx_rsvd_stream_sample(p, 2), ".bed",
                                                       "text matrix not found: {prefix}"),
    "VcfChunkReader": missing_input(veskar.VcfChunkReader, "x.vcf"),
    "HmpChunkReader": missing_input(veskar.HmpChunkReader, "x.hmp.txt"),
    "TxtChunkReader": missing_input(veskar.TxtChunkReader, "x.txt", "text matrix file not found: {path}"),
    "TxtChunkReader npy": missing_input(veskar.TxtChunkReader, "x.npy", "NPY file not found: {path}"),
    "TxtChunkReader ids": txt_without_ids,
    "count_vcf_snps": missing_input(veskar.count_vcf_snps, "x.vcf.gz"),
    "read_fam": missing_input(veskar.read_fam, "x.fam"),
    "read_bim": missing_input(veskar.read_bim, "x.bim"),
    "bed_read_rows": missing_input(lambda p: veskar.bed_read_rows(p, 3, 2, 0, 1), "x.bed"),
    "bed_take_rows": missing_input(lambda p: veskar.bed_take_rows(p, 3, 2, np.array([1])), "x.bed"),
    "VcfPackedReader": missing_input(veskar.VcfPackedReader, "x.vcf.gz"),
    "count_hmp_snps": missing_input(veskar.count_hmp_snps, "x.hmp"),
    "load_gwas_triplet_fast": missing_input(lambda p: veskar.load_gwas_triplet_fast(p, ["chr"], ["pos"], ["p"]),
                                            "t.tsv", "failed to open {path}: {enoent}"),
    "convert_genotypes VCF": missing_input(lambda p: veskar.convert_genotypes(p, p + ".out.vcf"), "x.vcf"),
    "merge_genotypes": merge_second_missing,
    "preprocess_bsa": missing_input(bsa, "t.tsv", "failed to open input {path}: {enoent}"),
    "admx_rsvd_stream VCF": missing_input(lambda p: veskar.admx_rsvd_stream(p, 2), "x.vcf"),
    "admx_rsvd_stream matrix": missing_input(lambda p: veskar.admx_rsvd_stream(p, 2), "geno",
                                             "text matrix not found: {path}"),
    "admx_rsvd_stream_sample": missing_input(lambda p: veskar.admx_rsvd_stream_sample(p, 2), "geno.txt",
                                             "text matrix file not found: {path}"),
}


@pytest.mark.parametrize("case", READERS.values(), ids=READERS.keys())
def test_missing_input_is_file_not_found(tmp_path, case):
    call, missing, old = case(tmp_path)
    with pytest.raises(FileNotFoundError) as info:
        call()
    e = info.value
    assert isinstance(e, RuntimeError)
    assert e.filename == missing and e.errno == errno.ENOENT
    text = str(e)
    assert text.endswith(old) and missing in text
    assert text == old if missing in old else text == f"{missing}: {old}"


def hmp_source(d, name="in.hmp"):
    path = d / name
    path.write_text("rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode\tx\n"
                    "m0\tA/G\t1\t10\t+\t.\t.\t.\t.\t.\t.\tAG\n")
    return str(path)


def bsa_source(d):
    path = d / "t.tsv"
    path.write_text("CHROM\tPOS\tREF\tALT\thi.DP\thi.AD\thi.GQ\tlo.DP\tlo.AD\tlo.GQ\n"
                    "chr1\t100\tA\tG\t30\t10,20\t60\t30\t20,10\t60\n")
    return str(path)


# (call writing under `out` in a folder that does not exist, the first file it creates, the text
# before the path in the message)
WRITERS = {
    "PlinkStreamWriter": (lambda d, out: veskar.PlinkStreamWriter(out, ["a"], None), ".fam", ""),
    "VcfStreamWriter": (lambda d, out: veskar.VcfStreamWriter(out + ".vcf", ["a"]), ".vcf", ""),
    "HmpStreamWriter": (lambda d, out: veskar.HmpStreamWriter(out + ".hmp.gz", ["a"]), ".hmp.gz", ""),
    "convert_genotypes": (lambda d, out: veskar.convert_genotypes(hmp_source(d), out + ".vcf"), ".vcf", ""),
    "merge_genotypes": (lambda d, out: veskar.merge_genotypes([hmp_source(d), hmp_source(d, "b.hmp")], out + ".vcf"),
                        ".vcf", ""),
    "preprocess_bsa": (lambda d, out: veskar.preprocess_bsa(bsa_source(d), "hi", "lo", out, *BSA_ARGS[2:]),
                       "_raw.tsv", "failed to create "),
}


@pytest.mark.parametrize("write, first, before", WRITERS.values(), ids=WRITERS.keys())
def test_output_into_missing_folder_is_file_not_found(tmp_path, write, first, before):
    out = str(tmp_path / "no_such_folder" / "out")
    with pytest.raises(FileNotFoundError) as info:
        write(tmp_path, out)
    e = info.value
    assert isinstance(e, OSError) and e.filename == out + first
    assert str(e) == f"{before}{out + first}: {ENOENT}"
    assert not (tmp_path / "no_such_folder").exists()


def test_other_failures_keep_their_type(tmp_path):
    # A file that exists but cannot be read is no missing file.
    (tmp_path / "d.vcf").mkdir()
    with pytest.raises(OSError) as info:
        veskar.count_vcf_snps(str(tmp_path / "d.vcf"))
    assert not isinstance(info.value, FileNotFoundError)
    write_ids(tmp_path / "g.id", ["a"])
    (tmp_path / "g.txt").write_text("0 1\n")
    with pytest.raises(RuntimeError) as info:
        veskar.TxtChunkReader(str(tmp_path / "g.txt"))
    assert not isinstance(info.value, FileNotFoundError)


def test_missing_file_error_survives_pickling(tmp_path):
    # multiprocessing and Dask send a worker's exception back pickled.
    import pickle
    path = str(tmp_path / "x.vcf")
    with pytest.raises(FileNotFoundError) as info:
        veskar.count_vcf_snps(path)
    back = pickle.loads(pickle.dumps(info.value))
    assert type(back) is type(info.value)
    assert isinstance(back, RuntimeError) and str(back) == f"{path}: {ENOENT}"
