"""convert_genotypes when things go wrong: argument errors, damaged inputs, outputs that
would overwrite inputs, a callback that raises, Ctrl+C, and what a failed conversion leaves."""
import gzip
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import veskar
from helpers.hapmap import write_hmp
from helpers.plink import random_geno, write_bfile, write_plink
from helpers.processes import python_env
from helpers.vcf import VCF_HEAD, write_vcf


@pytest.fixture
def bfile(tmp_path):
    return write_bfile(tmp_path / "in", ["x", "y"], [("1", 10, "A", "G", [1, 2]), ("1", 20, "C", "T", [0, -9])])


def leftovers(directory, stem):
    """Files of a conversion's output in directory: final names and temporary ones."""
    return sorted(p.name for p in Path(directory).iterdir() if p.name.startswith((stem, "." + stem)))


@pytest.mark.parametrize("kwargs, kind, message", [
    (dict(out_fmt="hmp"), ValueError, "out_fmt must be one of: auto, vcf, plink"),
    (dict(out_fmt=" vcf"), ValueError, "out_fmt must be one of: auto, vcf, plink"),
    (dict(progress_every=-1), OverflowError, "progress_every"),
    (dict(threads=-2), OverflowError, "threads"),
    (dict(threads="2"), TypeError, "threads"),
    (dict(snps_only="yes"), TypeError, "snps_only"),
    (dict(input=None), TypeError, "input"),
    (dict(out="o\0x.vcf"), ValueError, "out contains a NUL byte"),
    (dict(input="in\0.vcf"), ValueError, "input contains a NUL byte"),
])
def test_argument_errors(bfile, tmp_path, kwargs, kind, message):
    args = dict(input=bfile, out=str(tmp_path / "o.vcf"))
    args.update({k: (str(tmp_path / v) if k in ("input", "out") and isinstance(v, str) else v)
                 for k, v in kwargs.items()})
    with pytest.raises(kind, match=re.escape(message)):
        veskar.convert_genotypes(**args)
    assert leftovers(tmp_path, "o") == []


def _text(tmp_path, name, data):
    p = tmp_path / name
    p.write_bytes(data if isinstance(data, bytes) else data.encode())
    return str(p)


def test_input_open_errors(bfile, tmp_path):
    cases = [
        (str(tmp_path / "nope"), "PLINK prefix not found or missing .bed/.bim/.fam: " + str(tmp_path / "nope")),
        (bfile + ".bed", "PLINK prefix not found or missing .bed/.bim/.fam: " + bfile + ".bed"),
        (str(tmp_path / "absent.vcf"), "No such file or directory"),
        (_text(tmp_path, "m.vcf", "##fileformat=VCFv4.2\n"), "No #CHROM header found in VCF"),
        (_text(tmp_path, "s.vcf", VCF_HEAD + "\n"), "#CHROM header too short"),
        (_text(tmp_path, "h.hmp", "rs#\talleles\tchrom\n"), "Malformed HapMap header: expected >=12 columns"),
    ]
    for path, message in cases:
        with pytest.raises(RuntimeError, match=re.escape(message)):
            veskar.convert_genotypes(path, str(tmp_path / "o.vcf"))
        assert leftovers(tmp_path, "o") == []


# ---- damaged inputs fail the call, naming the file ------------------------------------------

def _long_records(n=4000):
    return [("1", 10 + i, "A", "G", ["0/1", "1/1"]) for i in range(n)]


