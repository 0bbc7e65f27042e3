"""A line that never ends (/dev/zero, a gzip stream inflating to one huge line) is refused by
every text reader with "line too long", naming the file and the line, after a bounded amount of
memory: each case runs in a child interpreter under an address-space limit, so that a reader
that grows without bound fails there instead of exhausting the machine."""
import os
import subprocess
import zlib

import pytest

from helpers.processes import python_command, python_env

LIMIT = 64 << 20  # the longest line a reader accepts, its end not counted


def gzip_bomb(path, head=b""):
    """A gzip file of `head` and then one line of more than LIMIT bytes of 'A' without an end;
    a small file (deflate packs the repeats about a thousand to one)."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = b"A" * (1 << 20)
    parts = [z.compress(head)]
    parts += [z.compress(block) for _ in range(LIMIT // len(block) + 2)]
    parts.append(z.flush())
    path.write_bytes(b"".join(parts))
    assert path.stat().st_size < 300_000
    return str(path)


def endless(path):
    """A name for /dev/zero: bytes that never end, and never a line end."""
    os.symlink("/dev/zero", path)
    return str(path)


def plink_set(d, endless_part):
    """A PLINK set of two samples and one marker whose `endless_part` (".bim" or ".fam") never ends."""
    (d / "p.bed").write_bytes(b"\x6c\x1b\x01\x0f")
    (d / "p.bim").write_text("1\tm0\t0\t100\tA\tG\n")
    (d / "p.fam").write_text("a a 0 0 1 -9\nb b 0 0 1 -9\n")
    (d / f"p{endless_part}").unlink()
    endless(d / f"p{endless_part}")
    return str(d / "p"), str(d / f"p{endless_part}")


def txt_set(d, endless_part):
    """A text-matrix dataset (g.txt, g.id, g.site) whose `endless_part` never ends."""
    (d / "g.txt").write_text("0 1\n2 1\n")
    (d / "g.id").write_text("a\nb\n")
    (d / "g.site").write_text("chrom\tpos\tref\talt\n1\t100\tA\tG\n1\t200\tC\tT\n")
    (d / f"g{endless_part}").unlink()
    endless(d / f"g{endless_part}")
    return str(d / "g.txt"), str(d / f"g{endless_part}")


GWAS_ARGS = "['chr'], ['pos'], ['p']"
BSA_ARGS = "'hi', 'lo', OUT, 5, 10, 20, 400, 0.2, 100, 1.0, 0.25"

# (reader, how the input is made: d -> (argument, the file named in the message), the call,
# the line named, the message's frame around "{file}:{line}: line too long")
CASES = {
    "GWAS table, /dev/zero": (lambda d: ("/dev/zero", "/dev/zero"),
                              f"veskar.load_gwas_triplet_fast(ARG, {GWAS_ARGS})", 1, "failed to read "),
    "GWAS table, gzip": (lambda d: (gzip_bomb(d / "t.tsv.gz", b"## comment\n"),) * 2,
                         f"veskar.load_gwas_triplet_fast(ARG, {GWAS_ARGS})", 2, "failed to read "),
    "VCF reader, endless": (lambda d: (endless(d / "z.vcf"),) * 2, "list(veskar.VcfChunkReader(ARG))", 1, ""),
    "VCF reader, gzip": (lambda d: (gzip_bomb(d / "b.vcf.gz", b"##fileformat=VCFv4.2\n"),) * 2,
                         "list(veskar.VcfChunkReader(ARG))", 2, ""),
    "VCF counter, gzip": (lambda d: (gzip_bomb(d / "c.vcf.gz", b"##fileformat=VCFv4.2\n"),) * 2,
                          "veskar.count_vcf_snps(ARG)", 2, ""),
    "HapMap reader, endless": (lambda d: (endless(d / "z.hmp"),) * 2, "list(veskar.HmpChunkReader(ARG))", 1, ""),
    "HapMap reader, gzip": (lambda d: (gzip_bomb(d / "b.hmp.gz"),) * 2, "list(veskar.HmpChunkReader(ARG))", 1, ""),
    "HapMap counter, endless": (lambda d: (endless(d / "c.hmp"),) * 2, "veskar.count_hmp_snps(ARG)", 1, ""),
    "PLINK .bim": (lambda d: plink_set(d, ".bim"), "list(veskar.BedChunkReader(ARG))", 1, ""),
    "PLINK .fam": (lambda d: plink_set(d, ".fam"), "list(veskar.BedChunkReader(ARG))", 1, ""),
    "merge, .bim": (lambda d: plink_set(d, ".bim"), "veskar.merge_genotypes([ARG, ARG], OUT + '.vcf')", 1, ""),
    "text matrix": (lambda d: txt_set(d, ".txt"), "list(veskar.TxtChunkReader(ARG))", 1, ""),
    "text matrix IDs": (lambda d: txt_set(d, ".id"), "list(veskar.TxtChunkReader(ARG))", 1, ""),
    "text matrix sites": (lambda d: txt_set(d, ".site"), "list(veskar.TxtChunkReader(ARG))", 1, ""),
    "BSA table": (lambda d: (endless(d / "table.tsv"),) * 2, f"veskar.preprocess_bsa(ARG, {BSA_ARGS})", 1,
                  "failed to read header: "),
}

CHILD = """
import resource, sys
import veskar
from helpers.processes import address_sanitizer_loaded
ARG, OUT = sys.argv[1], sys.argv[2]
if not address_sanitizer_loaded():  # the sanitizer reserves far more address space than this
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
try:
    {call}
except Exception as e:
    print(type(e).__name__)
    print(e)
else:
    print("no error")
"""


@pytest.mark.parametrize("case", CASES)
def test_a_line_that_never_ends_is_refused(tmp_path, case):
    make, call, line, frame = CASES[case]
    arg, named = make(tmp_path)
    out = subprocess.run(python_command(CHILD.format(call=call)) + [arg, str(tmp_path / "out")], capture_output=True,
                         text=True, timeout=120, env=python_env(), cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    kind, message = (out.stdout.split("\n") + [""])[:2]
    assert message == f"{frame}{named}:{line}: line too long", out.stdout
    # The kind each reader gives its other read failures: the counters' is OSError.
    assert kind == ("OSError" if "counter" in case else "RuntimeError"), out.stdout
    # Nothing was written for a call that failed on its input.
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("out")) == []
