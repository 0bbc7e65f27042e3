# Types of the veskar extension module. Arrays are checked for their exact element type (native
# byte order) and number of dimensions; genotype matrices are markers x samples unless a name
# says otherwise. Checked against the built module by `python -m mypy.stubtest veskar`.
import os
import sys
from collections.abc import Callable, Iterable, Sequence
from types import TracebackType
from typing import Any, Literal, TypedDict, final

import numpy as np
import numpy.typing as npt

if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer

# stubtest compares this with the module's own __all__.
__all__ = [
    "BedChunkReader",
    "VcfChunkReader",
    "HmpChunkReader",
    "TxtChunkReader",
    "VcfPackedReader",
    "PlinkStreamWriter",
    "VcfStreamWriter",
    "HmpStreamWriter",
    "SiteInfo",
    "PyMergeStats",
    "PyConvertStats",
    "merge_genotypes",
    "convert_genotypes",
    "count_vcf_snps",
    "count_hmp_snps",
    "load_bed_2bit_packed",
    "load_bed_u8_matrix",
    "read_fam",
    "read_bim",
    "bed_read_rows",
    "bed_take_rows",
    "load_gwas_triplet_fast",
    "format_tsv_rows",
    "read_table",
    "write_output",
    "glmf32",
    "glmf32_full",
    "glmf32_packed",
    "glmf32_packed_table",
    "bed_packed_row_flip_mask",
    "bed_packed_row_counts",
    "bed_packed_decode_rows_f32",
    "student_t_p_f64",
    "farmcpu_rem_dense",
    "farmcpu_rem_packed",
    "farmcpu_super_dense",
    "farmcpu_super_packed",
    "lmm_reml_null_f32",
    "ml_loglike_null_f32",
    "ai_reml_null_f64",
    "ai_reml_multi_f64",
    "lmm_reml_chunk_f32",
    "lmm_reml_chunk_from_snp_f32",
    "lmm_assoc_chunk_f32",
    "lmm_assoc_chunk_from_snp_f32",
    "fastlmm_assoc_chunk_f32",
    "fastlmm_assoc_packed_f32",
    "fastlmm_reml_null_f32",
    "fastlmm_reml_chunk_f32",
    "bayesa",
    "bayesb",
    "bayescpi",
    "admx_multiply_at_omega",
    "admx_multiply_a_omega",
    "admx_multiply_at_omega_inplace",
    "admx_multiply_a_omega_inplace",
    "admx_rsvd_power_step_inplace",
    "admx_rsvd_stream",
    "admx_rsvd_stream_sample",
    "rsvd_packed_subset",
    "grm_packed_f64",
    "grm_packed_f32",
    "grm_finish",
    "admx_allele_frequency",
    "admx_loglikelihood",
    "admx_loglikelihood_f32",
    "admx_rmse_f32",
    "admx_rmse_f64",
    "admx_kl_divergence",
    "admx_map_q_f32",
    "admx_map_p_f32",
    "admx_em_step",
    "admx_em_step_inplace",
    "admx_em_step_inplace_f32",
    "admx_adam_update_p",
    "admx_adam_update_q",
    "admx_adam_update_p_inplace",
    "admx_adam_update_q_inplace",
    "admx_adam_update_p_inplace_f32",
    "admx_adam_update_q_inplace_f32",
    "admx_adam_optimize_f32",
    "admx_set_threads",
    "fit_best_and_not",
    "preprocess_bsa",
    "geno_chunk_to_alignment_u8",
    "geno_chunk_to_alignment_u8_siteinfo",
    "geno_chunk_to_alignment_u8_sites",
    "nj_newick_from_alignment_u8",
    "ml_newick_from_alignment_u8",
    "set_thread_scope",
    "eigh_f64",
    "matmul_f64",
    "qr_r_f64",
]

# Scalars: a Python number or a NumPy scalar of its kind (a NumPy bool is no int).
_Int = int | np.integer[Any]
_Float = float | np.floating[Any] | np.integer[Any]
_Bool = bool | np.bool_
_Ints = Sequence[_Int] | npt.NDArray[np.integer[Any]]
_Floats = Sequence[_Float] | npt.NDArray[np.floating[Any]] | npt.NDArray[np.integer[Any]]
_Path = str | os.PathLike[str] | os.PathLike[bytes]

_F64 = npt.NDArray[np.float64]
_F32 = npt.NDArray[np.float32]
_I64 = npt.NDArray[np.int64]
_I8 = npt.NDArray[np.int8]
_U8 = npt.NDArray[np.uint8]
_Mask = npt.NDArray[np.bool_]

# One chunk of a reader: float32 values (markers x samples) and the chunk's sites.
_Chunk = tuple[_F32, list[SiteInfo]]
# Called with (done, total); an exception it raises ends the call.
_Progress = Callable[[int, int], object]

# ---- classes -------------------------------------------------------------------------------

