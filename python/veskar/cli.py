"""The ``veskar`` command: one subcommand per analysis of the package, each a single call of it.

Exit codes: 0 success, 2 usage error, 1 data error (one line on stderr naming the file; ``--debug``
shows the traceback), 130 on Ctrl+C. Every run writes ``PREFIX.log``. pandas and tqdm are imported
only when a subcommand runs, so ``veskar --version`` and ``--help`` start quickly.
"""

from __future__ import annotations

import argparse
import contextlib
import logging
import os
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from typing import Any

from veskar.sources import write_text_atomic

__all__ = ["main"]

EXIT_DATA = 1
EXIT_USAGE = 2
EXIT_INTERRUPT = 130


def _version() -> str:
    import veskar

    return veskar.__version__


class DataError(Exception):
    """An input the command cannot use, reported as one line."""


def _check_prefix(prefix: str) -> None:
    folder = os.path.dirname(os.path.abspath(prefix))
    if not os.path.isdir(folder):
        raise FileNotFoundError(2, "output folder not found", folder)


class _LogHandler(logging.Handler):
    def __init__(self, run: Run) -> None:
        super().__init__(logging.INFO)
        self.run = run

    def emit(self, record: logging.LogRecord) -> None:
        self.run.note(record.getMessage())


class Run:
    """What one command did, for ``PREFIX.log``: the command, inputs with sizes, each step's time,
    the package's own messages (samples kept and dropped) and the files written."""

    def __init__(self, args: argparse.Namespace, argv: Sequence[str]) -> None:
        self.args = args
        self.lines = [
            f"veskar {_version()}",
            "command: " + " ".join(["veskar", *argv]),
            f"threads: {getattr(args, 'threads', 0) or 'default'}",
        ]
        self.outputs: list[str] = []
        self.started = time.monotonic()
        self.bar: Any = None
        self.show = not args.quiet and sys.stderr.isatty()

    def note(self, text: str) -> None:
        self.lines.append(text)

    def input(self, label: str, path: str | None) -> None:
        if path is None:
            return
        plink = label == "bfile" or (not os.path.exists(path) and os.path.exists(path + ".bed"))
        paths = [path + ext for ext in (".bed", ".bim", ".fam")] if plink else [path]
        for p in paths:
            try:
                size = os.path.getsize(p)
            except FileNotFoundError:
                raise FileNotFoundError(2, f"{label} file not found", p) from None
            self.lines.append(f"input {label}: {p} ({size} bytes)")

    def output(self, path: str) -> None:
        self.outputs.append(path)

    def write(self, path: str, text: str) -> None:
        write_text_atomic(path, text)
        self.output(path)

    def remove_outputs(self) -> None:
        """A run that fails or is interrupted takes back the files it finished: none of its
        outputs stays behind to pass for a complete result."""
        for path in self.outputs:
            paths = [path + ext for ext in (".bed", ".bim", ".fam")] if not os.path.exists(path) else [path]
            for p in paths:
                with contextlib.suppress(OSError):
                    os.unlink(p)

    @contextlib.contextmanager
    def step(self, name: str) -> Iterator[None]:
        """A timed step; on a terminal a progress line shows it running."""
        bar = None
        if self.show:
            from tqdm import tqdm

            bar = tqdm(total=1, desc=name, file=sys.stderr, leave=False, bar_format="{desc}: {elapsed}")
        t0 = time.monotonic()
        try:
            yield
        finally:
            if bar is not None:
                bar.close()
        self.lines.append(f"step {name}: {time.monotonic() - t0:.3f} s")

    @contextlib.contextmanager
    def progress(self, unit: str) -> Iterator[Callable[[int, int], None] | None]:
        """A ``(done, total)`` callback drawing a progress bar on a terminal (None elsewhere)."""
        if not self.show:
            yield None
            return
        from tqdm import tqdm

        bar = tqdm(unit=f" {unit}", file=sys.stderr, leave=False)

        def report(done: int, total: int) -> None:
            if total and bar.total != total:
                bar.total = total
            bar.update(done - bar.n)

        try:
            yield report
        finally:
            bar.close()

    def write_log(self, out: str) -> None:
        """``PREFIX.log``; an output named as a file (a tree, a VCF) gives its name without the extension."""
        prefix = out
        for ext in (".nwk", ".vcf.gz", ".vcf"):
            if prefix.lower().endswith(ext):
                prefix = prefix[: -len(ext)]
                break
        lines = [*self.lines, *(f"output: {p}" for p in self.outputs),
                 f"total time: {time.monotonic() - self.started:.3f} s"]
        write_text_atomic(prefix + ".log", "\n".join(lines) + "\n")


