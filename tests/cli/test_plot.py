"""veskar.plot: what each figure draws (axes, labels, points, chromosomes), not its pixels."""
import doctest

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import veskar
import veskar.plot as vplot

FUNCTIONS = [vplot.manhattan, vplot.qq, vplot.principal_components, vplot.ancestry, vplot.bsa_track]


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
def test_examples_run(fn):
    for test in doctest.DocTestFinder().find(fn, globs={"veskar": veskar, "np": np}):
        result = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS).run(test)
        assert result.attempted > 0 and result.failed == 0, fn.__name__


def scan_table(rng, chroms=("1", "2", "10", "X"), per=50):
    rows = []
    for c in chroms:
        for i in range(per):
            rows.append((c, 1000 + 100 * i, f"rs{c}_{i}"))
    t = pd.DataFrame(rows, columns=["#CHROM", "POS", "ID"])
    t["P"] = rng.uniform(size=len(t))
    return t


def test_manhattan_draws_chromosomes_points_line_and_top_hits(rng, tmp_path):
    t = scan_table(rng)
    t.loc[7, "P"], t.loc[120, "P"], t.loc[121, "P"] = 1e-12, 1e-9, 1e-10
    t.loc[3, "P"] = np.nan
    fig = vplot.manhattan({"scan": t}, tmp_path / "m.png", top=2, highlight=["rs1_7"])
    assert (tmp_path / "m.png").read_bytes()[:4] == b"\x89PNG"
    (ax,) = fig.axes
    assert [x.get_text() for x in ax.get_xticklabels()] == ["1", "2", "10", "X"]
    assert ax.get_xlabel() == "chromosome"
    points = ax.collections[0]
    assert len(points.get_offsets()) == 200
    # Alternating colours: neighbouring chromosomes differ, every other one is the same.
    colours = points.get_facecolors()
    first = [tuple(colours[k * 50]) for k in range(4)]
    assert first[0] == first[2] and first[1] == first[3] and first[0] != first[1]
    # The x positions keep the chromosomes apart, in order.
    x = points.get_offsets()[:, 0]
    assert all(x[50 * k:50 * (k + 1)].max() < x[50 * (k + 1):50 * (k + 2)].min() for k in range(3))
    assert [line.get_ydata()[0] for line in ax.lines] == [pytest.approx(-np.log10(5e-8))]
    assert [text.get_text() for text in ax.texts] == ["rs1_7", "rs10_21"]
    assert len(ax.collections[1].get_offsets()) == 1  # the highlighted marker


def test_qq_band_and_inflation(rng):
    p = rng.uniform(size=500) ** 1.3  # inflated
    t = pd.DataFrame({"P": np.append(p, np.nan)})
    fig = vplot.qq({"inflated": t})
    (ax,) = fig.axes
    lam = np.median(stats.chi2.isf(p, 1)) / stats.chi2.ppf(0.5, 1)
    assert lam > 1.1
    texts = [x.get_text() for x in ax.get_legend().get_texts()]
    assert texts == [f"inflated (λGC = {lam:.2f})", "95 % band"]
    assert len(ax.collections[0].get_offsets()) == 500
    # The band holds the expected median order statistic and excludes far values.
    band = ax.collections[1].get_paths()[0].vertices
    assert band[:, 1].min() >= 0
    top = band[np.argmax(band[:, 0])]
    assert top[0] == pytest.approx(-np.log10(0.5 / 500))
    assert ax.get_xlabel().startswith("expected") and ax.get_ylabel().startswith("observed")


def test_principal_components_and_scree(rng):
    from veskar.structure import PCAResult

    ids = [f"s{i}" for i in range(30)]
    pcs = pd.DataFrame(rng.normal(size=(30, 4)), index=ids, columns=["PC1", "PC2", "PC3", "PC4"])
    res = PCAResult(pcs, np.array([4.0, 2.0, 1.0, 0.5]), np.array([0.4, 0.2, 0.1, 0.05]), 100)
    groups = pd.Series(["a"] * 10 + ["b"] * 20, index=ids[::-1])
    points, scree = vplot.principal_components(res, groups=groups).axes
    assert points.get_xlabel() == "PC1 (40.0 %)" and points.get_ylabel() == "PC2 (20.0 %)"
    assert [len(c.get_offsets()) for c in points.collections] == [20, 10]  # "b" comes first in IID order
    np.testing.assert_array_equal(points.collections[1].get_offsets(), pcs.iloc[20:, :2].to_numpy())
    assert [b.get_height() for b in scree.patches] == pytest.approx([40, 20, 10, 5])


def test_ancestry_sorted_by_largest_component():
    q = pd.DataFrame({"K1": [0.1, 0.7, 0.2, 0.95, 0.5], "K2": [0.9, 0.3, 0.8, 0.05, 0.5]},
                     index=list("abcde"))
    ax = vplot.ancestry(q).axes[0]
    assert len(ax.containers) == 2 and all(len(c) == 5 for c in ax.containers)
    k1 = [b.get_height() for b in ax.containers[0]]
    # K1-led samples by decreasing K1 (the tie counts as K1), then K2-led by decreasing K2.
    assert k1 == pytest.approx([0.95, 0.7, 0.5, 0.1, 0.2])
    # Groups in their order of appearance; "y" is led by K1, so its K2 shares rise.
    grouped = vplot.ancestry(q, groups=["x", "y", "x", "y", "y"]).axes[0]
    assert [t.get_text() for t in grouped.get_xticklabels()] == ["x", "y"]
    assert [b.get_height() for b in grouped.containers[1]] == pytest.approx([0.9, 0.8, 0.05, 0.3, 0.5])