@final
class BedChunkReader:
    def __new__(
        cls,
        prefix: _Path,
        maf_threshold: _Float | None = None,
        max_missing_rate: _Float | None = None,
        fill_missing: _Bool | None = None,
        snp_range: tuple[_Int, _Int] | None = None,
        snp_indices: _Ints | None = None,
        bim_range: tuple[str, _Int, _Int] | None = None,
        snp_sites: Sequence[tuple[str, _Int]] | None = None,
        sample_ids: Sequence[str] | None = None,
        sample_indices: _Ints | None = None,
        mmap_window_mb: _Int | None = None,
        model: str | None = None,  # "add", "dom", "rec" or "het"
        het_threshold: _Float | None = None,
    ) -> BedChunkReader: ...
    @property
    def n_samples(self) -> int: ...
    @property
    def n_snps(self) -> int: ...
    @property
    def sample_ids(self) -> list[str]: ...
    # `with` closes the reader at the end of the block; a closed reader raises ValueError.
    def close(self) -> None: ...
    def __enter__(self) -> BedChunkReader: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None
    ) -> Literal[False]: ...
    # `for geno, sites in reader` reads chunks of chunk_size rows (default 1000) to the end.
    @property
    def chunk_size(self) -> int: ...
    @chunk_size.setter
    def chunk_size(self, value: _Int) -> None: ...
    # With True, iteration fills one buffer: each chunk is overwritten by the next.
    @property
    def reuse_chunks(self) -> bool: ...
    @reuse_chunks.setter
    def reuse_chunks(self, value: _Bool) -> None: ...
    def __iter__(self) -> BedChunkReader: ...
    def __next__(self) -> _Chunk: ...
    # out: float32, C-contiguous, shape (>= chunk_size, n_samples); geno is then out[:rows].
    def next_chunk(self, chunk_size: _Int, out: _F32 | None = None) -> _Chunk | None: ...

@final
class VcfChunkReader:
    def __new__(
        cls,
        path: _Path,
        maf_threshold: _Float | None = None,
        max_missing_rate: _Float | None = None,
        fill_missing: _Bool | None = None,
        sample_ids: Sequence[str] | None = None,
        sample_indices: _Ints | None = None,
        model: str | None = None,
        het_threshold: _Float | None = None,
    ) -> VcfChunkReader: ...
    @property
    def sample_ids(self) -> list[str]: ...
    # `with` closes the reader at the end of the block; a closed reader raises ValueError.
    def close(self) -> None: ...
    def __enter__(self) -> VcfChunkReader: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None
    ) -> Literal[False]: ...
    # `for geno, sites in reader` reads chunks of chunk_size rows (default 1000) to the end.
    @property
    def chunk_size(self) -> int: ...
    @chunk_size.setter
    def chunk_size(self, value: _Int) -> None: ...
    def __iter__(self) -> VcfChunkReader: ...
    def __next__(self) -> _Chunk: ...
    def next_chunk(self, chunk_size: _Int) -> _Chunk | None: ...

@final
class HmpChunkReader:
    def __new__(
        cls,
        path: _Path,
        maf_threshold: _Float | None = None,
        max_missing_rate: _Float | None = None,
        fill_missing: _Bool | None = None,
        sample_ids: Sequence[str] | None = None,
        sample_indices: _Ints | None = None,
        model: str | None = None,
        het_threshold: _Float | None = None,
    ) -> HmpChunkReader: ...
    @property
    def sample_ids(self) -> list[str]: ...
    # `with` closes the reader at the end of the block; a closed reader raises ValueError.
    def close(self) -> None: ...
    def __enter__(self) -> HmpChunkReader: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None
    ) -> Literal[False]: ...
    # `for geno, sites in reader` reads chunks of chunk_size rows (default 1000) to the end.
    @property
    def chunk_size(self) -> int: ...
    @chunk_size.setter
    def chunk_size(self, value: _Int) -> None: ...
    def __iter__(self) -> HmpChunkReader: ...
    def __next__(self) -> _Chunk: ...
    def next_chunk(self, chunk_size: _Int) -> _Chunk | None: ...

# Blocks of packed 2-bit rows (.bed layout, REF first) with CHROM, POS, ID, REF, ALT as written.
_PackedBlock = tuple[_U8, list[str], _I64, list[str], list[str], list[str]]

@final
class VcfPackedReader:
    def __new__(cls, path: _Path) -> VcfPackedReader: ...
    @property
    def sample_ids(self) -> list[str]: ...
    @property
    def n_records(self) -> int: ...
    @property
    def n_skipped(self) -> int: ...
    @property
    def n_multiallelic(self) -> int: ...
    def next_block(self, max_markers: _Int) -> _PackedBlock | None: ...
    # `with` closes the reader at the end of the block; a closed reader raises ValueError.
    def close(self) -> None: ...
    def __enter__(self) -> VcfPackedReader: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None
    ) -> Literal[False]: ...