def _source(args: argparse.Namespace, run: Run) -> str:
    if getattr(args, "bfile", None):
        run.input("bfile", args.bfile)
        return str(args.bfile)
    run.input("vcf", args.vcf)
    return str(args.vcf)


def _samples_note(run: Run, attrs: dict[str, Any]) -> None:
    if "n_samples" in attrs:
        run.note(f"samples used: {attrs['n_samples']}")
    for reason, count in dict(attrs.get("n_dropped") or {}).items():
        run.note(f"samples dropped ({reason}): {count}")


def _fid_of(source: str) -> dict[str, str]:
    from veskar.sources import open_genotypes

    geno = open_genotypes(source)
    fid = geno.fid if geno.fid is not None else geno.iid
    return dict(zip(geno.iid, fid))


def _plots(run: Run, drawings: Sequence[tuple[Callable[..., Any], Any, str]]) -> None:
    """Draws each (function, data, PNG path) on the Agg canvas and lists the file as an output."""
    with run.step("plot"):
        for draw, data, png in drawings:
            draw(data, png)
            run.output(png)


def cmd_gwas(args: argparse.Namespace, run: Run) -> None:
    import veskar

    source = _source(args, run)
    run.input("pheno", args.pheno)
    run.input("covar", args.covar)
    out = f"{args.out}.{args.model}.tsv" + (".gz" if args.gz else "")
    call: dict[str, Any] = dict(covar=args.covar, model=args.model, pcs=args.pcs, pheno_name=args.pheno_name,
                                covar_names=args.covar_name, maf=args.maf, threads=args.threads, out=out)
    with run.step(f"gwas {args.model}"), run.progress("markers") as report:
        call["progress_callback"] = report
        if args.workers or args.scheduler:
            from veskar.distributed import cluster_client

            with cluster_client(args.scheduler, workers=args.workers or 2, threads=max(args.threads, 1)) as client:
                table = veskar.gwas(source, args.pheno, client=client, **call)
        else:
            table = veskar.gwas(source, args.pheno, **call)
    _samples_note(run, dict(table.attrs))
    run.note(f"markers tested: {len(table)}")
    run.output(out)
    if args.plot:
        from veskar import plot

        _plots(run, [(plot.manhattan, table, f"{args.out}.{args.model}.manhattan.png"),
                     (plot.qq, table, f"{args.out}.{args.model}.qq.png")])


def cmd_kinship(args: argparse.Namespace, run: Run) -> None:
    import veskar

    source = _source(args, run)
    with run.step("kinship"):
        k = veskar.kinship(source, standardize=not args.centered, maf=args.maf, threads=args.threads)
    run.note(f"samples: {k.shape[0]}; markers used: {k.attrs.get('N_MARKERS')}")
    if args.gemma:
        out = f"{args.out}.cXX.txt" if args.centered else f"{args.out}.sXX.txt"
        text = "".join("\t".join(repr(float(v)) for v in row) + "\n" for row in k.to_numpy())
    else:
        out = f"{args.out}.kinship.tsv"
        ids = [str(i) for i in k.index]
        text = "IID\t" + "\t".join(ids) + "\n" + "".join(
            iid + "\t" + "\t".join(repr(float(v)) for v in row) + "\n" for iid, row in zip(ids, k.to_numpy()))
    with run.step("write"):
        run.write(out, text)


