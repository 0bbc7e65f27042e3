"""The demo's pictures: matplotlib on its Agg backend, written as PNG files (never shown on a
screen). Each function draws one figure into `path` and returns the path."""
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
import numpy as np

GENOME_WIDE = 5e-8
COLOURS = ("#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e")


def _save(fig, path) -> Path:
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def _genome_axis(chrom, pos):
    """Positions of markers on one axis across chromosomes (in their order of appearance), with
    each chromosome's middle and name for the ticks."""
    chrom = np.asarray(chrom)
    pos = np.asarray(pos, dtype=np.float64)
    x = np.empty_like(pos)
    offset, ticks, names = 0.0, [], []
    for c in dict.fromkeys(chrom.tolist()):
        on = chrom == c
        x[on] = pos[on] + offset
        ticks.append(offset + (pos[on].min() + pos[on].max()) / 2)
        names.append(str(c))
        offset += pos[on].max() + 0.02 * (pos.max() - pos.min())
    return x, ticks, names


def manhattan(path, chrom, pos, scans, causal=()) -> Path:
    """One panel per scan ({label: p-values}): -log10 p along the genome, the genome-wide line
    at 5e-8 and the causal markers (indices) ringed."""
    x, ticks, names = _genome_axis(chrom, pos)
    chrom = np.asarray(chrom)
    order = {c: k for k, c in enumerate(dict.fromkeys(chrom.tolist()))}
    colour = np.array([COLOURS[order[c] % 2] for c in chrom.tolist()])
    fig, axes = plt.subplots(len(scans), 1, figsize=(10, 3.2 * len(scans)), sharex=True, squeeze=False)
    top = max(-np.log10(np.nanmin(p)) for p in scans.values())
    for ax, (label, p) in zip(axes[:, 0], scans.items()):
        y = -np.log10(p)
        ax.scatter(x, y, s=3, c=colour, linewidths=0, rasterized=True)
        ax.axhline(-np.log10(GENOME_WIDE), color="grey", lw=0.8, ls="--", label="p = 5e-8")
        if len(causal):
            ax.scatter(x[list(causal)], y[list(causal)], s=60, facecolors="none", edgecolors="black",
                       linewidths=1.2, label="causal markers")
        ax.set_ylim(0, top * 1.08)
        ax.set_ylabel(r"$-\log_{10}\,p$")
        ax.set_title(label, fontsize=10)
        ax.legend(loc="upper right", fontsize=8)
    ax = axes[-1, 0]
    if len(names) > 1:
        ax.set_xticks(ticks, names)
        ax.set_xlabel("chromosome")
    else:
        ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v / 1e6:g}"))
        ax.set_xlabel(f"position on chromosome {names[0]} (Mb)")
    fig.suptitle("GWAS: Manhattan plot")
    fig.tight_layout()
    return _save(fig, path)


def qq(path, scans) -> Path:
    """Observed against expected -log10 p of each scan ({label: p-values})."""
    fig, ax = plt.subplots(figsize=(5.5, 5.5))
    top = 0.0
    for k, (label, p) in enumerate(scans.items()):
        p = np.sort(p[np.isfinite(p)])
        expected = -np.log10((np.arange(1, len(p) + 1) - 0.5) / len(p))
        observed = -np.log10(p)
        ax.scatter(expected, observed, s=4, color=COLOURS[k % len(COLOURS)], linewidths=0, rasterized=True,
                   label=label)
        top = max(top, expected.max(), observed.max())
    ax.plot([0, top], [0, top], color="grey", lw=0.8, ls="--")
    ax.set_xlabel(r"expected $-\log_{10}\,p$")
    ax.set_ylabel(r"observed $-\log_{10}\,p$")
    ax.set_title("GWAS: QQ plot")
    ax.legend(loc="upper left", fontsize=8, markerscale=3)
    fig.tight_layout()
    return _save(fig, path)


def principal_components(path, pcs, pop, names) -> Path:
    """PC1 against PC2 of every sample, coloured by its population."""
    fig, ax = plt.subplots(figsize=(6, 5.5))
    for k, name in enumerate(names):
        on = pop == k
        ax.scatter(pcs[on, 0], pcs[on, 1], s=8, alpha=0.7, color=COLOURS[k % len(COLOURS)], linewidths=0,
                   label=name)
    ax.set_xlabel("PC1")
    ax.set_ylabel("PC2")
    ax.set_title("Principal components by population")
    ax.legend(title="population", fontsize=8, markerscale=2)
    fig.tight_layout()
    return _save(fig, path)


def admixture(path, q, labels, names) -> Path:
    """Ancestry proportions of every sample as stacked bars, grouped by population and sorted
    within it by its main component."""
    k = q.shape[1]
    lead = np.argmax(np.vstack([q[labels == i].mean(axis=0) for i in range(len(names))]), axis=1)
    order = np.concatenate([np.flatnonzero(labels == i)[np.argsort(-q[labels == i, lead[i]], kind="stable")]
                            for i in range(len(names))])
    fig, ax = plt.subplots(figsize=(10, 3.2))
    x = np.arange(len(order))
    bottom = np.zeros(len(order))
    for c in range(k):
        ax.bar(x, q[order, c], bottom=bottom, width=1.0, color=COLOURS[c % len(COLOURS)], linewidth=0,
               label=f"ancestry {c + 1}")
        bottom += q[order, c]
    edges = np.cumsum([np.sum(labels == i) for i in range(len(names))])
    for e in edges[:-1]:
        ax.axvline(e - 0.5, color="black", lw=1)
    ax.set_xticks(edges - np.diff(np.concatenate([[0], edges])) / 2 - 0.5, names)
    ax.set_xlim(-0.5, len(order) - 0.5)
    ax.set_ylim(0, 1)
    ax.set_xlabel("samples by population")
    ax.set_ylabel("ancestry proportion")
    ax.set_title(f"ADMIXTURE fit, K = {k}")
    ax.legend(loc="center left", bbox_to_anchor=(1.0, 0.5), fontsize=8, frameon=False)
    fig.tight_layout()
    return _save(fig, path)


def bsa_track(path, raw, smooth, planted=None) -> Path:
    """The per-variant delta SNP index (points) and its sliding-window mean (line) along the
    genome; `raw` and `smooth` are (chromosome, position, delta) columns, `planted` a
    (chromosome, position) to mark."""
    x_raw, ticks, names = _genome_axis(raw[0], raw[1])
    fig, ax = plt.subplots(figsize=(10, 3.6))
    ax.scatter(x_raw, raw[2], s=2, color="lightgrey", linewidths=0, rasterized=True, label="variants")
    offsets = {c: x - p for c, x, p in zip(raw[0], x_raw, raw[1])}
    chrom = np.asarray(smooth[0])
    for k, c in enumerate(dict.fromkeys(chrom.tolist())):
        on = chrom == c
        ax.plot(np.asarray(smooth[1])[on] + offsets[c], np.asarray(smooth[2])[on], color=COLOURS[k % 2], lw=1.8,
                label="window mean" if k == 0 else None)
    if planted is not None:
        ax.axvline(planted[1] + offsets[planted[0]], color="black", ls=":", lw=1, label="planted locus")
    ax.axhline(0, color="grey", lw=0.6)
    ax.set_xticks(ticks, names)
    ax.set_xlabel("chromosome")
    ax.set_ylabel(r"$\Delta$ SNP index")
    ax.set_title("Bulk-segregant analysis: smoothed $\\Delta$ SNP index")
    ax.legend(loc="lower left", fontsize=8, markerscale=3)
    fig.tight_layout()
    return _save(fig, path)