@final
class TxtChunkReader:
    def __new__(
        cls,
        path: _Path,
        delimiter: str | None = None,
        snp_range: tuple[_Int, _Int] | None = None,
        snp_indices: _Ints | None = None,
        bim_range: tuple[str, _Int, _Int] | None = None,
        snp_sites: Sequence[tuple[str, _Int]] | None = None,
        sample_ids: Sequence[str] | None = None,
        sample_indices: _Ints | None = None,
    ) -> TxtChunkReader: ...
    @property
    def n_samples(self) -> int: ...
    @property
    def n_snps(self) -> int: ...
    @property
    def sample_ids(self) -> list[str]: ...
    # `with` closes the reader at the end of the block; a closed reader raises ValueError.
    def close(self) -> None: ...
    def __enter__(self) -> TxtChunkReader: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None
    ) -> Literal[False]: ...
    # `for geno, sites in reader` reads chunks of chunk_size rows (default 1000) to the end.
    @property
    def chunk_size(self) -> int: ...
    @chunk_size.setter
    def chunk_size(self, value: _Int) -> None: ...
    def __iter__(self) -> TxtChunkReader: ...
    def __next__(self) -> _Chunk: ...
    def next_chunk(self, chunk_size: _Int) -> _Chunk | None: ...

@final
class PlinkStreamWriter:
    def __new__(cls, prefix: _Path, sample_ids: Sequence[str], phenotype: _Floats | None) -> PlinkStreamWriter: ...
    @property
    def n_samples(self) -> int: ...
    @property
    def written_snps(self) -> int: ...
    # `with` closes the writer at the end of the block; an exception in it removes the output.
    def __enter__(self) -> PlinkStreamWriter: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None
    ) -> Literal[False]: ...
    # geno_chunk: markers x samples, -9 for a missing call.
    def write_chunk(self, geno_chunk: _I8, sites: Sequence[SiteInfo]) -> None: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...

@final
class VcfStreamWriter:
    def __new__(cls, path: _Path, sample_ids: Sequence[str]) -> VcfStreamWriter: ...
    @property
    def n_samples(self) -> int: ...
    @property
    def written_snps(self) -> int: ...
    # `with` closes the writer at the end of the block; an exception in it removes the output.
    def __enter__(self) -> VcfStreamWriter: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None
    ) -> Literal[False]: ...
    def write_chunk(self, geno_chunk: _I8, sites: Sequence[SiteInfo]) -> None: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...

@final
class HmpStreamWriter:
    def __new__(cls, path: _Path, sample_ids: Sequence[str]) -> HmpStreamWriter: ...
    @property
    def n_samples(self) -> int: ...
    @property
    def written_snps(self) -> int: ...
    # `with` closes the writer at the end of the block; an exception in it removes the output.
    def __enter__(self) -> HmpStreamWriter: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None
    ) -> Literal[False]: ...
    def write_chunk(self, geno_chunk: _I8, sites: Sequence[SiteInfo]) -> None: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...

class InputError(ValueError, RuntimeError):
    """Raised for an argument of the wrong shape or value; a ValueError and a RuntimeError."""

@final
class SiteInfo:
    def __new__(cls, chrom: str, pos: _Int, ref_allele: str, alt_allele: str) -> SiteInfo: ...
    @property
    def chrom(self) -> str: ...
    @property
    def pos(self) -> int: ...
    @property
    def ref_allele(self) -> str: ...
    @property
    def alt_allele(self) -> str: ...
    # Equal and hashed by value; pickles through the constructor.
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...
    def __reduce__(self) -> tuple[type[SiteInfo], tuple[str, int, str, str]]: ...

class _MergeStatsDict(TypedDict):
    n_inputs: int
    out_fmt: str
    out: str
    sample_counts: list[int]
    n_samples_total: int
    n_sites_written: int
    n_sites_union_seen: int
    n_sites_dropped_multiallelic: int
    n_sites_dropped_non_snp: int
    n_sites_dropped_maf: int
    n_sites_dropped_geno: int
    per_input_present_sites: list[int]
    per_input_unaligned_sites: list[int]
    per_input_absent_sites: list[int]

# Returned by merge_genotypes; not made by callers.
@final
class PyMergeStats:
    @property
    def n_inputs(self) -> int: ...
    @property
    def out_fmt(self) -> str: ...
    @property
    def out(self) -> str: ...
    @property
    def sample_counts(self) -> list[int]: ...
    @property
    def n_samples_total(self) -> int: ...
    @property
    def n_sites_written(self) -> int: ...
    @property
    def n_sites_union_seen(self) -> int: ...
    @property
    def n_sites_dropped_multiallelic(self) -> int: ...
    @property
    def n_sites_dropped_non_snp(self) -> int: ...
    @property
    def n_sites_dropped_maf(self) -> int: ...
    @property
    def n_sites_dropped_geno(self) -> int: ...
    @property
    def per_input_present_sites(self) -> list[int]: ...
    @property
    def per_input_unaligned_sites(self) -> list[int]: ...
    @property
    def per_input_absent_sites(self) -> list[int]: ...
    def as_dict(self) -> _MergeStatsDict: ...