def cmd_pca(args: argparse.Namespace, run: Run) -> None:
    import veskar

    source = _source(args, run)
    with run.step("pca"):
        res = veskar.pca(source, k=args.k, maf=args.maf, seed=args.seed, threads=args.threads)
    run.note(f"samples: {len(res.pcs)}; markers used: {res.n_markers}")
    fid = _fid_of(source)
    cols = list(res.pcs.columns)
    vec = "#FID\tIID\t" + "\t".join(cols) + "\n" + "".join(
        f"{fid.get(str(iid), str(iid))}\t{iid}\t" + "\t".join(repr(float(v)) for v in row) + "\n"
        for iid, row in zip(res.pcs.index, res.pcs.to_numpy()))
    val = "".join(repr(float(v)) + "\n" for v in res.eigenvalues)
    with run.step("write"):
        run.write(f"{args.out}.eigenvec", vec)
        run.write(f"{args.out}.eigenval", val)
    if args.plot:
        from veskar import plot

        _plots(run, [(plot.principal_components, res, f"{args.out}.pca.png")])


def cmd_admixture(args: argparse.Namespace, run: Run) -> None:
    import veskar

    source = _source(args, run)
    with run.step(f"admixture K={args.K}"):
        res = veskar.admixture(source, args.K, seed=args.seed, threads=args.threads)
    run.note(f"samples: {len(res.q)}; markers: {len(res.p)}; loglik: {res.loglik!r}; iterations: {res.iterations}")
    q_out, p_out = f"{args.out}.{args.K}.Q", f"{args.out}.{args.K}.P"

    def rows(frame: Any) -> str:
        return "".join(" ".join(f"{float(v):.6f}" for v in row) + "\n" for row in frame.to_numpy())

    with run.step("write"):
        run.write(q_out, rows(res.q))
        run.write(p_out, rows(res.p))
    if args.plot:
        from veskar import plot

        _plots(run, [(plot.ancestry, res.q, f"{args.out}.{args.K}.ancestry.png")])


def _read_grm(path: str) -> Any:
    """A kinship matrix as ``veskar kinship`` writes it: ``IID`` header of sample IDs, one row each."""
    import pandas as pd

    from veskar.sources import exact_floats, read_csv

    if not os.path.exists(path):
        raise FileNotFoundError(2, "kinship file not found", path)
    try:
        frame = read_csv(path, sep="\t", index_col=0, dtype={0: str}, **exact_floats())
    except (ValueError, pd.errors.ParserError) as e:
        raise DataError(f"{path}: not a kinship table ({e})") from e
    frame.columns = [str(c) for c in frame.columns]
    frame.index = [str(i) for i in frame.index]
    return frame


def cmd_heritability(args: argparse.Namespace, run: Run) -> None:
    import veskar

    run.input("pheno", args.pheno)
    run.input("covar", args.covar)
    for g in args.grm:
        run.input("grm", g)
    grms = [_read_grm(g) for g in args.grm]
    with run.step("heritability"):
        table = veskar.heritability(args.pheno, grms[0] if len(grms) == 1 else grms, covar=args.covar,
                                    pheno_name=args.pheno_name, covar_names=args.covar_name)
    run.note(f"samples used: {table.attrs.get('n')}; converged: {table.attrs.get('converged')}")
    out = f"{args.out}.h2.tsv"
    text = "SOURCE\tVARIANCE\tSHARE\n" + "".join(
        f"{name}\t{float(r.VARIANCE)!r}\t{float(r.SHARE)!r}\n" for name, r in zip(table.index, table.itertuples()))
    with run.step("write"):
        run.write(out, text)


NJ_BUILDERS = {"nj": "exact", "bionj": "bionj", "rapid": "rapidnj"}


