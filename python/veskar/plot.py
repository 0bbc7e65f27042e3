"""Pictures of the package's tables with matplotlib (imported when a function is called): each
function draws one figure on its own (no pyplot state, the Agg canvas), writes it when given a
path (PNG at 300 dpi, or PDF or SVG by the name's extension), and returns it so callers can look
at or change what it drew. Legends stand beside the axes, never over a point."""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from veskar._api import public

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.figure import Figure

__all__ = ["manhattan", "qq", "principal_components", "ancestry", "bsa_track"]

GENOME_WIDE = 5e-8
# Dots per inch of a PNG: print quality. PDF and SVG are vectors (their rasterised point clouds
# are drawn at this resolution too).
DPI = 300
FORMATS = ("png", "pdf", "svg")
# Where every legend stands: outside the axes, to their right, so that it hides no point.
LEGEND_BESIDE = {"loc": "upper left", "bbox_to_anchor": (1.01, 1.0), "borderaxespad": 0.0}
COLOURS = ("#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf")


def _figure(width: float, height: float, cols: int = 1, rows: int = 1, **kw: Any) -> tuple[Figure, Any]:
    from matplotlib.figure import Figure

    fig = Figure(figsize=(width, height), layout="constrained")
    return fig, fig.subplots(rows, cols, squeeze=False, **kw)


def plot_format(path: str | os.PathLike[str]) -> str:
    """The file format of a plot's path: its extension, one of FORMATS."""
    ext = os.path.splitext(os.fspath(path))[1].lower().lstrip(".")
    if ext not in FORMATS:
        raise ValueError(f"{os.fspath(path)}: a plot is written as {', '.join(FORMATS)} (by the name's extension)")
    return ext


def _save(fig: Figure, path: str | os.PathLike[str] | None) -> Figure:
    """Writes the figure in the format its name says through the package's writer (nothing at the
    name until complete)."""
    if path is not None:
        import io

        from veskar.writer import write_bytes

        data = io.BytesIO()
        fig.savefig(data, format=plot_format(path), dpi=DPI)
        write_bytes(path, data.getbuffer())
    return fig


def _panels(tables: Any) -> dict[str, Any]:
    return dict(tables) if isinstance(tables, Mapping) else {"": tables}


def _genome_axis(chrom: np.ndarray, pos: np.ndarray) -> tuple[np.ndarray, list[float], list[str]]:
    """One axis across chromosomes in their order of appearance: each marker's place, and each
    chromosome's middle and name for the ticks."""
    pos = np.asarray(pos, dtype=np.float64)
    x = np.empty_like(pos)
    offset, ticks, names = 0.0, [], []
    gap = 0.02 * (pos.max() - pos.min()) if len(pos) else 0.0
    for c in dict.fromkeys(chrom.tolist()):
        on = chrom == c
        x[on] = pos[on] - pos[on].min() + offset
        ticks.append(offset + (pos[on].max() - pos[on].min()) / 2)
        names.append(str(c))
        offset += pos[on].max() - pos[on].min() + max(gap, 1.0)
    return x, ticks, names