class _ConvertStatsDict(TypedDict):
    input: str
    out_fmt: str
    out: str
    n_samples: int
    n_sites_seen: int
    n_sites_written: int
    n_sites_dropped_multiallelic: int
    n_sites_dropped_non_snp: int

# Returned by convert_genotypes; not made by callers.
@final
class PyConvertStats:
    @property
    def input(self) -> str: ...
    @property
    def out_fmt(self) -> str: ...
    @property
    def out(self) -> str: ...
    @property
    def n_samples(self) -> int: ...
    @property
    def n_sites_seen(self) -> int: ...
    @property
    def n_sites_written(self) -> int: ...
    @property
    def n_sites_dropped_multiallelic(self) -> int: ...
    @property
    def n_sites_dropped_non_snp(self) -> int: ...
    def as_dict(self) -> _ConvertStatsDict: ...

# ---- genotype files ------------------------------------------------------------------------

def merge_genotypes(
    inputs: Sequence[_Path],
    out: _Path,
    out_fmt: str | None = None,  # "vcf" or "plink" ("bed", "bfile"); else from the name of out
    sample_prefix: _Bool = False,
    maf: _Float = 0.0,
    geno: _Float = 1.0,
) -> PyMergeStats: ...
def convert_genotypes(
    input: _Path,
    out: _Path,
    out_fmt: str | None = None,
    progress_callback: _Progress | None = None,
    progress_every: _Int = 10000,
    threads: _Int = 0,
    snps_only: _Bool = True,
) -> PyConvertStats: ...
def count_vcf_snps(path: _Path) -> int: ...
def count_hmp_snps(path: _Path) -> int: ...

# (packed 2-bit rows (markers x bytes per marker), missing rate, minor-allele frequency, standard
# deviation, number of samples)
def load_bed_2bit_packed(prefix: _Path) -> tuple[_U8, _F32, _F32, _F32, int]: ...
def load_bed_u8_matrix(
    prefix: _Path,
    maf_threshold: _Float | None = None,
    max_missing_rate: _Float | None = None,
    fill_missing: _Bool | None = None,
) -> _U8: ...

# The text fields of a .fam (FID, IID, father, mother, sex, phenotype) and the columns of a .bim
# (chromosome, ID, position, allele 1, allele 2), in file order.
def read_fam(path: _Path) -> tuple[list[str], list[str], list[str], list[str], list[str], list[str]]: ...
def read_bim(path: _Path) -> tuple[list[str], list[str], _I64, list[str], list[str]]: ...

# Packed rows of a .bed as stored, (rows, (n_samples + 3) // 4), read by path.
def bed_read_rows(path: _Path, n_samples: _Int, n_markers: _Int, start: _Int, stop: _Int) -> _U8: ...
def bed_take_rows(path: _Path, n_samples: _Int, n_markers: _Int, indices: _I64) -> _U8: ...

# (chromosomes, positions, p-values, and the matched chromosome, position and p-value headers)
def load_gwas_triplet_fast(
    path: _Path, chrom_candidates: Sequence[str], pos_candidates: Sequence[str], p_candidates: Sequence[str]
) -> tuple[list[str], list[float], list[float], str, str, str]: ...

# Rows as TAB-separated UTF-8 text, one line each.
def format_tsv_rows(columns: Sequence[_F64 | _I64 | Sequence[str]], na: str = "NA") -> bytes: ...

# (value-column names or None, the ID columns' IDs, values (rows, columns) float64 with NaN where
# missing, each row's line number in the file)
def read_table(
    path: _Path,
    header: bool | None = None,
    id_columns: _Int | None = None,
    columns: Sequence[str] | None = None,
    missing_value: float | None = None,
) -> tuple[list[str] | None, list[list[str]], _F64, _I64]: ...
# The bytes given (before compression); the file appears under its name only when complete.
def write_output(path: _Path, data: Buffer | Iterable[Buffer], compress: _Bool | None = None) -> int: ...

# ---- association scans ---------------------------------------------------------------------

# (markers, q + 3): effect and standard error of the marker, then the p-values of the q
# covariates and of the marker.
def glmf32(y: _F64, x: _F64, ixx: _F64, g: _F32, step: _Int = 10000, threads: _Int = 0) -> _F64: ...