def _read_alignment(path: str, kind: str) -> tuple[list[str], Any]:
    """Names and (samples x sites) uint8 letters of a FASTA or PHYLIP (sequential, relaxed) file."""
    import numpy as np

    names: list[str] = []
    seqs: list[list[str]] = []
    with open(path) as f:
        lines = [line.rstrip("\n") for line in f]
    if kind == "fasta":
        for no, line in enumerate(lines, 1):
            if line.startswith(">"):
                names.append(line[1:].split()[0] if line[1:].split() else "")
                seqs.append([])
            elif line.strip():
                if not seqs:
                    raise DataError(f"{path}:{no}: sequence before the first '>' name")
                seqs[-1].append(line.strip())
    else:
        head = lines[0].split() if lines else []
        if len(head) != 2 or not all(h.isdigit() for h in head):
            raise DataError(f"{path}:1: expected the PHYLIP header 'samples sites'")
        for no, line in enumerate(lines[1:], 2):
            if line.strip():
                parts = line.split()
                if len(parts) < 2:
                    raise DataError(f"{path}:{no}: expected a name and its sequence")
                names.append(parts[0])
                seqs.append(parts[1:])
        if len(names) != int(head[0]):
            raise DataError(f"{path}: header says {head[0]} samples, found {len(names)}")
    rows = ["".join(s).upper() for s in seqs]
    if not rows or len({len(r) for r in rows}) != 1:
        raise DataError(f"{path}: sequences must be present and of one length")
    try:
        data = "".join(rows).encode("ascii")
    except UnicodeEncodeError as e:
        raise DataError(f"{path}: non-ASCII letters in the alignment") from e
    return names, np.frombuffer(data, dtype=np.uint8).reshape(len(rows), len(rows[0]))


def _genotype_alignment(source: str) -> tuple[list[str], Any]:
    """Samples x sites letters of a PLINK set or VCF: each call as its two alleles' IUPAC code."""
    import numpy as np

    import veskar
    from veskar.sources import as_plink, decode_u8, open_genotypes

    with as_plink(open_genotypes(source)) as geno:
        bim = geno.bim()
        counts = decode_u8(geno.packed_matrix(), geno.n_samples).astype(np.float32)
        iid = list(geno.iid)
    counts[counts == 3] = -9.0
    return iid, veskar.geno_chunk_to_alignment_u8_sites(counts, bim["REF"].astype(str).tolist(),
                                                         bim["ALT"].astype(str).tolist())


def cmd_tree(args: argparse.Namespace, run: Run) -> None:
    import veskar

    with run.step("alignment"):
        if args.fasta or args.phylip:
            path = args.fasta or args.phylip
            run.input("alignment", path)
            names, aln = _read_alignment(path, "fasta" if args.fasta else "phylip")
        else:
            names, aln = _genotype_alignment(_source(args, run))
    run.note(f"samples: {aln.shape[0]}; sites: {aln.shape[1]}")
    with run.step(f"tree {args.method}"):
        if args.method == "ml":
            replicates = 0 if args.support is None else args.replicates
            newick = veskar.ml_newick_from_alignment_u8(aln, names, threads=args.threads, bootstrap_niter=replicates,
                                                        support_mode=args.support or "bootstrap")
        else:
            if args.support:
                raise DataError("--support needs --method ml")
            newick = veskar.nj_newick_from_alignment_u8(aln, names, threads=args.threads,
                                                        nj_approx=NJ_BUILDERS[args.method])
    run.write(args.out, newick + "\n")


def cmd_convert(args: argparse.Namespace, run: Run) -> None:
    import veskar

    run.input("input", args.input)
    with run.step("convert"), run.progress("markers") as report:
        stats = veskar.convert_genotypes(args.input, args.out, out_fmt=args.format, threads=args.threads,
                                         snps_only=not args.all_sites, progress_callback=report)
    run.note(f"markers seen: {stats.n_sites_seen}; written: {stats.n_sites_written}")
    run.output(args.out)


