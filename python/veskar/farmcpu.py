"""FarmCPU, the multi-locus model of ``gwas(model="farmcpu")``: rounds of a fixed-effect scan with
the pseudo-QTNs as covariates, REM to choose candidate leads, SUPER to drop those in linkage with
a more significant one. New pseudo-QTNs must pass the threshold; one already chosen stays until a
more significant marker in linkage with it takes its place: given the others, a pseudo-QTN's
covariate is often weak, and dropping it for that brought it back a round later, so that the set
alternated for ever. The rounds converge when a round chooses the set it scanned with, or when no
marker passes the threshold; they stop unsettled at ``max_rounds`` or when a round chooses a set
of an earlier round (a cycle, which more rounds would only repeat).
The scanner runs the rounds when it is built (a pass over the analysis' markers each); the table's
scan then uses the last round's pseudo-QTNs as covariates, and ``finish`` gives each pseudo-QTN
the median p-value of its covariate over the markers.

Only the p-values of every marker (and the pseudo-QTNs' covariate p-values) stay in memory; the
pseudo-QTNs' and candidates' packed rows are read from the source by marker number.
"""

from __future__ import annotations

import logging
from collections.abc import Sequence
from typing import Any

import numpy as np

from veskar import _core, params
from veskar.association import Study, Table, glm_columns, inverse_cross_product, scan_step
from veskar.markers import Markers

__all__ = ["FarmCpuScanner"]

log = logging.getLogger("veskar")


def genome_positions(chrom: np.ndarray, pos: np.ndarray) -> np.ndarray:
    """Positions made distinct across chromosomes, so that no bin spans two of them: each
    chromosome starts at a multiple of 10^12 (a multiple of every bin size in use)."""
    _, first = np.unique(chrom, return_index=True)
    rank = np.empty(len(first), dtype=np.int64)
    rank[np.argsort(first)] = np.arange(len(first))
    _, code = np.unique(chrom, return_inverse=True)
    return np.ascontiguousarray(rank[code] * 10**12 + pos, dtype=np.int64)