# (markers, 3 (q + 1)): effect, standard error and p-value of each covariate, then the marker's.
def glmf32_full(y: _F64, x: _F64, ixx: _F64, g: _F32, step: _Int = 10000, threads: _Int = 0) -> _F64: ...
def glmf32_packed(
    y: _F64,
    x: _F64,
    ixx: _F64,
    packed: _U8,
    n_samples: _Int,
    row_flip: _Mask,
    row_maf: _F32,
    sample_indices: _I64 | None = None,
    step: _Int = 10000,
    threads: _Int = 0,
) -> _F64: ...
def glmf32_packed_table(
    y: _F64,
    x: _F64,
    ixx: _F64,
    packed: _U8,
    n_samples: _Int,
    row_flip: _Mask,
    row_maf: _F32,
    sample_indices: _I64 | None = None,
    threads: _Int = 0,
) -> _F64: ...
def bed_packed_row_flip_mask(packed: _U8, n_samples: _Int) -> _Mask: ...

# (rows, 4): two copies of the first allele, heterozygous, two copies of the second, missing.
def bed_packed_row_counts(
    packed: _U8, n_samples: _Int, sample_indices: _I64 | None = None, threads: _Int = 0
) -> _I64: ...
def bed_packed_decode_rows_f32(
    packed: _U8,
    n_samples: _Int,
    row_indices: _I64,
    row_flip: _Mask,
    row_maf: _F32,
    sample_indices: _I64 | None = None,
) -> _F32: ...
def student_t_p_f64(t: _F64, df: _Int) -> _F64: ...

# (score, lead marker indices)
def farmcpu_rem_dense(
    sz: _Int,
    n_lead: _Int,
    pvalue: _F64,
    pos: _I64,
    g: _F32,
    y: _F64,
    x: _F64,
    delta_exp_start: _Float = ...,  # -5.0
    delta_exp_end: _Float = 5.0,
    delta_step: _Float = 0.1,
    svd_eps: _Float = 1e-8,
) -> tuple[float, list[int]]: ...
def farmcpu_rem_packed(
    sz: _Int,
    n_lead: _Int,
    pvalue: _F64,
    pos: _I64,
    packed: _U8,
    n_samples: _Int,
    row_flip: _Mask,
    row_maf: _F32,
    y: _F64,
    x: _F64,
    sample_indices: _I64 | None = None,
    delta_exp_start: _Float = ...,  # -5.0
    delta_exp_end: _Float = 5.0,
    delta_step: _Float = 0.1,
    svd_eps: _Float = 1e-8,
) -> tuple[float, list[int]]: ...

# Keep mask of the candidates.
def farmcpu_super_dense(row_indices: _I64, pvalue: _F64, g: _F32, thr: _Float = 0.7) -> _Mask: ...
def farmcpu_super_packed(
    row_indices: _I64,
    pvalue: _F64,
    packed: _U8,
    n_samples: _Int,
    row_flip: _Mask,
    row_maf: _F32,
    sample_indices: _I64 | None = None,
    thr: _Float = 0.7,
) -> _Mask: ...

# ---- mixed models --------------------------------------------------------------------------

# (variance ratio, ML log-likelihood, REML log-likelihood)
def lmm_reml_null_f32(
    s: _F64,
    xcov: _F64,
    y_rot: _F64,
    low: _Float,
    high: _Float,
    max_iter: _Int = 50,
    tol: _Float = 1e-2,
    ml_max: _Bool = False,
) -> tuple[float, float, float]: ...
def ml_loglike_null_f32(s: _F64, xcov: _F64, y_rot: _F64, log10_lbd: _Float) -> float: ...

# (ratio, ML, REML, scale, scaled ratio, iterations, converged)
def ai_reml_null_f64(
    s: _F64, xcov: _F64, y_rot: _F64, max_iter: _Int = 100, tol: _Float = 1e-6, min_var: _Float = 1e-12
) -> tuple[float, float, float, float, float, int, bool]: ...

# (variance components (one per kernel, then the residual), ML, REML, iterations, converged)
def ai_reml_multi_f64(
    k_stack: _F64,
    xcov: _F64,
    y: _F64,
    max_iter: _Int = 100,
    tol: _Float = 1e-6,
    min_var: _Float = 1e-12,
    trace_probes: _Int = 8,
    trace_seed: _Int = 42,
) -> tuple[_F64, float, float, int, bool]: ...

