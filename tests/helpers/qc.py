"""Per-marker quality control restated in numpy, for comparison with the readers."""
import numpy as np


def qc_reference(geno, maf=0.0, max_missing=1.0, fill=True, het_filter=False, het_thr=0.02):
    """geno: markers x samples dosages of alt (negative = missing).

    Returns (kept marker indices, float32 rows as the readers give them, flipped flags of the kept).
    Thresholds are single precision widened to double; sums and rates in double.
    """
    f32 = lambda x: float(np.float32(x))  # noqa: E731
    maf, max_missing, het_thr = f32(maf), f32(max_missing), f32(het_thr)
    kept, rows, flips = [], [], []
    for i, row in enumerate(np.asarray(geno, dtype=np.float32)):
        v = row.copy()
        n = v.size
        obs = v >= 0
        n_obs = int(obs.sum())
        if n == 0 or 1.0 - n_obs / n > max_missing:
            continue
        if n_obs == 0:
            if maf > 0:
                continue
            kept.append(i)
            rows.append(np.zeros(n, np.float32) if fill else v)
            flips.append(False)
            continue
        if het_filter:
            rate = np.count_nonzero(np.abs(v[obs] - np.float32(1)) < np.float32(1e-6)) / n_obs
            if rate < het_thr or rate > 1 - het_thr:
                continue
        s = float(v[obs].astype(np.float64).sum())
        p = s / (2 * n_obs)
        flip = p > 0.5
        if flip:
            v[obs] = 2 - v[obs]
            s = 2 * n_obs - s
            p = s / (2 * n_obs)
        if min(p, 1 - p) < maf:
            continue
        if fill:
            v[~obs] = np.float32(s / n_obs)
        kept.append(i)
        rows.append(v)
        flips.append(flip)
    n_cols = np.asarray(geno).shape[1]
    out = np.array(rows, dtype=np.float32).reshape(len(rows), n_cols)
    return kept, out, flips


def reader_qc_reference(geno, kw):
    """qc_reference for a chunk reader opened with the keyword arguments `kw`, with the readers'
    defaults (mean fill on, additive model); sample selections in `kw` are not applied here."""
    return qc_reference(geno, maf=kw.get("maf_threshold", 0.0), max_missing=kw.get("max_missing_rate", 1.0),
                        fill=kw.get("fill_missing", True), het_filter=kw.get("model", "add").lower() != "add",
                        het_thr=kw.get("het_threshold", 0.02))