def _truncated(data):
    return data[: len(data) * 2 // 3]


def _bad_crc(data):
    return data[:-8] + bytes([data[-8] ^ 0xFF]) + data[-7:]


def _trailing_junk(data):
    return data + b"junk" * 10


@pytest.mark.parametrize("damage", [_truncated, _bad_crc, _trailing_junk])
@pytest.mark.parametrize("kind", ["vcf", "hmp"])
def test_damaged_gzip_input(tmp_path, damage, kind):
    if kind == "vcf":
        plain = write_vcf(tmp_path / "in.vcf", ["x", "y"], _long_records())
    else:
        plain = write_hmp(tmp_path / "in.hmp", ["x", "y"], [("1", 10 + i, "A/G", ["AG", "GG"]) for i in range(4000)])
    z = tmp_path / f"bad.{kind}.gz"
    z.write_bytes(damage(gzip.compress(Path(plain).read_bytes())))
    for out in ("o.vcf.gz", "o"):
        with pytest.raises(RuntimeError, match=re.escape(str(z))):
            veskar.convert_genotypes(str(z), str(tmp_path / out))
        assert leftovers(tmp_path, "o") == []


def test_invalid_utf8_names_file_and_line(tmp_path):
    path = _text(tmp_path, "u.vcf", (VCF_HEAD + "\tx\n1\t5\t.\tA\tG\t.\t.\t.\tGT\t0/1\n").encode()
                 + b"1\t6\t.\tA\t\xff\t.\t.\t.\tGT\t0/1\n")
    with pytest.raises(RuntimeError, match=re.escape(f"{path}:4: stream did not contain valid UTF-8")):
        veskar.convert_genotypes(path, str(tmp_path / "o"))
    assert leftovers(tmp_path, "o") == []


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("change", [-1, 1])
def test_bed_length_must_match_bim(bfile, tmp_path, threads, change):
    """A .bed shorter than its .bim says is not read as fewer markers; a longer one is refused too."""
    bed = Path(bfile + ".bed")
    data = bed.read_bytes()
    bed.write_bytes(data[:-1] if change < 0 else data + b"\x00")
    with pytest.raises(RuntimeError) as e:
        veskar.convert_genotypes(bfile, str(tmp_path / "o.vcf"), threads=threads)
    assert str(e.value).startswith(f"{bfile}.bed: BED size mismatch")
    assert leftovers(tmp_path, "o") == []


@pytest.mark.parametrize("bed, message", [(b"\x6c\x1b", "BED too small"),
                                          (b"\x6c\x1b\x00\x00", "Only SNP-major BED supported")])
def test_bed_header_errors(bfile, tmp_path, bed, message):
    Path(bfile + ".bed").write_bytes(bed)
    with pytest.raises(RuntimeError, match=message):
        veskar.convert_genotypes(bfile, str(tmp_path / "o"))


# ---- outputs -------------------------------------------------------------------------------

@pytest.mark.parametrize("case", ["vcf_over_itself", "plink_over_itself", "symlink", "bim_over_vcf"])
def test_output_over_input_refused(tmp_path, bfile, case):
    vcf = write_vcf(tmp_path / "v.vcf", ["x"], [("1", 5, "A", "G", ["0/1"])])
    source, out, fmt = {
        "vcf_over_itself": (vcf, vcf, None),
        "plink_over_itself": (bfile, bfile, None),
        "symlink": (vcf, str(tmp_path / "link.vcf"), None),
        "bim_over_vcf": (vcf, str(tmp_path / "v.vcf")[: -len(".vcf")], "vcf"),
    }[case]
    if case == "symlink":
        os.symlink(vcf, out)
    if case == "bim_over_vcf":
        # The PLINK set "v.vcf" would write v.vcf.bed, .bim and .fam: refused only when one is the input.
        os.symlink(vcf, out + ".vcf.bim")
        out, fmt = out + ".vcf", "plink"
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    with pytest.raises(ValueError, match="out names an input file"):
        veskar.convert_genotypes(source, out, out_fmt=fmt)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


@pytest.mark.parametrize("out", ["o.vcf.gz", "o.vcf", "o"])
def test_failed_conversion_leaves_earlier_output_and_no_partial_file(tmp_path, out):
    """A record with one sample column fewer than the header, after many good ones: the call
    fails, and whatever was at the output's name before is still there, untouched."""
    records = _long_records(20000) + [("1", 99999, "A", "G", ["0/1"])]
    path = write_vcf(tmp_path / "in.vcf", ["x", "y"], records)
    names = [out] if out != "o" else ["o.bed", "o.bim", "o.fam"]
    for name in names:
        (tmp_path / name).write_text("earlier result\n")
    last_line = len(Path(path).read_text().splitlines())  # the short record
    with pytest.raises(RuntimeError, match=f"^{re.escape(path)}:{last_line}: internal row length mismatch$"):
        veskar.convert_genotypes(path, str(tmp_path / out))
    assert leftovers(tmp_path, "o") == sorted(names)
    assert all((tmp_path / n).read_text() == "earlier result\n" for n in names)


@pytest.mark.parametrize("threads", [1, 2])
def test_values_that_would_break_the_output_are_refused(tmp_path, threads):
    # '#1' reads back as a comment line in a VCF; white space shifts the columns of a .fam.
    b = write_bfile(tmp_path / "in", ["w"], [("1", 10, "A", "G", [1])] * 3000 + [("#1", 20, "A", "G", [2])])
    with pytest.raises(RuntimeError, match="chromosome '#1' begins with '#'"):
        veskar.convert_genotypes(b, str(tmp_path / "o.vcf"), threads=threads)
    assert leftovers(tmp_path, "o") == []
    v = write_vcf(tmp_path / "in.vcf", ["a b"], [("1", 5, "A", "G", ["0/1"])])
    with pytest.raises(RuntimeError, match="ID 'a b' is empty or contains white space"):
        veskar.convert_genotypes(v, str(tmp_path / "o"))
    assert leftovers(tmp_path, "o") == []
    assert veskar.convert_genotypes(v, str(tmp_path / "o.vcf")).n_sites_written == 1


def test_output_directory_missing(bfile, tmp_path):
    with pytest.raises(RuntimeError, match="No such file or directory"):
        veskar.convert_genotypes(bfile, str(tmp_path / "no_dir" / "o.vcf"))


# ---- a callback that raises ----------------------------------------------------------------

class Stop(Exception):
    pass


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("raise_at", [2000, 9000])  # 9000: the final report, after the last marker
def test_callback_exception_propagates_unchanged(tmp_path, rng, threads, raise_at):
    prefix = write_plink(tmp_path / "in", random_geno(rng, 9000, 20))
    error = Stop("from the callback")
    seen = []

    def callback(done, total):
        seen.append(done)
        if len(seen) == raise_at // 1000 + (raise_at == 9000):
            raise error
    with pytest.raises(Stop) as e:
        veskar.convert_genotypes(prefix, str(tmp_path / "o.vcf.gz"), progress_callback=callback,
                                 progress_every=1000, threads=threads)
    assert e.value is error
    assert seen[-1] == raise_at
    assert leftovers(tmp_path, "o") == []


def test_callback_that_cannot_be_called(bfile, tmp_path):
    with pytest.raises(TypeError, match="not callable"):
        veskar.convert_genotypes(bfile, str(tmp_path / "o"), progress_callback=5)
    assert leftovers(tmp_path, "o") == []


# ---- Ctrl+C --------------------------------------------------------------------------------

CHILD = """
import sys, veskar
veskar.convert_genotypes(sys.argv[1], sys.argv[2], threads=int(sys.argv[3]), progress_every=0)
print("finished")
"""


@pytest.fixture(scope="module")
def long_input(tmp_path_factory):
    """About 800 MB of VCF text: many seconds of deflate on any machine."""
    tmp = tmp_path_factory.mktemp("long")
    rng = np.random.default_rng(11)
    n, m = 2000, 100_000
    prefix = str(tmp / "in")
    from helpers.plink import BED_MAGIC, pack_bed_rows, write_bim, write_fam
    write_fam(prefix, [f"s{j}" for j in range(n)])
    write_bim(prefix, [("1", 1 + i, "A", "G") for i in range(m)])
    block = pack_bed_rows(random_geno(rng, 1000, n))
    with open(prefix + ".bed", "wb") as f:
        f.write(BED_MAGIC)
        for _ in range(m // 1000):
            f.write(block.tobytes())
    return prefix


def output_growing(pid, directory):
    """Whether the process holds a file in `directory` open that is no longer empty (an output in
    progress, named or not: an unnamed one shows as "{directory}/#{inode} (deleted)")."""
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds) if os.path.isdir(fds) else []:
        try:
            if os.readlink(f"{fds}/{fd}").startswith(f"{directory}/") and os.stat(f"{fds}/{fd}").st_size > 0:
                return True
        except OSError:  # closed meanwhile
            pass
    return False


@pytest.mark.parametrize("threads", [1, 3])
def test_ctrl_c_stops_a_long_conversion(long_input, tmp_path, threads):
    """SIGINT once the output has begun to grow: the child stops within a few seconds with
    KeyboardInterrupt and leaves no output behind."""
    out = tmp_path / "o.vcf.gz"
    child = subprocess.Popen([sys.executable, "-c", CHILD, long_input, str(out), str(threads)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=python_env())
    try:
        deadline = time.monotonic() + 60
        while not output_growing(child.pid, tmp_path):
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline, "the conversion never began to write"
            time.sleep(0.02)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=60)
        stopped_after = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode != 0 and "finished" not in stdout
    assert "KeyboardInterrupt" in stderr
    assert stopped_after < 5.0, f"stopped {stopped_after:.1f} s after the signal"
    assert leftovers(tmp_path, "o") == []
