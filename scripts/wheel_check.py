"""Run by `scripts/wheel --check` with the fresh venv's interpreter: the module comes from the
installed wheel, works, and has loaded oneTBB, libdeflate and ISA-L from the wheel's veskar.libs/
and OpenBLAS from the scipy-openblas32 package."""
import sysconfig
import tempfile
from importlib import metadata
from pathlib import Path

import numpy as np

import veskar

site = Path(sysconfig.get_paths()["platlib"]).resolve()
module = Path(veskar._core.__file__).resolve()
assert module.parent == site / "veskar", f"veskar._core imported from {module}, not from {site}"
assert veskar.__version__ == metadata.version("veskar"), "the package's version is not its metadata's"

# Work through every bundled library: a gzip VCF written and read back (libdeflate, ISA-L and the
# zlib linked into the module), a scan on the module's pools (oneTBB), and chromosome names upper-cased
# by the module's own Unicode table in the bulk-segregant tables.
rng = np.random.default_rng(5)
geno = rng.integers(0, 3, size=(300, 20)).astype(np.int8)
sites = [veskar.SiteInfo("1", 100 + i, "A", "G") for i in range(len(geno))]
with tempfile.TemporaryDirectory() as tmp:
    writer = veskar.VcfStreamWriter(f"{tmp}/c.vcf.gz", [f"s{j}" for j in range(geno.shape[1])])
    writer.write_chunk(geno, sites)
    writer.close()
    del writer
    back, back_sites = veskar.VcfChunkReader(f"{tmp}/c.vcf.gz").next_chunk(1000)
    turned = np.array([s.alt_allele == "A" for s in back_sites])[:, None]  # read as minor-allele counts
    assert np.array_equal(back, np.where(turned, 2 - geno, geno)), "VCF.gz round trip"
    lines = ["CHROM\tPOS\ta.DP\ta.AD\ta.GQ\tb.DP\tb.AD\tb.GQ"]
    lines += [f"chrxß\t{1000 * (i + 1)}\t40\t20,20\t60\t40\t10,30\t60" for i in range(50)]
    Path(tmp, "bsa.tsv").write_text("\n".join(lines) + "\n")
    raw, _, _ = veskar.preprocess_bsa(f"{tmp}/bsa.tsv", "a", "b", f"{tmp}/out", 5, 20, 20, 200, 0.1, 60, 0.02, 0.01)
    assert Path(raw).read_text().splitlines()[1].split("\t")[0] == "XSS", "Unicode upper case"
y = rng.normal(size=geno.shape[1])
x = np.ones((geno.shape[1], 1))
res = veskar.glmf32(y, x, np.linalg.inv(x.T @ x), geno.astype(np.float32), step=7, threads=2)
assert res.shape == (len(geno), 4) and np.isfinite(res[:, 0]).all(), "GLM scan"

mapped = set()
for line in Path("/proc/self/maps").read_text().splitlines():
    fields = line.split(maxsplit=5)
    if len(fields) == 6 and fields[5].startswith("/"):
        mapped.add(Path(fields[5]))


def loaded(prefix):
    return sorted(p for p in mapped if p.name.startswith(prefix))


for lib in ("libtbb", "libdeflate", "libisal"):
    paths = loaded(lib + "-") + loaded(lib + ".")
    assert paths and all(p.parent == site / "veskar.libs" for p in paths), f"{lib}: {paths}"
    print(f"wheel check: {lib} from {paths[0]}")
openblas = loaded("libscipy_openblas.")  # numpy carries its own, libscipy_openblas64_
assert openblas and all(p.is_relative_to(site / "scipy_openblas32") for p in openblas), f"OpenBLAS: {openblas}"
print(f"wheel check: OpenBLAS from {openblas[0]}")
print(f"wheel check: veskar from {module}")