class FarmCpuScanner:
    """FarmCPU's rounds, then the scan with the last round's pseudo-QTNs as covariates."""

    columns: tuple[str, ...] = ("BETA", "SE", "T_STAT", "P")

    def __init__(
        self,
        study: Study,
        *,
        bin_sizes: Sequence[int] = (10_000, 100_000, 1_000_000),
        lead_counts: Sequence[int] = (5, 10, 20),
        p_threshold: float | None = None,
        ld_threshold: float = 0.7,
        max_rounds: int = 10,
    ):
        max_rounds = params.count("max_rounds", max_rounds, 1)
        if not bin_sizes or not lead_counts:
            raise ValueError("farmcpu: bin_sizes and lead_counts must not be empty")
        self.study = study
        self.markers = study.markers
        self.y = np.ascontiguousarray(study.matched.y, dtype=np.float64)
        self.covar = np.ascontiguousarray(study.x, dtype=np.float64)
        self.n_samples = study.source.n_samples
        # The kept markers' numbers and genome positions, from a first pass.
        index, chrom, pos = [], [], []
        for block in self.markers.blocks():
            if len(block) and block.sites is not None:
                index.append(block.index)
                chrom.append(block.sites["#CHROM"])
                pos.append(np.asarray(block.sites["POS"], dtype=np.int64))
        self.index = np.concatenate(index) if index else np.zeros(0, np.int64)
        self.pos = (genome_positions(np.concatenate(chrom), np.concatenate(pos)) if index
                    else np.zeros(0, np.int64))
        m = len(self.index)
        threshold = 0.01 / max(m, 1) if p_threshold is None else float(p_threshold)
        q0 = self.covar.shape[1]
        qtns: list[int] = []  # positions among the kept markers
        earlier: list[list[int]] = []  # the sets of the rounds before this one
        rounds = 0
        converged = False
        self.repeats = 0  # the earlier round whose set came back, if the rounds cycled
        while True:
            rounds += 1
            self._use(qtns)
            p, qtn_p = self._scan_all(q0)
            self.qtn_p = [float(np.nanmedian(qtn_p[:, j])) for j in range(len(qtns))]
            for row, value in zip(qtns, self.qtn_p):
                p[row] = value
            if m == 0 or np.min(p) > threshold:
                converged = True
                break
            if rounds >= max_rounds:
                break
            chosen = self._select(p, qtns, threshold, bin_sizes, lead_counts, ld_threshold)
            if chosen == qtns:
                converged = True
                break
            if chosen in earlier:
                self.repeats = earlier.index(chosen) + 1
                break
            earlier.append(qtns)
            qtns = chosen
        self.p = p
        self.max_rounds = max_rounds
        self.attrs: dict[str, Any] = {"ROUNDS": rounds, "PSEUDO_QTNS": len(self.qtns), "CONVERGED": converged}

    def _select(self, p: np.ndarray, qtns: list[int], threshold: float, bin_sizes: Sequence[int],
                lead_counts: Sequence[int], ld_threshold: float) -> list[int]:
        """The next round's pseudo-QTNs: REM's leads that pass the threshold and the current
        pseudo-QTNs, less those SUPER drops for a more significant marker in linkage."""
        leads = [r for r in self._rem(p, bin_sizes, lead_counts) if p[r] <= threshold]
        rows = np.array(sorted(set(leads) | set(qtns), key=lambda r: (-p[r], r)), np.int64)
        taken = self.markers.take(self.index[rows])
        keep = _core.farmcpu_super_packed(np.arange(len(rows), dtype=np.int64), p[rows], taken.rows, self.n_samples,
                                          taken.row_flip, taken.row_maf, sample_indices=self.markers.indices,
                                          thr=ld_threshold)
        return sorted(int(r) for r, k in zip(rows, keep) if k)

    def _use(self, qtns: list[int]) -> None:
        """The design of a scan: the covariates, then the pseudo-QTNs' dosages of A1."""
        self.qtns = list(qtns)
        x = self.covar
        if qtns:
            taken = self.markers.take(self.index[np.array(qtns, np.int64)])
            dosages = _core.bed_packed_decode_rows_f32(taken.rows, self.n_samples, np.arange(len(qtns), dtype=np.int64),
                                                       taken.row_flip, taken.row_maf,
                                                       sample_indices=self.markers.indices)
            x = np.column_stack([x, dosages.T.astype(np.float64)])
        self.x = np.ascontiguousarray(x)
        self.ixx = inverse_cross_product(self.x)

    def _glm(self, markers: Markers) -> np.ndarray:
        s = self.study
        return _core.glmf32_packed(self.y, self.x, self.ixx, markers.rows, self.n_samples, markers.row_flip,
                                   markers.row_maf, sample_indices=self.markers.indices,
                                   step=scan_step(len(markers), s.threads), threads=s.threads)

    def _scan_all(self, q0: int) -> tuple[np.ndarray, np.ndarray]:
        """Marker p-values (1 where the marker has none) and, per marker, the p-values of the
        pseudo-QTNs' covariates (the columns after the q0 others)."""
        ps, covs = [], []
        for block in self.markers.blocks(sites=False):
            if not len(block):
                continue
            out = self._glm(block)
            ps.append(out[:, -1])
            covs.append(out[:, 2 + q0:-1])
        if not ps:
            return np.zeros(0), np.zeros((0, len(self.qtns)))
        p = np.concatenate(ps)
        return np.where(np.isnan(p), 1.0, p), np.concatenate(covs)

    def _rem(self, p: np.ndarray, bin_sizes: Sequence[int], lead_counts: Sequence[int]) -> list[int]:
        """REM over every bin size and lead count; the leads of the smallest -2 log-likelihood.
        Only the markers that lead a bin at some size can be chosen, so the kernel sees those alone
        (their packed rows read by number), in marker order."""
        best = np.zeros(len(p), dtype=bool)
        for size in bin_sizes:
            bins = self.pos // int(size)
            order = np.lexsort((p, bins))
            first = np.r_[True, bins[order][1:] != bins[order][:-1]]
            lowest = np.repeat(p[order][first], np.diff(np.r_[np.flatnonzero(first), len(p)]))
            best[order[p[order] == lowest]] = True
        subset = np.flatnonzero(best).astype(np.int64)
        taken = self.markers.take(self.index[subset])
        sp, spos = np.ascontiguousarray(p[subset]), np.ascontiguousarray(self.pos[subset])
        choices = [
            _core.farmcpu_rem_packed(int(size), int(count), sp, spos, taken.rows, self.n_samples, taken.row_flip,
                                     taken.row_maf, self.y, self.covar, sample_indices=self.markers.indices)
            for size in bin_sizes
            for count in lead_counts
        ]
        _, leads = min(choices, key=lambda choice: choice[0])
        return [int(subset[i]) for i in leads]

    def scan(self, markers: Markers) -> np.ndarray:
        return glm_columns(self._glm(markers))

    def finish(self, table: Table) -> None:
        """The pseudo-QTNs' rows: collinear with their own covariate, they take its p-value; their
        IDs go to the table's attrs."""
        rows = [table.position(int(self.index[r])) for r in self.qtns]
        for row, value in zip(rows, self.qtn_p):
            if row is not None:
                table.columns["P"][row] = value
        ids = [str(table.columns["ID"][row]) for row in rows if row is not None] if "ID" in table.columns else []
        table.attrs["PSEUDO_QTN_IDS"] = ids
        rounds = self.attrs["ROUNDS"]
        chosen = f"pseudo-QTNs ({len(ids)})" + (": " + " ".join(ids) if ids else "")
        if self.attrs["CONVERGED"]:
            log.info("FarmCPU converged at round %d; %s", rounds, chosen)
        elif self.repeats:
            log.warning("FarmCPU did not converge: the pseudo-QTNs chosen after round %d are those of round %d, a "
                        "cycle; the table uses round %d's %s", rounds, self.repeats, rounds, chosen)
        else:
            log.warning("FarmCPU did not converge: max_rounds=%d reached; the table uses the last round's %s",
                        self.max_rounds, chosen)
