"""FarmCPU, the multi-locus GWAS, as a short loop in Python over veskar's compiled steps.

Each round:
  1. a fixed-effect scan of every marker (glmf32_packed) with the current pseudo-QTNs as
     covariates; a pseudo-QTN's own row is collinear with its covariate, so it takes the
     p-value of that covariate instead;
  2. REM (farmcpu_rem_packed): for every bin size and lead count, the leads (best marker of
     each position bin, most significant bins first) are scored by a likelihood whose kinship is
     spanned by them; the choice with the smallest -2 log-likelihood gives the candidates;
  3. SUPER (farmcpu_super_packed): the candidates that pass the threshold and the current
     pseudo-QTNs, listed from the largest p-value to the smallest, lose every member in linkage
     (|r| >= ld_threshold) with a more significant one; the rest are the next pseudo-QTNs.
A pseudo-QTN need not pass the threshold again: given the others its covariate is often weak,
and dropping it for that brings it back a round later, the set alternating for ever.
The loop converges when a round chooses the set it scanned with, or when no marker passes the
threshold; it stops unsettled at max_rounds, or when a round chooses a set of an earlier round (a
cycle).
"""
import numpy as np

import veskar


def glm_scan(y, x, packed, n_samples, flip, maf):
    """(m, q + 3) table of glmf32_packed: effect, standard error, then the p-values of the q
    covariates and of the marker."""
    return veskar.glmf32_packed(y, x, np.linalg.inv(x.T @ x), packed, n_samples, flip, maf)


def farmcpu(packed, n_samples, flip, maf, y, covar, pos, bin_sizes=(10_000, 100_000, 1_000_000),
            lead_counts=(5, 10, 20), p_threshold=None, ld_threshold=0.7, max_rounds=10):
    """Runs FarmCPU on packed genotypes (rows as load_bed_2bit_packed gives them, counted allele
    per `flip`, missing calls filled with 2 * maf). Returns (p-values of every marker,
    pseudo-QTN rows, rounds run, whether the rounds converged)."""
    m = packed.shape[0]
    threshold = 0.01 / m if p_threshold is None else p_threshold
    q0 = covar.shape[1]
    qtns, earlier = [], []
    p = None
    rounds = 0
    while True:
        rounds += 1
        x = covar
        if qtns:
            dosages = veskar.bed_packed_decode_rows_f32(packed, n_samples, np.array(qtns, np.int64), flip, maf)
            x = np.column_stack([covar, dosages.T.astype(np.float64)])
        table = glm_scan(y, x, packed, n_samples, flip, maf)
        p = np.where(np.isnan(table[:, -1]), 1.0, table[:, -1])
        for j, row in enumerate(qtns):
            p[row] = np.nanmedian(table[:, 2 + q0 + j])
        if np.min(p) > threshold:
            return p, qtns, rounds, True
        if rounds >= max_rounds:
            return p, qtns, rounds, False

        choices = [veskar.farmcpu_rem_packed(size, count, p, pos, packed, n_samples, flip, maf, y, covar)
                   for size in bin_sizes for count in lead_counts]
        _, leads = min(choices, key=lambda choice: choice[0])  # smallest -2 log-likelihood
        candidates = {r for r in leads if p[r] <= threshold} | set(qtns)
        rows = np.array(sorted(candidates, key=lambda r: (-p[r], r)), np.int64)
        keep = veskar.farmcpu_super_packed(rows, p[rows], packed, n_samples, flip, maf, thr=ld_threshold)
        chosen = sorted(int(r) for r, k in zip(rows, keep) if k)
        if chosen == qtns:
            return p, qtns, rounds, True
        if chosen in earlier:  # a cycle: more rounds would repeat it
            return p, qtns, rounds, False
        earlier.append(qtns)
        qtns = chosen