# The per-marker scans return (markers, 3) float64, (markers, 4) with nullml (the likelihood-ratio
# test's p-value last).
def lmm_reml_chunk_f32(
    s: _F64,
    xcov: _F64,
    y_rot: _F64,
    low: _Float,
    high: _Float,
    g_rot_chunk: _F32,
    max_iter: _Int = 50,
    tol: _Float = 1e-2,
    threads: _Int = 0,
    nullml: _Float | None = None,
    ml_max: _Bool = False,
) -> _F64: ...
def lmm_reml_chunk_from_snp_f32(
    s: _F64,
    xcov: _F64,
    y_rot: _F64,
    low: _Float,
    high: _Float,
    snp_chunk: _F32,
    u_t: _F32,
    max_iter: _Int = 50,
    tol: _Float = 1e-2,
    threads: _Int = 0,
    nullml: _Float | None = None,
    rotate_block_rows: _Int = 256,
    ml_max: _Bool = False,
) -> _F64: ...
def lmm_assoc_chunk_f32(
    s: _F64,
    xcov: _F64,
    y_rot: _F64,
    log10_lbd: _Float,
    g_rot_chunk: _F32,
    threads: _Int = 0,
    nullml: _Float | None = None,
) -> _F64: ...
def lmm_assoc_chunk_from_snp_f32(
    s: _F64,
    xcov: _F64,
    y_rot: _F64,
    log10_lbd: _Float,
    snp_chunk: _F32,
    u_t: _F32,
    threads: _Int = 0,
    nullml: _Float | None = None,
    rotate_block_rows: _Int = 512,
) -> _F64: ...
def fastlmm_assoc_chunk_f32(
    s: _F64,
    u1tx: _F64,
    u2tx: _F64,
    u1ty: _F64,
    u2ty: _F64,
    log10_lbd: _Float,
    u1tsnp_chunk: _F32,
    u2tsnp_chunk: _F32,
    threads: _Int = 0,
    nullml: _Float | None = None,
) -> _F64: ...

# (variance ratio, ML, REML, (markers, 4) float64: effect, standard error, Wald p, LRT p)
def fastlmm_assoc_packed_f32(
    packed: _U8,
    n_samples: _Int,
    row_flip: _Mask,
    row_maf: _F32,
    u: _F32,
    s: _F32,
    y: _F64,
    x: _F64 | None = None,
    sample_indices: _I64 | None = None,
    low: _Float = ...,  # -5.0
    high: _Float = 5.0,
    max_iter: _Int = 50,
    tol: _Float = 1e-2,
    tau: _Float = 0.0,
    threads: _Int = 0,
    model: str = "add",  # "add", "dom", "rec" or "het"
    progress_callback: _Progress | None = None,
    progress_every: _Int = 0,
) -> tuple[float, float, float, _F64]: ...

# (variance ratio, ML, REML)
def fastlmm_reml_null_f32(
    s: _F64,
    u1tx: _F64,
    u2tx: _F64,
    u1ty: _F64,
    u2ty: _F64,
    low: _Float,
    high: _Float,
    max_iter: _Int = 50,
    tol: _Float = 1e-2,
    model: str = "add",
) -> tuple[float, float, float]: ...
def fastlmm_reml_chunk_f32(
    s: _F64,
    u1tx: _F64,
    u2tx: _F64,
    u1ty: _F64,
    u2ty: _F64,
    snp_chunk: _F32,
    u1t: _F32,
    low: _Float,
    high: _Float,
    max_iter: _Int = 50,
    tol: _Float = 1e-2,
    threads: _Int = 0,
    nullml: _Float | None = None,
    model: str = "add",
) -> _F64: ...

# ---- Bayesian regression -------------------------------------------------------------------

# (marker effects, covariate effects (one per column of x; the intercept alone without x), marker
# variances, residual variance, heritability, its posterior variance)
def bayesa(
    y: _F64,
    m: _F64,
    x: _F64 | None = None,
    n_iter: _Int = 200,
    burnin: _Int = 100,
    thin: _Int = 1,
    r2: _Float = 0.5,
    df0_b: _Float = 5.0,
    shape0: _Float = 1.1,
    rate0: _Float | None = None,
    s0_b: _Float | None = None,
    df0_e: _Float = 5.0,
    s0_e: _Float | None = None,
    min_abs_beta: _Float = 1e-9,
    seed: _Int | None = None,
) -> tuple[_F64, _F64, _F64, float, float, float]: ...
def bayesb(
    y: _F64,
    m: _F64,
    x: _F64 | None = None,
    n_iter: _Int = 200,
    burnin: _Int = 100,
    thin: _Int = 1,
    r2: _Float = 0.5,
    df0_b: _Float = 5.0,
    shape0: _Float = 1.1,
    rate0: _Float | None = None,
    s0_b: _Float | None = None,
    prob_in: _Float = 0.5,
    counts: _Float = 10.0,
    df0_e: _Float = 5.0,
    s0_e: _Float | None = None,
    seed: _Int | None = None,
) -> tuple[_F64, _F64, _F64, float, float, float]: ...

# As bayesa, with one common marker variance.
def bayescpi(
    y: _F64,
    m: _F64,
    x: _F64 | None = None,
    n_iter: _Int = 200,
    burnin: _Int = 100,
    thin: _Int = 1,
    r2: _Float = 0.5,
    df0_b: _Float = 5.0,
    s0_b: _Float | None = None,
    prob_in: _Float = 0.5,
    counts: _Float = 10.0,
    df0_e: _Float = 5.0,
    s0_e: _Float | None = None,
    seed: _Int | None = None,
) -> tuple[_F64, _F64, float, float, float, float]: ...