@public
def manhattan(
    tables: pd.DataFrame | Mapping[str, pd.DataFrame],
    path: str | os.PathLike[str] | None = None,
    p: str = "P",
    line: float = GENOME_WIDE,
    top: int = 5,
    highlight: Sequence[str] = (),
) -> Figure:
    """Manhattan plot: -log10 p of every marker along the genome.

    Chromosomes follow each other in their order in the table, in alternating colours, with a
    tick at each one's middle; a dashed line marks `line`; the `top` markers with the smallest
    p-values below it are labelled with their IDs.

    Parameters
    ----------
    tables : pandas.DataFrame or mapping of str to DataFrame
        A table of ``veskar.gwas`` (columns ``#CHROM``, ``POS``, ``ID`` and `p`), or several by
        title, one panel each on a shared axis.
    path : str or os.PathLike, optional
        Writes the figure there: PNG at 300 dpi, or PDF or SVG, by the name's extension.
    p : str, default "P"
        The p-value column.
    line : float, default 5e-8
        The genome-wide significance line.
    top : int, default 5
        Most markers labelled per panel (only those below `line`).
    highlight : sequence of str, default ()
        Marker IDs ringed in every panel (known causal markers, say).

    Returns
    -------
    matplotlib.figure.Figure
        The figure, one axes per panel.

    Raises
    ------
    KeyError
        A table without one of the columns.

    Examples
    --------
    >>> import pandas as pd
    >>> t = pd.DataFrame({"#CHROM": ["1", "1", "2"], "POS": [10, 20, 5], "ID": ["a", "b", "c"],
    ...                   "P": [0.5, 1e-9, 0.01]})
    >>> ax = veskar.plot.manhattan(t).axes[0]
    >>> [tick.get_text() for tick in ax.get_xticklabels()], [x.get_text() for x in ax.texts]
    (['1', '2'], ['b'])
    """
    panels = _panels(tables)
    fig, axes = _figure(10, 3.2 * len(panels), rows=len(panels), sharex=True)
    for ax, (title, t) in zip(axes[:, 0], panels.items()):
        chrom = t["#CHROM"].astype(str).to_numpy()
        one = len(set(chrom.tolist())) == 1
        if one:  # a single chromosome: its positions, in Mb
            x = t["POS"].to_numpy(dtype=np.float64) / 1e6
            ticks: list[float] = []
            names = [str(chrom[0])]
        else:
            x, ticks, names = _genome_axis(chrom, t["POS"].to_numpy())
        pv = t[p].to_numpy(dtype=np.float64)
        y = -np.log10(pv)
        order = {c: k for k, c in enumerate(names)}
        colour = [COLOURS[order[c] % 2] for c in chrom.tolist()]
        ax.scatter(x, y, s=4, c=colour, linewidths=0, rasterized=True)
        ax.axhline(-np.log10(line), color="grey", lw=0.8, ls="--", label=f"p = {line:g}")
        ids = t["ID"].astype(str).to_numpy()
        ring = np.isin(ids, list(highlight))
        if ring.any():
            ax.scatter(x[ring], y[ring], s=60, facecolors="none", edgecolors="black", linewidths=1.2,
                       label="highlighted")
        hits = np.flatnonzero(pv < line)
        for i in hits[np.argsort(pv[hits], kind="stable")][:top]:
            ax.annotate(ids[i], (x[i], y[i]), xytext=(3, 3), textcoords="offset points", fontsize=7)
        finite = y[np.isfinite(y)]
        ax.set_ylim(0, max(finite.max() if finite.size else 1.0, -np.log10(line)) * 1.1)
        if not one:
            ax.set_xticks(ticks, names)
        ax.set_ylabel(r"$-\log_{10}\,p$")
        if title:
            ax.set_title(title, fontsize=10)
        ax.legend(fontsize=8, **LEGEND_BESIDE)
    last = axes[-1, 0]
    if len({str(c) for t in panels.values() for c in t["#CHROM"]}) == 1:
        last.set_xlabel(f"position on chromosome {next(iter(panels.values()))['#CHROM'].iloc[0]} (Mb)")
    else:
        last.set_xlabel("chromosome")
    return _save(fig, path)


def inflation(pvalues: np.ndarray) -> float:
    """λGC: the median 1-df chi-square statistic of the p-values over its expected median."""
    from scipy import stats

    pv = pvalues[np.isfinite(pvalues)]
    return float(np.median(stats.chi2.isf(pv, 1)) / stats.chi2.ppf(0.5, 1))


