"""A simulated cohort to try the analyses on: a PLINK set, a phenotype and a covariate file."""

from __future__ import annotations

import os
from dataclasses import dataclass

import numpy as np

from veskar import _core, writer
from veskar._api import public

_BASES = np.array(list("ACGT"))
# Calls drawn at a time: a block of markers holds about this many (a few bytes each, for a while).
SIMULATE_CALLS = 1 << 22


@dataclass(frozen=True)
class Cohort:
    """The files of :func:`simulate` and the truth behind them."""

    bfile: str  # the PLINK prefix
    pheno: str
    covar: str
    causal: list[str]  # IDs of the markers that move the trait
    population: np.ndarray  # each sample's population, 0..populations-1


@public
def simulate(
    out: str | os.PathLike[str],
    *,
    n_samples: int = 1000,
    n_markers: int = 20_000,
    populations: int = 3,
    causal: int = 10,
    fst: float = 0.05,
    seed: int = 2026,
) -> Cohort:
    """Write a simulated cohort: ``OUT.bed/.bim/.fam``, ``OUT.pheno`` and ``OUT.covar``.

    Allele frequencies drift from one ancestral frequency into each population
    (Balding-Nichols with the given Fst), genotypes are drawn from them (1 % missing); the trait
    is the sum of ``causal`` markers' effects, three covariates' effects (``age``, ``sex``,
    ``batch``), a shift by population (so that an analysis without principal components is
    inflated) and unit noise; effects are per copy of the ``.bim``'s fifth-column allele
    (plink2's ALT: a scan's BETA is positive at a causal marker where that allele is A1). Markers lie on 22 chromosomes,
    150 bp apart, named ``CHROM_POS``; samples are ``ind0``, ``ind1``... (FID = IID).

    Parameters
    ----------
    out : str or os.PathLike
        Prefix of the files (their folder must exist; files there are replaced).
    n_samples, n_markers : int
        The cohort's size; at least 4 samples and 22 markers.
    populations : int, default 3
        Number of populations the samples are spread over evenly.
    causal : int, default 10
        Markers with an effect on the trait, spread over the genome.
    fst : float, default 0.05
        Differentiation of the populations, in (0, 1).
    seed : int, default 2026
        The same seed writes the same files.

    Returns
    -------
    Cohort
        The paths (``bfile`` is the PLINK prefix), the causal markers' IDs and the populations.

    Raises
    ------
    ValueError
        A size out of range, ``causal`` above the markers, ``fst`` outside (0, 1).
    FileNotFoundError
        The output's folder does not exist.

    Examples
    --------
    >>> cohort = veskar.simulate("toy", n_samples=200, n_markers=500, seed=1)
    >>> table = veskar.gwas(cohort.bfile, cohort.pheno, covar=cohort.covar, pcs=2)
    >>> len(table), set(table.nsmallest(3, "P")["ID"]) <= set(cohort.causal)
    (500, True)
    """
    prefix = os.fspath(out)
    if n_samples < 4 or n_markers < 22:
        raise ValueError(f"simulate needs at least 4 samples and 22 markers, got {n_samples} and {n_markers}")
    if not 1 <= populations <= n_samples:
        raise ValueError(f"populations must be within [1, {n_samples}], got {populations}")
    if not 0 <= causal <= n_markers:
        raise ValueError(f"causal must be within [0, {n_markers}], got {causal}")
    if not 0.0 < fst < 1.0:
        raise ValueError(f"fst must be within (0, 1), got {fst}")
    pop = np.arange(n_samples) % populations
    # The draws of the samples come from one stream, each block of markers' from its own: the
    # genotypes are written a block at a time and memory does not grow with the markers.
    rng = np.random.default_rng([seed, 0])
    covar = np.column_stack([rng.uniform(20, 70, size=n_samples).round(1), rng.integers(0, 2, size=n_samples),
                             rng.normal(size=n_samples).round(3) + 0.0])
    y = covar @ np.array([0.01, -0.5, 0.3]) + rng.normal(size=n_samples)
    y += np.linspace(-0.5, 0.5, populations)[pop] if populations > 1 else 0.0
    # The middles of `causal` equal stretches of the genome: distinct, spread evenly.
    picked = (2 * np.arange(causal, dtype=np.int64) + 1) * n_markers // (2 * max(causal, 1))
    effect = {int(r): 0.25 + 0.05 * k for k, r in enumerate(picked)}

    chrom = 1 + np.arange(n_markers) * 22 // n_markers
    pos = 10_000 + 150 * (np.arange(n_markers) - np.searchsorted(chrom, chrom))
    ids = [f"ind{j}" for j in range(n_samples)]
    block = max(1, SIMULATE_CALLS // n_samples)
    with _core.PlinkStreamWriter(prefix, ids, None) as plink:
        for index, start in enumerate(range(0, n_markers, block)):
            stop = min(n_markers, start + block)
            draw = np.random.default_rng([seed, 1 + index])
            ancestral = draw.uniform(0.05, 0.95, size=stop - start)
            a, b = ancestral * (1 - fst) / fst, (1 - ancestral) * (1 - fst) / fst
            freq = draw.beta(a[:, None], b[:, None], size=(stop - start, populations))
            # Two draws of an allele each: binomial(2, f), at a fraction of numpy's binomial's cost.
            f = freq[:, pop]
            dosage = (draw.random(f.shape) < f).astype(np.int8) + (draw.random(f.shape) < f).astype(np.int8)
            dosage[draw.random(f.shape) < 0.01] = -9
            pairs = draw.permuted(np.tile(np.arange(4), (stop - start, 1)), axis=1)[:, :2]
            ref, alt = _BASES[pairs[:, 0]], _BASES[pairs[:, 1]]
            for r in picked[(picked >= start) & (picked < stop)]:
                g = np.where(dosage[r - start] < 0, 0, dosage[r - start]).astype(np.float64)
                y += effect[int(r)] * (g - g.mean())
            sites = [_core.SiteInfo(str(c), int(q), str(x), str(z))
                     for c, q, x, z in zip(chrom[start:stop], pos[start:stop], ref, alt)]
            # The writer's .bed counts the sixth column's allele: the copies of the fifth (plink2's
            # ALT, the allele the effects are of) are the complement.
            plink.write_chunk(np.where(dosage < 0, dosage, 2 - dosage).astype(np.int8), sites)
    writer.write_text(prefix + ".pheno", "FID\tIID\ttrait\n" + "".join(
        f"{i}\t{i}\t{v!r}\n" for i, v in zip(ids, (y.round(4) + 0.0).tolist())))
    writer.write_text(prefix + ".covar", "FID\tIID\tage\tsex\tbatch\n" + "".join(
        f"{i}\t{i}\t{a!r}\t{int(s)}\t{c!r}\n" for i, (a, s, c) in zip(ids, covar.tolist())))
    return Cohort(prefix, prefix + ".pheno", prefix + ".covar", [f"{chrom[r]}_{pos[r]}" for r in picked], pop)