# ---- ADMIXTURE model and randomised SVD (g: uint8 0/1/2, 3 = missing) ------------------------

def admx_multiply_at_omega(g: _U8, omega: _F32, f: _F32) -> _F32: ...
def admx_multiply_a_omega(g: _U8, omega: _F32, f: _F32) -> _F32: ...
def admx_multiply_at_omega_inplace(g: _U8, omega: _F32, f: _F32, out: _F32, tile_cols: _Int | None = None) -> None: ...
def admx_multiply_a_omega_inplace(g: _U8, omega: _F32, f: _F32, out: _F32) -> None: ...
def admx_rsvd_power_step_inplace(
    g: _U8, omega: _F32, f: _F32, y_out: _F32, g_small_out: _F32, tile_cols: _Int | None = None
) -> None: ...

# (squared singular values, one vector per kept marker)
def admx_rsvd_stream(
    genotype_path: _Path,
    k: _Int,
    seed: _Int = 42,
    power: _Int = 5,
    tol: _Float = 1e-1,
    snps_only: _Bool = True,
    maf: _Float = 0.02,
    missing_rate: _Float = 0.05,
    delimiter: str | None = None,
    mmap_window_mb: _Int = 0,
) -> tuple[_F32, _F32]: ...

# (eigenvalues, one vector per sample)
def admx_rsvd_stream_sample(
    genotype_path: _Path,
    k: _Int,
    seed: _Int = 42,
    power: _Int = 5,
    tol: _Float = 1e-1,
    snps_only: _Bool = True,
    maf: _Float = 0.02,
    missing_rate: _Float = 0.05,
    delimiter: str | None = None,
    mmap_window_mb: _Int = 0,
) -> tuple[_F32, _F32]: ...

# (eigenvalues, sample eigenvectors, per-marker minor-allele frequency, per-marker flip)
def rsvd_packed_subset(
    packed: _U8,
    n_samples: _Int,
    k: _Int,
    sample_indices: _I64 | None = None,
    seed: _Int = 42,
    power: _Int = 5,
    tol: _Float = 1e-1,
) -> tuple[_F32, _F32, _F32, _Mask]: ...

# out += Z Zᵀ of the block, pair_counts += pairs called in both; returns the markers counted
def grm_packed_f64(
    packed: _U8,
    n_samples: _Int,
    out: _F64,
    pair_counts: _F64 | None = None,
    sample_indices: _I64 | None = None,
    standardize: _Bool = True,
    min_maf: _Float = 0.0,
    threads: _Int = 0,
    block: _Int = 256,
) -> int: ...

# float32 block products into out's lower triangle (pairs missing in both above it), missing
# += markers counted without a call per sample (last: markers counted); returns the markers varying
def grm_packed_f32(
    packed: _U8,
    n_samples: _Int,
    out: _F64,
    missing: _I64 | None = None,
    sample_indices: _I64 | None = None,
    standardize: _Bool = True,
    min_maf: _Float = 0.0,
    threads: _Int = 0,
    block: _Int = 4096,
) -> int: ...

# out (the sums of grm_packed_f32) divided by the pairs' markers and mirrored, in place
def grm_finish(out: _F64, missing: _I64 | None = None, n_markers: _Int = 0, threads: _Int = 0) -> None: ...
def admx_allele_frequency(g: _U8) -> _F32: ...
def admx_loglikelihood(g: _U8, p: _F64, q: _F64) -> float: ...
def admx_loglikelihood_f32(g: _U8, p: _F32, q: _F32) -> float: ...
def admx_rmse_f32(q1: _F32, q2: _F32) -> float: ...
def admx_rmse_f64(q1: _F64, q2: _F64) -> float: ...
def admx_kl_divergence(q1: _F64, q2: _F64) -> float: ...
def admx_map_q_f32(q: _F32) -> _F32: ...
def admx_map_p_f32(p: _F32) -> _F32: ...

# (P, Q) after one EM step
def admx_em_step(g: _U8, p: _F64, q: _F64) -> tuple[_F64, _F64]: ...
def admx_em_step_inplace(g: _U8, p: _F64, q: _F64, p_em: _F64, q_em: _F64) -> None: ...
def admx_em_step_inplace_f32(
    g: _U8, p: _F32, q: _F32, p_em: _F32, q_em: _F32, tile_cols: _Int | None = None
) -> None: ...