def cmd_merge(args: argparse.Namespace, run: Run) -> None:
    import veskar

    for path in args.inputs:
        run.input("input", path)
    with run.step("merge"):
        stats = veskar.merge_genotypes(args.inputs, args.out, out_fmt=args.format, sample_prefix=args.sample_prefix,
                                       maf=args.maf, geno=args.geno)
    for key, value in stats.as_dict().items():
        run.note(f"merge {key}: {value}")
    run.output(args.out)


def cmd_bsa(args: argparse.Namespace, run: Run) -> None:
    import veskar

    run.input("depths", args.input)
    with run.step("bsa"):
        raw, smooth, funnel = veskar.preprocess_bsa(
            args.input, args.bulk1, args.bulk2, args.out, min_dp=args.min_dp, min_gq=args.min_gq,
            total_dp_min=args.total_dp_min, total_dp_max=args.total_dp_max, ref_allele_freq=args.ref_allele_freq,
            depth_difference=args.depth_difference, window_mb=args.window_mb, step_mb=args.step_mb)
    for step, left, removed in funnel:
        run.note(f"rows {step}: {left} left, {removed} removed")
    run.output(raw)
    run.output(smooth)
    if args.plot:
        from veskar import plot
        from veskar.sources import read_csv

        with run.step("plot"):
            plot.bsa_track(read_csv(raw, sep="\t"), read_csv(smooth, sep="\t"), f"{args.out}.bsa.png")
        run.output(f"{args.out}.bsa.png")


def cmd_simulate(args: argparse.Namespace, run: Run) -> None:
    import veskar

    with run.step("simulate"):
        cohort = veskar.simulate(args.out, n_samples=args.samples, n_markers=args.markers,
                                 populations=args.populations, causal=args.causal, seed=args.seed)
    for path in (cohort.bfile, cohort.pheno, cohort.covar):
        run.output(path)
    run.note(f"samples: {args.samples}; markers: {args.markers}; populations: {args.populations}")
    run.note("causal markers: " + " ".join(cohort.causal))


def cmd_rule(args: argparse.Namespace, run: Run) -> None:
    import numpy as np
    import pandas as pd

    import veskar
    from veskar.sources import read_csv

    run.input("table", args.table)
    try:
        table = read_csv(args.table, sep=r"\s+", dtype=str)
    except (ValueError, pd.errors.ParserError) as e:
        raise DataError(f"{args.table}: not a table ({e})") from e
    names = args.predictors or [c for c in table.columns if c != args.response]
    for c in [args.response, *names]:
        if c not in table.columns:
            raise DataError(f"{args.table}: no column {c!r}")

    def numbers(column: str, allowed: set[float] | None) -> Any:
        values = pd.to_numeric(table[column], errors="coerce").to_numpy(dtype=np.float64)
        bad = ~np.isfinite(values) if allowed is None else ~np.isin(values, list(allowed))
        if bad.any():
            row = int(np.flatnonzero(bad)[0])
            want = "a number" if allowed is None else "0 or 1"
            raise DataError(f"{args.table}:{row + 2}: column {column!r} holds {table[column].iloc[row]!r}, not {want}")
        return values

    y = numbers(args.response, {0.0, 1.0} if args.type == "binary" else None)
    x = np.column_stack([numbers(c, {0.0, 1.0}) for c in names]).astype(np.int64)
    with run.step("rule"):
        fit = veskar.fit_best_and_not(x, y, response=args.type, score=args.score, max_literals=args.max_literals)
    named = " & ".join(("!" if neg else "") + names[j] for j, neg in fit["literals"]) or "1"
    run.note(f"rows: {len(y)}; predictors: {len(names)}; rule: {named}")
    run.write(f"{args.out}.rule.tsv", f"RULE\t{named}\nEXPRESSION\t{fit['expression']}\nSCORE\t{fit['score']!r}\n")


