"""veskar: fast kernels for statistical genetics, and one-call analyses over them.

The package holds

- the kernels, from the extension ``veskar._core`` and importable from ``veskar`` itself (every
  name of ``veskar._core.__all__``, ``__module__ == "veskar"``):

  - genotype files: ``BedChunkReader``, ``VcfChunkReader``, ``HmpChunkReader``,
    ``TxtChunkReader`` (chunks of markers x samples with their ``SiteInfo``), the loaders
    ``load_bed_2bit_packed`` and ``load_bed_u8_matrix``, the counters ``count_vcf_snps`` and
    ``count_hmp_snps``, and the writers ``PlinkStreamWriter``, ``VcfStreamWriter``,
    ``HmpStreamWriter``; for the package's sources, ``read_fam`` and ``read_bim`` (the
    columns as written), ``bed_read_rows`` and ``bed_take_rows`` (packed rows by path) and
    ``VcfPackedReader`` (VCF records as packed rows);
  - conversion and merge: ``convert_genotypes``, ``merge_genotypes``;
  - association: the GLM (``glmf32*``), linear mixed models on eigen-rotated data (``lmm_*``,
    ``ml_loglike_null_f32``), the low-rank model (``fastlmm_*``), variance components by
    AI-REML (``ai_reml_*``), FarmCPU's steps (``farmcpu_*``) and Student-t p-values
    (``student_t_p_f64``);
  - population structure: randomised SVDs (``rsvd_packed_subset``, ``admx_rsvd_stream*``), the
    genomic relationship matrix of packed rows (``grm_packed_f64``) and the ADMIXTURE model
    (``admx_*``);
  - trees: ``geno_chunk_to_alignment_u8*``, ``nj_newick_from_alignment_u8``,
    ``ml_newick_from_alignment_u8``;
  - Bayesian prediction (``bayesa``, ``bayesb``, ``bayescpi``), summary tables
    (``load_gwas_triplet_fast``), bulk-segregant preprocessing (``preprocess_bsa``) and the best
    AND/NOT rule (``fit_best_and_not``);
  - ``set_thread_scope``: where a thread's calls run the loops they would run on the
    process-wide pool (1: on the thread alone).

- one-call analyses by sample ID, returning pandas tables: ``gwas`` (module
  ``veskar.association``; its models ``lmm`` and ``lowrank`` in ``veskar.mixed``, ``farmcpu`` in
  ``veskar.farmcpu``), ``kinship`` (``veskar.kinship``, with ``read_kinship`` and
  ``write_kinship``), ``pca`` and ``admixture`` (``veskar.structure``) and ``heritability``
  (``veskar.varcomp``), over genotype sources (``veskar.sources``), the analysis' markers
  (``veskar.markers``) and phenotypes and covariates matched by IID (``veskar.tables``), with their
  shared parameters checked once (``veskar.params``); ``gwas(..., client=)`` runs its scan on a
  Dask cluster through ``veskar.distributed`` (which also gives ``cluster_client``), the same
  table as one process.

- files for the kernels: ``read_alignment`` and ``genotype_alignment`` (``veskar.trees``) for the
  tree builders, ``read_rule_table`` (``veskar.rules``) for ``fit_best_and_not``; every file the
  package writes goes through ``veskar.writer``.

- ``simulate``: a cohort (PLINK set, phenotype and covariate files) to try them on.

- pictures of those tables in ``veskar.plot`` (matplotlib, imported when a plot is drawn).

``help(veskar.<name>)`` documents each with its shapes, dtypes, errors and an example.
"""

from veskar._core import *  # noqa: F403
from veskar._core import InputError
from veskar._core import __all__ as __all__
from veskar._version import __version__ as _source_version

# The kernels first, in their own order; the package's own names follow. A copy: the
# extension's list stays as it is.
__all__ = list(__all__)


def _package_version() -> str:
    """The installed distribution's version when this package is that distribution's copy; the
    source tree's number otherwise (a build tree on the path beside an installed release)."""
    from importlib import metadata
    from pathlib import Path

    try:
        dist = metadata.distribution("veskar")
    except metadata.PackageNotFoundError:
        return _source_version
    here = Path(__file__).resolve().parent
    if Path(str(dist.locate_file("veskar"))).resolve() != here:
        return _source_version
    return dist.version


__version__ = _package_version()

# veskar.plot: matplotlib is imported by its functions.
from veskar import plot  # noqa: E402, F401
from veskar.association import gwas  # noqa: E402
from veskar.kinship import kinship, read_kinship, write_kinship  # noqa: E402
from veskar.rules import read_rule_table  # noqa: E402
from veskar.simulate import simulate  # noqa: E402
from veskar.structure import admixture, pca  # noqa: E402
from veskar.trees import genotype_alignment, read_alignment  # noqa: E402
from veskar.varcomp import heritability  # noqa: E402

__all__ += ["InputError", "gwas", "kinship", "read_kinship", "write_kinship", "pca", "admixture", "heritability",
            "simulate", "read_alignment", "genotype_alignment", "read_rule_table"]