# (updated values, first moments, second moments)
def admx_adam_update_p(
    p0: _F64, p1: _F64, m_p: _F64, v_p: _F64, alpha: _Float, beta1: _Float, beta2: _Float, epsilon: _Float, t: _Int
) -> tuple[_F64, _F64, _F64]: ...
def admx_adam_update_q(
    q0: _F64, q1: _F64, m_q: _F64, v_q: _F64, alpha: _Float, beta1: _Float, beta2: _Float, epsilon: _Float, t: _Int
) -> tuple[_F64, _F64, _F64]: ...
def admx_adam_update_p_inplace(
    p0: _F64, p1: _F64, m_p: _F64, v_p: _F64, alpha: _Float, beta1: _Float, beta2: _Float, epsilon: _Float, t: _Int
) -> None: ...
def admx_adam_update_q_inplace(
    q0: _F64, q1: _F64, m_q: _F64, v_q: _F64, alpha: _Float, beta1: _Float, beta2: _Float, epsilon: _Float, t: _Int
) -> None: ...
def admx_adam_update_p_inplace_f32(
    p0: _F32, p1: _F32, m_p: _F32, v_p: _F32, alpha: _Float, beta1: _Float, beta2: _Float, epsilon: _Float, t: _Int
) -> None: ...
def admx_adam_update_q_inplace_f32(
    q0: _F32, q1: _F32, m_q: _F32, v_q: _F32, alpha: _Float, beta1: _Float, beta2: _Float, epsilon: _Float, t: _Int
) -> None: ...

# (P, Q, log-likelihood, iterations)
def admx_adam_optimize_f32(
    g: _U8,
    p0: _F32,
    q0: _F32,
    lr: _Float = 0.005,
    beta1: _Float = 0.80,
    beta2: _Float = 0.88,
    epsilon: _Float = 1e-8,
    max_iter: _Int = 1500,
    check_every: _Int = 5,
    lr_decay: _Float = 0.5,
    min_lr: _Float = 1e-6,
    tile_cols: _Int | None = None,
) -> tuple[_F32, _F32, float, int]: ...
def admx_set_threads(threads: _Int) -> None: ...

# ---- rule fit and bulk-segregant preprocessing ---------------------------------------------

class _BestAndNotRule(TypedDict):
    literals: list[tuple[int, bool]]  # (0-based column, negated)
    indices: list[int]
    indices_1based: list[int]
    expression: str  # such as "X3 & !X5"
    xcombine: bytes  # the rule's value (0 or 1) for each row
    score: float

def fit_best_and_not(
    x: Sequence[Sequence[_Int]] | npt.NDArray[np.integer[Any]],
    y: _Floats,
    response: str = "binary",  # or "continuous"
    score: str = "loglik",  # or "mse"
    max_literals: _Int = 0,
    allow_empty: _Bool = True,
    weights: _Floats | None = None,
) -> _BestAndNotRule: ...

# (raw table path, smoothed table path, filter funnel of (step, rows left, rows removed))
def preprocess_bsa(
    input_path: _Path,
    bulk1: str,
    bulk2: str,
    out_prefix: _Path,
    min_dp: _Int,
    min_gq: _Int,
    total_dp_min: _Int,
    total_dp_max: _Int,
    ref_allele_freq: _Float,
    depth_difference: _Int,
    window_mb: _Float,
    step_mb: _Float,
    ed_power: _Int = 4,
) -> tuple[str, str, list[tuple[str, int, int]]]: ...

# ---- trees ---------------------------------------------------------------------------------

# Alignments are samples x sites of IUPAC letters (uint8).
def geno_chunk_to_alignment_u8(geno: _F32, ref_codes: _U8, alt_codes: _U8) -> _U8: ...
def geno_chunk_to_alignment_u8_siteinfo(geno: _F32, sites: Sequence[SiteInfo]) -> _U8: ...
def geno_chunk_to_alignment_u8_sites(geno: _F32, ref_alleles: Sequence[str], alt_alleles: Sequence[str]) -> _U8: ...
def nj_newick_from_alignment_u8(
    aln: _U8,
    sample_ids: Sequence[str],
    min_overlap: _Int = 1,
    max_taxa: _Int = 2000,
    threads: _Int = 0,
    nj_approx: str = "exact",
    top_hits_k: _Int = 64,
) -> str: ...
def ml_newick_from_alignment_u8(
    aln: _U8,
    sample_ids: Sequence[str],
    min_overlap: _Int = 1,
    max_taxa: _Int = 2000,
    threads: _Int = 0,
    ml_mode: str = "compat",  # "exact", "approx"
    bootstrap_niter: _Int = 0,
    support_mode: str = "bootstrap",  # "shlike", "local"
) -> str: ...

# ---- the calling thread's pool -------------------------------------------------------------

# Returns the previous scope; 0 ends it.
def set_thread_scope(threads: _Int) -> int: ...

# ---- dense linear algebra on one BLAS thread -----------------------------------------------

# (eigenvalues ascending, U' with row i the eigenvector of eigenvalue i)
def eigh_f64(a: _F64) -> tuple[_F64, _F64]: ...
def matmul_f64(a: _F64, b: _F64) -> _F64: ...
def qr_r_f64(a: _F64) -> _F64: ...