@public
def qq(tables: pd.DataFrame | Mapping[str, pd.DataFrame], path: str | os.PathLike[str] | None = None,
       p: str = "P") -> Figure:
    """QQ plot: observed against expected -log10 p, with the 95 % band of uniform p-values and
    each scan's genomic inflation λGC in its legend.

    Parameters
    ----------
    tables : pandas.DataFrame or mapping of str to DataFrame
        A table of ``veskar.gwas``, or several by label on the same axes.
    path : str or os.PathLike, optional
        Writes the figure there: PNG at 300 dpi, or PDF or SVG, by the name's extension.
    p : str, default "P"
        The p-value column; missing values are left out.

    Returns
    -------
    matplotlib.figure.Figure
        The figure (one axes).

    Raises
    ------
    KeyError
        A table without the column.

    Examples
    --------
    >>> import pandas as pd
    >>> t = pd.DataFrame({"P": np.linspace(0.01, 1, 100)})
    >>> ax = veskar.plot.qq(t).axes[0]
    >>> ax.get_xlabel(), ax.get_legend().get_texts()[0].get_text()
    ('expected $-\\\\log_{10}\\\\,p$', 'λGC = 0.98')
    """
    from scipy import stats

    fig, axes = _figure(7.5, 5.5)
    ax = axes[0, 0]
    right, top, longest = 0.0, 0.0, 0
    for k, (label, t) in enumerate(_panels(tables).items()):
        pv = t[p].to_numpy(dtype=np.float64)
        pv = np.sort(pv[np.isfinite(pv)])
        n = len(pv)
        expected = -np.log10((np.arange(1, n + 1) - 0.5) / n)
        observed = -np.log10(pv)
        name = f"λGC = {inflation(pv):.2f}"
        ax.scatter(expected, observed, s=5, color=COLOURS[k % len(COLOURS)], linewidths=0, rasterized=True,
                   label=f"{label} ({name})" if label else name)
        right = max(right, expected.max(initial=0))
        top = max(top, observed[np.isfinite(observed)].max(initial=0))
        longest = max(longest, n)
    if longest:
        # The i-th smallest of n uniform p-values follows Beta(i, n - i + 1).
        i = np.arange(1, longest + 1)
        lo, hi = stats.beta.ppf(0.975, i, longest - i + 1), stats.beta.ppf(0.025, i, longest - i + 1)
        ax.fill_between(-np.log10((i - 0.5) / longest), -np.log10(lo), -np.log10(hi), color="grey", alpha=0.25,
                        linewidth=0, label="95 % band")
    # Each axis to its own data: the strongest hit lies far above what uniform p-values expect.
    ax.plot([0, right], [0, right], color="grey", lw=0.8, ls="--")
    ax.set_xlim(0, right * 1.03 or 1.0)
    ax.set_ylim(0, max(top, right) * 1.05 or 1.0)
    ax.set_xlabel(r"expected $-\log_{10}\,p$")
    ax.set_ylabel(r"observed $-\log_{10}\,p$")
    ax.legend(fontsize=8, markerscale=3, **LEGEND_BESIDE)
    return _save(fig, path)


def _groups(groups: Any, index: Any) -> np.ndarray | None:
    """Group labels in the samples' order: a mapping or Series by IID, or a sequence in order."""
    if groups is None:
        return None
    if hasattr(groups, "reindex"):
        return np.asarray(groups.reindex(index).astype(str))
    if isinstance(groups, Mapping):
        return np.array([str(groups[i]) for i in index])
    labels = np.asarray(groups).astype(str)
    if len(labels) != len(index):
        raise ValueError(f"groups: {len(labels)} labels for {len(index)} samples")
    return labels


@public
def principal_components(result: Any, path: str | os.PathLike[str] | None = None, groups: Any = None) -> Figure:
    """PC1 against PC2 of every sample, and the scree plot of the components' shares of variance.

    Parameters
    ----------
    result : PCAResult
        The result of ``veskar.pca`` (at least two components).
    path : str or os.PathLike, optional
        Writes the figure there: PNG at 300 dpi, or PDF or SVG, by the name's extension.
    groups : pandas.Series, mapping or sequence, optional
        A label per sample (by IID, or in the samples' order): one colour each.

    Returns
    -------
    matplotlib.figure.Figure
        Two axes: the samples, then the scree plot.

    Raises
    ------
    ValueError
        Fewer than two components, or `groups` of another length.

    Examples
    --------
    >>> import pandas as pd
    >>> from veskar.structure import PCAResult
    >>> pcs = pd.DataFrame({"PC1": [1.0, -1.0, 0.0], "PC2": [0.0, 1.0, -1.0]}, index=["a", "b", "c"])
    >>> res = PCAResult(pcs, np.array([2.0, 1.0]), np.array([0.5, 0.25]), 10)
    >>> points, scree = veskar.plot.principal_components(res).axes
    >>> points.get_xlabel(), scree.get_ylabel()
    ('PC1 (50.0 %)', 'share of variance (%)')
    """
    pcs = result.pcs
    if pcs.shape[1] < 2:
        raise ValueError("the PC plot needs at least two components")
    share = 100 * np.asarray(result.explained_variance_ratio, dtype=np.float64)
    fig, axes = _figure(11, 5, cols=2, width_ratios=[3, 2])
    ax, scree = axes[0]
    labels = _groups(groups, pcs.index)
    xy = pcs.iloc[:, :2].to_numpy()
    if labels is None:
        ax.scatter(xy[:, 0], xy[:, 1], s=10, alpha=0.7, color=COLOURS[0], linewidths=0)
    else:
        for k, name in enumerate(dict.fromkeys(labels.tolist())):
            on = labels == name
            ax.scatter(xy[on, 0], xy[on, 1], s=10, alpha=0.7, color=COLOURS[k % len(COLOURS)], linewidths=0,
                       label=name)
        ax.legend(fontsize=8, markerscale=2, **LEGEND_BESIDE)
    ax.set_xlabel(f"PC1 ({share[0]:.1f} %)")
    ax.set_ylabel(f"PC2 ({share[1]:.1f} %)")
    ax.set_title("principal components")
    from matplotlib.ticker import MaxNLocator

    scree.bar(np.arange(1, len(share) + 1), share, color=COLOURS[0])
    scree.xaxis.set_major_locator(MaxNLocator(integer=True))
    scree.set_xlabel("component")
    scree.set_ylabel("share of variance (%)")
    scree.set_title("scree")
    return _save(fig, path)


