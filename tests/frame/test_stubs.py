"""The package's types (python/veskar: the extension's stub _core.pyi and the typed Python
modules) agree with what this run imports: mypy's stubtest compares every name of __all__, class,
method, property, parameter and default with the package."""
import shutil
import subprocess
import sys
from pathlib import Path

from helpers.processes import python_env

PACKAGE = Path(__file__).resolve().parents[2] / "python" / "veskar"
STUB = PACKAGE / "_core.pyi"
CONFIG = PACKAGE.parents[1] / "pyproject.toml"
ALLOW = PACKAGE.parents[1] / "scripts" / "stubtest-allowlist.txt"


def stubtest(stub_dir, cwd):
    return subprocess.run([sys.executable, "-m", "mypy.stubtest", "--concise", "--mypy-config-file", str(CONFIG),
                           "--allowlist", str(ALLOW), "veskar"], capture_output=True,
                          text=True, timeout=600, cwd=cwd, env=python_env(MYPYPATH=stub_dir))


def test_stubs_match_the_module(tmp_path):
    r = stubtest(PACKAGE.parent, tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


# Places where a stub drifts from the module (a default, a function, a constructor's parameter,
# a method): stubtest must see each through the binding layer's own signatures and name it.
DRIFTS = [
    ("def glmf32(y: _F64, x: _F64, ixx: _F64, g: _F32, step: _Int = 10000,",
     "def glmf32(y: _F64, x: _F64, ixx: _F64, g: _F32, step: _Int = 1000,", "veskar._core.glmf32"),
    ("def count_hmp_snps(path: _Path) -> int: ...\n", "", "veskar._core.count_hmp_snps"),
    ("cls, chrom: str, pos: _Int, ref_allele: str, alt_allele: str)",
     "cls, chrom: str, pos: _Int, ref_allele: str, alt: str)", "veskar._core.SiteInfo.__new__"),
    ("    def flush(self) -> None: ...\n    def close(self) -> None: ...\n\n@final\nclass VcfStreamWriter:",
     "    def close(self) -> None: ...\n\n@final\nclass VcfStreamWriter:", "veskar._core.PlinkStreamWriter.flush"),
    ("    def next_chunk(self, chunk_size: _Int, out: _F32 | None = None) -> _Chunk | None: ...\n\n@final\n"
     "class VcfChunkReader:",
     "    def next_chunk(self, size: _Int, out: _F32 | None = None) -> _Chunk | None: ...\n\n@final\n"
     "class VcfChunkReader:",
     "veskar._core.BedChunkReader.next_chunk"),
    ("    def __iter__(self) -> VcfChunkReader: ...\n", "", "veskar._core.VcfChunkReader.__iter__"),
    ("    def __next__(self) -> _Chunk: ...\n    def next_chunk(self, chunk_size: _Int) -> _Chunk | None: ...\n\n"
     "@final\nclass PlinkStreamWriter:",
     "    def next_chunk(self, chunk_size: _Int) -> _Chunk | None: ...\n\n@final\nclass PlinkStreamWriter:",
     "veskar._core.TxtChunkReader.__next__"),
    ("    @property\n    def chunk_size(self) -> int: ...\n    @chunk_size.setter\n"
     "    def chunk_size(self, value: _Int) -> None: ...\n    def __iter__(self) -> HmpChunkReader: ...",
     "    def __iter__(self) -> HmpChunkReader: ...", "veskar._core.HmpChunkReader.chunk_size"),
    ("    def __enter__(self) -> VcfStreamWriter: ...\n", "", "veskar._core.VcfStreamWriter.__enter__"),
    ("    def __enter__(self) -> HmpStreamWriter: ...\n    def __exit__(\n        self, exc_type: "
     "type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None\n"
     "    ) -> Literal[False]: ...\n",
     "    def __enter__(self) -> HmpStreamWriter: ...\n", "veskar._core.HmpStreamWriter.__exit__"),
]


def test_stubtest_finds_each_drift(tmp_path):
    text = STUB.read_text()
    for old, new, _ in DRIFTS:
        assert text.count(old) == 1, old
        text = text.replace(old, new)
    shutil.copytree(PACKAGE, tmp_path / "stub" / "veskar", ignore=shutil.ignore_patterns("__pycache__"))
    (tmp_path / "stub" / "veskar" / "_core.pyi").write_text(text)
    r = stubtest(tmp_path / "stub", tmp_path)
    assert r.returncode == 1, r.stdout + r.stderr
    named = {line.split()[0] for line in r.stdout.splitlines() if line.startswith("veskar.")}
    assert {name for *_, name in DRIFTS} <= named, r.stdout