def _add_common(p: argparse.ArgumentParser, threads: bool = True) -> None:
    p.add_argument("--out", required=True, metavar="PREFIX", help="prefix of the output files and of PREFIX.log")
    if threads:
        p.add_argument("--threads", type=int, default=0, metavar="N", help="worker threads (0: the module's pool)")
    p.add_argument("--quiet", action="store_true", help="no progress line on stderr")
    p.add_argument("--debug", action="store_true", help="show the traceback of an error")


def _add_source(p: argparse.ArgumentParser) -> None:
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--bfile", metavar="PREFIX", help="PLINK set PREFIX.bed/.bim/.fam")
    g.add_argument("--vcf", metavar="FILE", help="VCF file (plain or gzip)")


def _add_fit(p: argparse.ArgumentParser, func: Callable[[argparse.Namespace, Run], None]) -> None:
    p.add_argument("--seed", type=int, default=42, help="seed of the random start")
    _add_common(p)
    p.set_defaults(func=func)


def _add_pheno(p: argparse.ArgumentParser) -> None:
    p.add_argument("--pheno", required=True, metavar="FILE", help="phenotype file (FID IID ...)")
    p.add_argument("--pheno-name", metavar="COL", help="phenotype column (first by default)")
    p.add_argument("--covar", metavar="FILE", help="covariate file")
    p.add_argument("--covar-name", nargs="+", metavar="COL", help="covariate columns (all by default)")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="veskar", description="Statistical genetics from the shell.")
    parser.add_argument("--version", action="version", version=f"veskar {_version()}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    fmt = argparse.RawDescriptionHelpFormatter

    p = sub.add_parser("gwas", help="association scan, one row per marker", formatter_class=fmt,
                       epilog="example:\n  veskar gwas --bfile data --pheno pheno.txt --model glm --out run1")
    _add_source(p)
    _add_pheno(p)
    p.add_argument("--pcs", type=int, default=0, metavar="K", help="principal components added as covariates")
    p.add_argument("--model", choices=["glm", "lmm", "lowrank", "farmcpu"], default="glm")
    p.add_argument("--maf", type=float, default=0.0, metavar="X", help="leave out markers of lower MAF")
    dist = p.add_mutually_exclusive_group()
    dist.add_argument("--workers", type=int, default=0, metavar="N", help="scan on a local Dask cluster of N workers")
    dist.add_argument("--scheduler", metavar="ADDRESS", help="scan on the Dask scheduler at ADDRESS")
    p.add_argument("--gz", action="store_true", help="write PREFIX.<model>.tsv.gz")
    p.add_argument("--plot", action="store_true", help="also write Manhattan and QQ plots (PNG)")
    _add_common(p)
    p.set_defaults(func=cmd_gwas)

    p = sub.add_parser("kinship", help="genomic relationship matrix", formatter_class=fmt,
                       epilog="example:\n  veskar kinship --bfile data --out data")
    _add_source(p)
    p.add_argument("--centered", action="store_true", help="centred matrix (GEMMA -gk 1) instead of standardised")
    p.add_argument("--gemma", action="store_true", help="GEMMA-like text: the bare matrix, PREFIX.cXX.txt/sXX.txt")
    p.add_argument("--maf", type=float, default=0.0, metavar="X")
    _add_common(p)
    p.set_defaults(func=cmd_kinship)

    p = sub.add_parser("pca", help="principal components (PREFIX.eigenvec, PREFIX.eigenval)", formatter_class=fmt,
                       epilog="example:\n  veskar pca --bfile data -k 10 --out data")
    _add_source(p)
    p.add_argument("-k", type=int, default=10, metavar="K", help="number of components")
    p.add_argument("--plot", action="store_true", help="also write the PC1-PC2 and scree plot (PNG)")
    p.add_argument("--maf", type=float, default=0.0, metavar="X")
    _add_fit(p, cmd_pca)

    p = sub.add_parser("admixture", help="ancestry proportions (PREFIX.K.Q, PREFIX.K.P)", formatter_class=fmt,
                       epilog="example:\n  veskar admixture --bfile data -K 3 --out data")
    _add_source(p)
    p.add_argument("-K", type=int, required=True, metavar="K", help="number of ancestral populations")
    p.add_argument("--plot", action="store_true", help="also write the ancestry bar plot (PNG)")
    _add_fit(p, cmd_admixture)

    p = sub.add_parser("heritability", help="variance components by REML (PREFIX.h2.tsv)", formatter_class=fmt,
                       epilog="example:\n  veskar heritability --pheno pheno.txt --grm data.kinship.tsv --out h2")
    _add_pheno(p)
    p.add_argument("--grm", nargs="+", required=True, metavar="FILE", help="kinship tables of `veskar kinship`")
    _add_common(p, threads=False)
    p.set_defaults(func=cmd_heritability)

    p = sub.add_parser("tree", help="a tree of the samples, Newick", formatter_class=fmt,
                       epilog="example:\n  veskar tree --method nj --bfile data --out data.nwk")
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--bfile", metavar="PREFIX", help="PLINK set")
    g.add_argument("--vcf", metavar="FILE", help="VCF file")
    g.add_argument("--fasta", metavar="FILE", help="aligned FASTA")
    g.add_argument("--phylip", metavar="FILE", help="PHYLIP alignment (sequential, relaxed names)")
    p.add_argument("--method", choices=["nj", "bionj", "rapid", "ml"], default="nj")
    p.add_argument("--support", choices=["shlike", "bootstrap"], help="branch supports of the ml tree")
    p.add_argument("--replicates", type=int, default=100, metavar="N", help="support replicates (100)")
    _add_common(p)
    p.set_defaults(func=cmd_tree)

    p = sub.add_parser("convert", help="convert between VCF, PLINK and HapMap", formatter_class=fmt,
                       epilog="example:\n  veskar convert --input data.vcf.gz --out data")
    p.add_argument("--input", required=True, metavar="FILE", help="VCF, PLINK prefix, HapMap or text genotypes")
    p.add_argument("--format", choices=["vcf", "plink"], help="output format (from --out's name otherwise)")
    p.add_argument("--all-sites", action="store_true", help="keep sites other than biallelic SNPs")
    _add_common(p)
    p.set_defaults(func=cmd_convert)

    p = sub.add_parser("merge", help="merge genotype sets by site", formatter_class=fmt,
                       epilog="example:\n  veskar merge --inputs a.vcf.gz b --out ab")
    p.add_argument("--inputs", nargs="+", required=True, metavar="FILE")
    p.add_argument("--format", choices=["vcf", "plink"], help="output format (from --out's name otherwise)")
    p.add_argument("--sample-prefix", action="store_true", help="prefix each sample ID with its input's number")
    p.add_argument("--maf", type=float, default=0.0, metavar="X")
    p.add_argument("--geno", type=float, default=1.0, metavar="X", help="largest missing-call rate kept")
    p.add_argument("--quiet", action="store_true", help="no progress line on stderr")
    p.add_argument("--debug", action="store_true", help="show the traceback of an error")
    p.add_argument("--out", required=True, metavar="PREFIX")
    p.set_defaults(func=cmd_merge)

    p = sub.add_parser("bsa", help="bulk-segregant analysis: SNP indices and their window means", formatter_class=fmt,
                       epilog="example:\n  veskar bsa --input depths.tsv --bulk1 high --bulk2 low --out qtl")
    p.add_argument("--input", required=True, metavar="FILE", help="table of CHROM POS and B.DP B.AD B.GQ per bulk B")
    p.add_argument("--bulk1", required=True, metavar="NAME")
    p.add_argument("--bulk2", required=True, metavar="NAME")
    # No filter by default: each one is asked for.
    p.add_argument("--min-dp", type=int, default=0, metavar="N", help="least depth of each bulk")
    p.add_argument("--min-gq", type=int, default=0, metavar="N", help="least genotype quality of each bulk")
    p.add_argument("--total-dp-min", type=int, default=0, metavar="N")
    p.add_argument("--total-dp-max", type=int, default=2**31 - 1, metavar="N")
    p.add_argument("--ref-allele-freq", type=float, default=0.0, metavar="X")
    p.add_argument("--depth-difference", type=int, default=2**31 - 1, metavar="N")
    p.add_argument("--window-mb", type=float, default=2.0, metavar="MB")
    p.add_argument("--step-mb", type=float, default=0.25, metavar="MB")
    p.add_argument("--plot", action="store_true", help="also write the delta SNP-index track (PNG)")
    p.add_argument("--quiet", action="store_true", help="no progress line on stderr")
    p.add_argument("--debug", action="store_true", help="show the traceback of an error")
    p.add_argument("--out", required=True, metavar="PREFIX", help="PREFIX_raw.tsv, PREFIX_smooth.tsv, PREFIX.log")
    p.set_defaults(func=cmd_bsa)

    p = sub.add_parser("rule", help="the AND/NOT rule of binary predictors that best splits a response",
                       formatter_class=fmt, epilog="example:\n  veskar rule --table traits.tsv --response case --out r")
    p.add_argument("--table", required=True, metavar="FILE", help="header line, then one row per sample")
    p.add_argument("--response", required=True, metavar="COL")
    p.add_argument("--predictors", nargs="+", metavar="COL", help="0/1 columns (every other column by default)")
    p.add_argument("--type", choices=["binary", "continuous"], default="binary", help="kind of response")
    p.add_argument("--score", choices=["loglik", "mse"], default="loglik")
    p.add_argument("--max-literals", type=int, default=0, metavar="N", help="most literals (0: no limit)")
    _add_common(p, threads=False)
    p.set_defaults(func=cmd_rule)

    p = sub.add_parser("simulate", help="a cohort to try the others on (PLINK set, .pheno, .covar)",
                       formatter_class=fmt, epilog="example:\n  veskar simulate --out demo\n"
                       "  veskar gwas --bfile demo --pheno demo.pheno --covar demo.covar --pcs 2 --out demo")
    p.add_argument("--samples", type=int, default=1000, metavar="N")
    p.add_argument("--markers", type=int, default=20_000, metavar="M")
    p.add_argument("--populations", type=int, default=3, metavar="P")
    p.add_argument("--causal", type=int, default=10, metavar="C", help="markers with an effect on the trait")
    p.add_argument("--seed", type=int, default=2026)
    _add_common(p, threads=False)
    p.set_defaults(func=cmd_simulate)
    return parser


def _describe(e: BaseException) -> str:
    """One line for an expected error, naming the file where the error has one."""
    if isinstance(e, OSError) and e.filename is not None:
        reason = e.strerror or str(e)
        return f"{reason}: {e.filename}"
    return str(e)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs one command; returns its exit status."""
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:
        return int(e.code or 0)
    func: Callable[[argparse.Namespace, Run], None] = args.func
    logger = logging.getLogger("veskar")
    run: Run | None = None
    try:
        _check_prefix(args.out)
        run = Run(args, argv)
        handler = _LogHandler(run)
        logger.addHandler(handler)
        old_level = logger.level
        logger.setLevel(logging.INFO)
        try:
            func(args, run)
        finally:
            logger.removeHandler(handler)
            logger.setLevel(old_level)
        run.write_log(args.out)
    except KeyboardInterrupt:
        if run is not None:
            run.remove_outputs()
        print("veskar: interrupted", file=sys.stderr)
        return EXIT_INTERRUPT
    except (OSError, ValueError, TypeError, RuntimeError, MemoryError, DataError) as e:
        if run is not None:
            run.remove_outputs()
        if args.debug:
            import traceback

            traceback.print_exc()
        print(f"veskar {args.command}: error: {_describe(e)}".replace("\n", " "), file=sys.stderr)
        return EXIT_DATA
    return 0