def ancestry_order(q: np.ndarray, labels: np.ndarray | None) -> np.ndarray:
    """Samples grouped (in the groups' order of appearance) and sorted within a group by its
    largest mean component; without groups, by each sample's largest component, then its share."""
    if labels is None:
        main = np.argmax(q, axis=1)
        return np.lexsort((-q[np.arange(len(q)), main], main))
    parts = []
    for name in dict.fromkeys(labels.tolist()):
        idx = np.flatnonzero(labels == name)
        lead = int(np.argmax(q[idx].mean(axis=0)))
        parts.append(idx[np.argsort(-q[idx, lead], kind="stable")])
    return np.concatenate(parts)


@public
def ancestry(q: pd.DataFrame, path: str | os.PathLike[str] | None = None, groups: Any = None) -> Figure:
    """Ancestry proportions as stacked bars, one per sample, sorted by the largest component
    (within each group when groups are given, the groups separated by lines).

    Parameters
    ----------
    q : pandas.DataFrame
        Proportions, a row per sample (``veskar.admixture(...).q``).
    path : str or os.PathLike, optional
        Writes the figure there: PNG at 300 dpi, or PDF or SVG, by the name's extension.
    groups : pandas.Series, mapping or sequence, optional
        A label per sample (by IID, or in the rows' order).

    Returns
    -------
    matplotlib.figure.Figure
        The figure (one axes, a bar container per component).

    Raises
    ------
    ValueError
        `groups` of another length.

    Examples
    --------
    >>> import pandas as pd
    >>> q = pd.DataFrame({"K1": [0.2, 0.9, 0.6], "K2": [0.8, 0.1, 0.4]}, index=["a", "b", "c"])
    >>> ax = veskar.plot.ancestry(q).axes[0]
    >>> [float(round(b.get_height(), 1)) for b in ax.containers[0]]
    [0.9, 0.6, 0.2]
    """
    values = q.to_numpy(dtype=np.float64)
    labels = _groups(groups, q.index)
    order = ancestry_order(values, labels)
    fig, axes = _figure(10, 3.4)
    ax = axes[0, 0]
    x = np.arange(len(order))
    bottom = np.zeros(len(order))
    for c, name in enumerate(q.columns):
        ax.bar(x, values[order, c], bottom=bottom, width=1.0, color=COLOURS[c % len(COLOURS)], linewidth=0,
               label=str(name))
        bottom += values[order, c]
    if labels is not None:
        sizes = [int(np.sum(labels == g)) for g in dict.fromkeys(labels.tolist())]
        edges = np.cumsum(sizes)
        for e in edges[:-1]:
            ax.axvline(e - 0.5, color="black", lw=1)
        ax.set_xticks(edges - np.asarray(sizes) / 2 - 0.5, list(dict.fromkeys(labels.tolist())))
        ax.set_xlabel("samples by group")
    else:
        ax.set_xticks([])
        ax.set_xlabel("samples")
    ax.set_xlim(-0.5, len(order) - 0.5)
    ax.set_ylim(0, 1)
    ax.set_ylabel("ancestry proportion")
    ax.set_title(f"ancestry, K = {q.shape[1]}")
    ax.legend(loc="center left", bbox_to_anchor=(1.0, 0.5), fontsize=8, frameon=False)
    return _save(fig, path)