def test_bsa_track_bounds(rng):
    n = 400
    raw = pd.DataFrame({"chr": ["1"] * 200 + ["2"] * 200, "pos_raw": np.tile(np.arange(200) * 1000, 2),
                        "Delta.SNPindex(b-a)": rng.normal(0, 0.1, n)})
    smooth = raw.iloc[::20].reset_index(drop=True)
    ax = vplot.bsa_track(raw, smooth, planted=("2", 50_000)).axes[0]
    assert [t.get_text() for t in ax.get_xticklabels()] == ["1", "2"]
    assert len(ax.collections[0].get_offsets()) == n
    d = raw["Delta.SNPindex(b-a)"].to_numpy()
    levels = sorted(line.get_ydata()[0] for line in ax.lines if line.get_linestyle() in ("--", ":"))
    want = sorted(np.quantile(d, [0.005, 0.025, 0.975, 0.995]))
    assert levels == pytest.approx(want)
    window_lines = [line for line in ax.lines if len(line.get_xdata()) > 2]
    assert [len(line.get_xdata()) for line in window_lines] == [10, 10]
    labels = [t.get_text() for t in ax.get_legend().get_texts()]
    assert sorted(labels) == ["95 % of variants", "99 % of variants", "planted locus", "variants", "window mean"]


def png_dpi(data):
    """The resolution a PNG states in its pHYs chunk, in dots per inch (None without one)."""
    import struct

    at = 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"pHYs":
            x, y, unit = struct.unpack(">IIB", data[at + 8:at + 17])
            assert unit == 1 and x == y  # per metre, square pixels
            return round(x * 0.0254)
        at += 12 + length
    return None


def points_under(fig, ax, xy):
    """The points (data coordinates of ax) that the figure's legends cover."""
    fig.canvas.draw()
    boxes = [leg.get_window_extent() for a in fig.axes for leg in [a.get_legend()] if leg is not None]
    shown = ax.transData.transform(xy)
    return [tuple(p) for p, s in zip(xy, shown) if any(b.contains(*s) for b in boxes)]


def test_the_quick_start_plots_hide_no_hit_and_are_300_dpi(tmp_path):
    cohort = veskar.simulate(tmp_path / "demo", n_samples=400, n_markers=4000, causal=6, seed=3)
    table = veskar.gwas(cohort.bfile, cohort.pheno, covar=cohort.covar, pcs=3)
    top = table.nsmallest(10, "P")
    man = vplot.manhattan(table, tmp_path / "m.png")
    ax = man.axes[0]
    shown = ax.collections[0].get_offsets()
    hits = shown[top.index.to_numpy()]
    assert points_under(man, ax, hits) == []
    qq = vplot.qq(table, tmp_path / "q.png")
    qax = qq.axes[0]
    cloud = qax.collections[0].get_offsets()
    assert points_under(qq, qax, cloud[-10:]) == []  # the ten largest observed values
    # Each axis to its own data: the expected values end where the observed ones are still far up.
    assert qax.get_xlim()[1] < 1.1 * cloud[:, 0].max() < qax.get_ylim()[1]
    assert qax.get_legend().get_texts()[0].get_text().count("λGC") == 1
    for name in ("m.png", "q.png"):
        assert png_dpi((tmp_path / name).read_bytes()) == 300


def test_one_chromosome_in_mb_and_integer_scree_ticks(rng, tmp_path):
    t = scan_table(rng, chroms=("7",), per=300)
    t["POS"] = 2_000_000 + 10_000 * np.arange(300)
    ax = vplot.manhattan(t, tmp_path / "one.svg").axes[0]
    assert ax.get_xlabel() == "position on chromosome 7 (Mb)"
    np.testing.assert_allclose(ax.collections[0].get_offsets()[:, 0], t["POS"] / 1e6)
    assert (tmp_path / "one.svg").read_text().startswith("<?xml")
    from veskar.structure import PCAResult

    pcs = pd.DataFrame(rng.normal(size=(20, 3)), columns=["PC1", "PC2", "PC3"])
    scree = vplot.principal_components(PCAResult(pcs, np.array([3.0, 2.0, 1.0]), np.array([0.3, 0.2, 0.1]), 9),
                                       tmp_path / "p.pdf").axes[1]
    ticks = [tick for tick in scree.get_xticks() if scree.get_xlim()[0] <= tick <= scree.get_xlim()[1]]
    assert ticks and all(float(tick).is_integer() for tick in ticks)
    assert (tmp_path / "p.pdf").read_bytes()[:4] == b"%PDF"
    with pytest.raises(ValueError, match="a plot is written as png, pdf, svg"):
        vplot.qq(scan_table(rng), tmp_path / "q.jpg")


def test_the_window_means_have_the_colour_the_legend_names(rng):
    rows = [(c, 1000 * i, rng.normal() / 10) for c in ("1", "2", "3") for i in range(1, 60)]
    raw = pd.DataFrame(rows, columns=["chr", "pos_raw", "Delta.SNPindex(b-a)"])
    smooth = raw.iloc[::5]
    ax = vplot.bsa_track(raw, smooth).axes[0]
    legend = {t.get_text(): h for t, h in zip(ax.get_legend().get_texts(), ax.get_legend().legend_handles)}
    named = legend["window mean"].get_color()
    means = [line for line in ax.lines if len(line.get_xdata()) > 2]
    assert len(means) == 3 and all(line.get_color() == named for line in means)
