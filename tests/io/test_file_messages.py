"""Failures of the file readers and writers say which file (and line) they are about: each case
sets up its files and gives the call and the whole message expected, built from the paths it
wrote and the system's own description of the error."""
import errno
import os

import numpy as np
import pytest

import veskar
from helpers.hapmap import write_hmp
from helpers.matrix_files import npy_bytes, write_ids, write_text_matrix
from helpers.vcf import write_vcf

ENOENT = f"{os.strerror(errno.ENOENT)} (os error {errno.ENOENT})"


def missing_id_file(d):
    write_text_matrix(d / "g.txt", [["0", "1"]])
    return lambda: veskar.TxtChunkReader(str(d / "g.txt")), f"{d / 'g.id'}: {ENOENT}"


def truncated_npy(d):
    header = b"{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2), }"
    (d / "m.npy").write_bytes(npy_bytes(header, data=np.zeros(5, "<f4").tobytes()))
    write_ids(d / "m.id", ["a", "b"])
    return lambda: veskar.TxtChunkReader(str(d / "m.npy")), f"{d / 'm.npy'}: NPY data truncated"


def float64_npy(d):
    np.save(d / "m.npy", np.zeros((2, 2)))
    write_ids(d / "m.id", ["a", "b"])
    return lambda: veskar.TxtChunkReader(str(d / "m.npy")), f"{d / 'm.npy'}: NPY dtype is not float32"


def convert_missing_vcf(d):
    return lambda: veskar.convert_genotypes(str(d / "in.vcf"), str(d / "o.vcf")), f"{d / 'in.vcf'}: {ENOENT}"


def convert_missing_hapmap(d):
    return lambda: veskar.convert_genotypes(str(d / "in.hmp.gz"), str(d / "o.vcf")), f"{d / 'in.hmp.gz'}: {ENOENT}"


def merge_missing_input(d):
    a = write_vcf(d / "a.vcf", ["x"], [("1", 5, "A", "G", ["0/1"])])
    return lambda: veskar.merge_genotypes([a, str(d / "b.vcf")], str(d / "o.vcf")), f"{d / 'b.vcf'}: {ENOENT}"


def convert_output_directory_missing(out, first_file):
    def case(d):
        src = write_hmp(d / "in.hmp", ["x", "y"], [("1", 10, "A/G", ["AG", "GG"])])
        return lambda: veskar.convert_genotypes(src, str(d / out)), f"{d / first_file}: {ENOENT}"
    return case


def vcf_record_short_of_a_sample(d):
    records = [("1", 10 + i, "A", "G", ["0/1", "1/1"]) for i in range(3)] + [("1", 99, "A", "G", ["0/1"])]
    path = write_vcf(d / "in.vcf", ["x", "y"], records)
    line = open(path).read().splitlines().index("1\t99\t.\tA\tG\t.\t.\t.\tGT\t0/1") + 1
    return lambda: veskar.convert_genotypes(path, str(d / "o.vcf")), f"{path}:{line}: internal row length mismatch"


def gwas_invalid_utf8(d):
    (d / "t.tsv").write_bytes(b"##meta\nCHR\tBP\tP\n1\t5\t0.5\n\n2\t6\t0.\xff5\n")
    return (lambda: veskar.load_gwas_triplet_fast(str(d / "t.tsv"), ["chr"], ["bp"], ["p"]),
            f"failed to read {d / 't.tsv'}:5: stream did not contain valid UTF-8")


CASES = [
    missing_id_file, truncated_npy, float64_npy, convert_missing_vcf, convert_missing_hapmap, merge_missing_input,
    convert_output_directory_missing("absent/o.vcf", "absent/o.vcf"),
    convert_output_directory_missing("absent/o.vcf.gz", "absent/o.vcf.gz"),
    convert_output_directory_missing("absent/o", "absent/o.fam"),
    vcf_record_short_of_a_sample, gwas_invalid_utf8,
]
IDS = ["missing-id", "truncated-npy", "float64-npy", "convert-missing-vcf", "convert-missing-hapmap",
       "merge-missing-input", "convert-no-out-dir-vcf", "convert-no-out-dir-vcf-gz", "convert-no-out-dir-plink",
       "vcf-record-short", "gwas-invalid-utf8"]


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_message_names_the_file(tmp_path, case):
    call, message = case(tmp_path)
    with pytest.raises(RuntimeError) as e:
        call()
    assert str(e.value) == message