def _delta_column(t: pd.DataFrame) -> str:
    for c in t.columns:
        if str(c).startswith("Delta.SNPindex"):
            return str(c)
    raise KeyError("no Delta.SNPindex column")


@public
def bsa_track(raw: pd.DataFrame | str | os.PathLike[str], smooth: pd.DataFrame | str | os.PathLike[str] | None = None,
              path: str | os.PathLike[str] | None = None,
              planted: tuple[str, int] | None = None) -> Figure:
    """The ΔSNP-index of bulk-segregant analysis along the genome: each variant (points), the
    window means (a line per chromosome) and the bounds within which 95 % and 99 % of the
    variants' values fall.

    Parameters
    ----------
    raw : pandas.DataFrame, str or os.PathLike
        The variants' table of ``veskar.preprocess_bsa``, its ``_raw.tsv`` (by path, or read with
        ``pandas.read_csv(..., sep="\\t")``): columns ``chr``, ``pos_raw`` and
        ``Delta.SNPindex(...)``.
    smooth : pandas.DataFrame, str or os.PathLike, optional
        Its ``_smooth.tsv``, the same columns a row per window.
    path : str or os.PathLike, optional
        Writes the figure there: PNG at 300 dpi, or PDF or SVG, by the name's extension.
    planted : (str, int), optional
        A chromosome and position to mark (a known locus).

    Returns
    -------
    matplotlib.figure.Figure
        The figure (one axes).

    Raises
    ------
    KeyError
        A table without one of the columns.

    Examples
    --------
    >>> import pandas as pd
    >>> raw = pd.DataFrame({"chr": ["1"] * 50 + ["2"] * 50, "pos_raw": list(range(0, 5000, 100)) * 2,
    ...                     "Delta.SNPindex(b-a)": np.linspace(-0.5, 0.5, 100)})
    >>> ax = veskar.plot.bsa_track(raw).axes[0]
    >>> [t.get_text() for t in ax.get_xticklabels()], len(ax.get_legend().get_texts())
    (['1', '2'], 3)
    """
    import pandas as pd

    table: pd.DataFrame = pd.read_csv(raw, sep="\t") if isinstance(raw, (str, os.PathLike)) else raw
    windows: pd.DataFrame | None = pd.read_csv(smooth, sep="\t") if isinstance(smooth, (str, os.PathLike)) else smooth
    chrom = table["chr"].astype(str).to_numpy()
    pos = table["pos_raw"].to_numpy(dtype=np.float64)
    delta = table[_delta_column(table)].to_numpy(dtype=np.float64)
    x, ticks, names = _genome_axis(chrom, pos)
    fig, axes = _figure(10, 3.6)
    ax = axes[0, 0]
    ax.scatter(x, delta, s=3, color="lightgrey", linewidths=0, rasterized=True, label="variants")
    start = {c: float(x[chrom == c].min() - pos[chrom == c].min()) for c in names}
    if windows is not None and len(windows):
        schrom = windows["chr"].astype(str).to_numpy()
        spos = windows["pos_raw"].to_numpy(dtype=np.float64)
        sdelta = windows[_delta_column(windows)].to_numpy(dtype=np.float64)
        for k, c in enumerate(dict.fromkeys(schrom.tolist())):
            on = schrom == c
            # One colour for every chromosome's line: the one the legend names.
            ax.plot(spos[on] + start.get(c, 0.0), sdelta[on], color=COLOURS[1], lw=1.8,
                    label="window mean" if k == 0 else None)
    finite = delta[np.isfinite(delta)]
    for level, style in ((95, "--"), (99, ":")):
        lo, hi = np.quantile(finite, [(1 - level / 100) / 2, 1 - (1 - level / 100) / 2])
        ax.axhline(hi, color="black", lw=0.8, ls=style, label=f"{level} % of variants")
        ax.axhline(lo, color="black", lw=0.8, ls=style)
    if planted is not None:
        ax.axvline(planted[1] + start[str(planted[0])], color="purple", ls="-.", lw=1, label="planted locus")
    ax.axhline(0, color="grey", lw=0.6)
    ax.set_xticks(ticks, names)
    ax.set_xlabel("chromosome")
    ax.set_ylabel(r"$\Delta$ SNP index")
    ax.legend(fontsize=8, markerscale=3, **LEGEND_BESIDE)
    return _save(fig, path)
