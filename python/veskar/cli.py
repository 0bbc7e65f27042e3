"""The ``veskar`` command: one subcommand per job of the package, each parsing its options, calling
the package and writing through the package's writer; it reads no file itself.

Exit codes: 0 success, 2 usage error, 1 data error (one line on stderr naming the file; ``--debug``
shows the traceback), 130 on Ctrl+C. Every run writes ``PREFIX.log`` (a failed one with its error
as the last line) and prints a short summary on stdout unless ``--quiet``. Before any work a run
checks its outputs: their folder exists and is writable, no output is one of its inputs, and no
other run is writing the same prefix. pandas and tqdm are imported only when a subcommand runs,
so ``veskar --version`` and ``--help`` start quickly.
"""

from __future__ import annotations

import argparse
import contextlib
import logging
import os
import shlex
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from typing import Any

__all__ = ["main"]

EXIT_DATA = 1
EXIT_USAGE = 2
EXIT_INTERRUPT = 130
PLINK_MEMBERS = (".bed", ".bim", ".fam")


def _version() -> str:
    import veskar

    return veskar.__version__


class DataError(Exception):
    """An input the command cannot use, reported as one line."""


def quoted(text: str) -> str:
    """A word as a shell would take it back: plain where it is safe, single-quoted otherwise, and
    in $'...' form with escapes where it holds a line end or another control character (so that
    a file name can never start a line of its own in the log)."""
    if text.isprintable():
        return shlex.quote(text)
    out = []
    for ch in text:
        if ch in "\\'":
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\r":
            out.append("\\r")
        elif not ch.isprintable():
            code = ord(ch)
            out.append(f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}")
        else:
            out.append(ch)
    return "$'" + "".join(out) + "'"


def _count(name: str) -> Callable[[str], int]:
    """An argparse type: an integer of at least zero, refused in the package's own words."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{name} must be an integer, got {text!r}") from None
        if value < 0:
            raise argparse.ArgumentTypeError(f"{name} must be ≥ 0, got {value}")
        return value

    return parse


class _LogHandler(logging.Handler):
    """The package's messages go into the log; its warnings are also shown on stderr."""

    def __init__(self, run: Run) -> None:
        super().__init__(logging.INFO)
        self.run = run

    def emit(self, record: logging.LogRecord) -> None:
        text = record.getMessage()
        if record.levelno >= logging.WARNING:
            text = "warning: " + text
            print(f"veskar {self.run.args.command}: {text}".replace("\n", " "), file=sys.stderr)
        self.run.note(text)


class Run:
    """What one command did, for ``PREFIX.log``: the command, inputs with sizes, each step's time,
    the package's own messages (samples kept and dropped) and the files written."""

    def __init__(self, args: argparse.Namespace, argv: Sequence[str]) -> None:
        self.args = args
        import datetime
        import socket

        self.lines = [
            f"veskar {_version()}",
            "command: " + " ".join(quoted(w) for w in ["veskar", *argv]),
            f"date: {datetime.datetime.now().astimezone().isoformat(timespec='seconds')}",
            f"host: {quoted(socket.gethostname())}",
            f"working folder: {quoted(os.getcwd())}",
            f"threads: {getattr(args, 'threads', 0) or 'all available'}",
        ]
        self.outputs: list[str] = []
        self.summary: list[str] = []  # what stdout shows at the end, as plink2 does
        self.started = time.monotonic()
        self.show = not args.quiet and sys.stderr.isatty()

    def note(self, text: str) -> None:
        self.lines.extend(text.splitlines() or [""])

    def input(self, label: str, path: str | os.PathLike[str] | None) -> list[str]:
        """Logs an input's files with their sizes; returns them (a PLINK set's three, a GCTA
        GRM's, or the one)."""
        if path is None:
            return []
        text = os.fspath(path)
        from veskar.kinship import kinship_files
        from veskar.params import plink_prefix

        if label in ("kinship", "grm"):
            paths = kinship_files(text)
        elif label in ("bfile", "input") and os.path.exists(plink_prefix(text) + ".bed"):
            paths = [plink_prefix(text) + ext for ext in PLINK_MEMBERS]
        else:
            paths = [text]
        for p in paths:
            try:
                st = os.stat(p)
            except FileNotFoundError:
                raise FileNotFoundError(2, f"{label} file not found", p) from None
            size = f"{st.st_size} bytes" if os.path.isfile(p) else "not a regular file"
            self.lines.append(f"input {label}: {quoted(p)} ({size})")
        return paths

    def output(self, path: str) -> None:
        self.outputs.append(path)

    def remove_outputs(self) -> None:
        """A run that fails or is interrupted takes back the files it finished: none of its
        outputs stays behind to pass for a complete result."""
        for path in self.outputs:
            if os.path.isfile(path):
                with contextlib.suppress(OSError):
                    os.unlink(path)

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

    def write_log(self, path: str, error: str | None = None) -> None:
        """The log; a failed run's ends with its error and lists no output (none is left)."""
        from veskar import writer

        lines = [*self.lines, *(f"output: {quoted(p)}" for p in self.outputs if error is None),
                 f"total time: {time.monotonic() - self.started:.3f} s"]
        if error is not None:
            lines.append(error.replace("\n", " "))
        writer.write_text(path, "\n".join(lines) + "\n")

    def report(self, text: str) -> None:
        """A line of the summary on stdout; the log has it too."""
        self.summary.append(text)
        self.note(text)

    def print_summary(self) -> None:
        if self.args.quiet:
            return
        written = [*self.outputs, _log_path(self.args)]
        for line in [*self.summary, "written: " + " ".join(quoted(p) for p in written)]:
            print(f"veskar {self.args.command}: {line}")


def _log_path(args: argparse.Namespace) -> str:
    """``PREFIX.log``; an output named as a file (a tree, a VCF) gives its name without the extension."""
    prefix = os.fspath(args.out)
    for ext in (".nwk", ".vcf.gz", ".vcf", ".bed"):
        if prefix.lower().endswith(ext):
            return prefix[: -len(ext)] + ".log"
    return prefix + ".log"


def _plink_files(path: str) -> list[str]:
    from veskar.params import plink_prefix

    prefix = plink_prefix(path)
    return [prefix + ext for ext in PLINK_MEMBERS]


def _source_arg(args: argparse.Namespace, run: Run) -> tuple[str, list[str]]:
    """The genotype source of ``--bfile``/``--vcf`` and the files it reads."""
    if getattr(args, "bfile", None):
        return str(args.bfile), run.input("bfile", args.bfile)
    return str(args.vcf), run.input("vcf", args.vcf)


# Why a marker was left out, in the log's words.
MARKER_REASONS = {"maf": "minor allele frequency below --maf {maf}", "multi-allelic": "multi-allelic record"}


def _columns_note(run: Run, attrs: dict[str, Any]) -> None:
    """The phenotype and covariate columns a fit used."""
    if "pheno_name" in attrs:
        run.note(f"phenotype: {quoted(str(attrs['pheno_name']))}")
    names = attrs.get("covar_names")
    if names is not None:
        run.note("covariates: " + (" ".join(quoted(str(c)) for c in names) if names else "none"))


def _samples_note(run: Run, attrs: dict[str, Any], maf: float = 0.0) -> None:
    _columns_note(run, attrs)
    if "n_samples" in attrs:
        run.note(f"samples used: {attrs['n_samples']}")
    for reason, count in dict(attrs.get("n_dropped") or {}).items():
        run.note(f"samples dropped ({reason}): {count}")
    for reason, count in dict(attrs.get("markers_dropped") or {}).items():
        run.note(f"markers left out ({(MARKER_REASONS.get(reason) or str(reason)).format(maf=maf)}): {count}")


def _fit_note(run: Run, attrs: dict[str, Any]) -> None:
    """The estimates behind a scan: the principal components added as covariates and the mixed
    model's null fit."""
    values = attrs.get("PC_EIGENVALUES")
    if values:
        run.note(f"principal components: {len(values)}; eigenvalues: " + " ".join(f"{v:.6g}" for v in values))
    if "LAMBDA" in attrs:
        run.note("mixed model null: " + "; ".join(
            f"{label} {attrs[key]:.6g}" for label, key in (("lambda", "LAMBDA"), ("V(G)", "VG"), ("V(e)", "VE"),
                                                        ("h2", "H2"), ("logL REML", "LOGL_REML"),
                                                        ("logL ML", "LOGL_ML")) if key in attrs))


def _top_hit(columns: dict[str, Any]) -> str | None:
    """The table's smallest P, as ``ID (CHROM:POS) P=...``; None where no marker has one."""
    import numpy as np

    p = np.asarray(columns["P"], dtype=np.float64)
    if not np.isfinite(p).any():
        return None
    i = int(np.nanargmin(p))
    return f"{columns['ID'][i]} ({columns['#CHROM'][i]}:{columns['POS'][i]}) P={float(p[i]):.4g}"


def _plots(run: Run, drawings: Sequence[tuple[Callable[..., Any], Any, str]]) -> None:
    """Draws each (function, data, PNG path) and lists the file as an output."""
    with run.step("plot"):
        for draw, data, png in drawings:
            draw(data, png)
            run.output(png)


def check_outputs(args: argparse.Namespace, files: Sequence[str], inputs: Sequence[str | None]) -> None:
    """A run's outputs, checked before any work: none of them, the log included, is one of its
    inputs."""
    from veskar import params

    params.check_outputs([*files, _log_path(args)], inputs)


def cmd_gwas(args: argparse.Namespace, run: Run) -> None:
    # The table comes as numpy columns and is written by the C++ formatter: no pandas on this path.
    from veskar.association import gwas_table

    source, files = _source_arg(args, run)
    inputs = [*files, *run.input("pheno", args.pheno), *run.input("covar", args.covar),
              *run.input("kinship", args.kinship)]
    table_path = f"{args.out}.{args.model}.tsv" + (".gz" if args.gz else "")
    ext = args.plot_format
    pngs = [f"{args.out}.{args.model}.manhattan.{ext}", f"{args.out}.{args.model}.qq.{ext}"] if args.plot else []
    check_outputs(args, [table_path, *pngs], inputs)
    call: dict[str, Any] = dict(covar=args.covar, model=args.model, pcs=args.pcs, pheno_name=args.pheno_name,
                                covar_names=args.covar_name, maf=args.maf, threads=args.threads, out=table_path)
    if args.kinship is not None:
        call["kinship"] = args.kinship
    with run.step(f"gwas {args.model}"), run.progress("markers") as report:
        call["progress_callback"] = report
        if args.workers or args.scheduler:
            from veskar.distributed import cluster_client

            with cluster_client(args.scheduler, workers=args.workers or 2, threads=args.threads) as client:
                table = gwas_table(source, args.pheno, client=client, **call)
        else:
            table = gwas_table(source, args.pheno, **call)
    attrs = dict(table.attrs)
    _samples_note(run, attrs, args.maf)
    _fit_note(run, attrs)
    run.report(f"samples: {attrs.get('n_samples')}; markers tested: {len(table)}")
    top = _top_hit(table.columns)
    run.report(f"top hit: {top}" if top else "top hit: none (no marker has a P value)")
    run.output(table_path)
    if args.plot:
        from veskar import plot

        frame = table.frame()
        _plots(run, [(plot.manhattan, frame, pngs[0]), (plot.qq, frame, pngs[1])])


def cmd_kinship(args: argparse.Namespace, run: Run) -> None:
    import veskar

    source, files = _source_arg(args, run)
    if args.gemma:
        form, outs = "gemma", [f"{args.out}.cXX.txt" if args.centered else f"{args.out}.sXX.txt"]
    elif args.gcta:
        form, outs = "gcta", [f"{args.out}.grm.bin", f"{args.out}.grm.id", f"{args.out}.grm.N.bin"]
    else:
        form, outs = "tsv", [f"{args.out}.kinship.tsv"]
    check_outputs(args, outs, files)
    with run.step("kinship"):
        # Without pandas: the process holds the one matrix, which is written from where it lies.
        k = veskar.kinship(source, standardize=not args.centered, maf=args.maf, threads=args.threads, as_frame=False)
    run.report(f"samples: {len(k.iid)}; markers used: {k.n_markers}")
    with run.step("write"):
        written = veskar.write_kinship(k, args.out if form == "gcta" else outs[0], format=form)
    for path in written:
        run.output(path)


def cmd_pca(args: argparse.Namespace, run: Run) -> None:
    import veskar
    from veskar import writer

    source, files = _source_arg(args, run)
    outs = [f"{args.out}.eigenvec", f"{args.out}.eigenval"] + ([f"{args.out}.pca.{args.plot_format}"] if args.plot
                                                                else [])
    check_outputs(args, outs, files)
    with run.step("pca"):
        res = veskar.pca(source, k=args.k, maf=args.maf, seed=args.seed, threads=args.threads)
    run.report(f"samples: {len(res.pcs)}; markers used: {res.n_markers}")
    run.note("eigenvalues: " + " ".join(f"{v:.6g}" for v in res.eigenvalues))
    fid = res.pcs.attrs.get("FID", list(map(str, res.pcs.index)))
    import pandas as pd

    vec = pd.DataFrame({"#FID": fid, "IID": [str(i) for i in res.pcs.index]})
    for c in res.pcs.columns:
        vec[c] = res.pcs[c].to_numpy()
    with run.step("write"):
        writer.write_table(vec, outs[0])
        run.output(outs[0])
        writer.write_bytes(outs[1], bytes(veskar.format_tsv_rows([res.eigenvalues.astype("float64")])))
        run.output(outs[1])
    if args.plot:
        from veskar import plot

        _plots(run, [(plot.principal_components, res, outs[2])])


def cmd_admixture(args: argparse.Namespace, run: Run) -> None:
    import veskar
    from veskar import writer

    source, files = _source_arg(args, run)
    outs = [f"{args.out}.{args.K}.Q", f"{args.out}.{args.K}.P"] + (
        [f"{args.out}.{args.K}.ancestry.{args.plot_format}"] if args.plot else [])
    check_outputs(args, outs, files)
    with run.step(f"admixture K={args.K}"):
        res = veskar.admixture(source, K=args.K, seed=args.seed, threads=args.threads)
    run.report(f"samples: {len(res.q)}; markers: {len(res.p)}; loglik: {res.loglik!r}; iterations: {res.iterations}")

    def rows(frame: Any) -> str:
        # ADMIXTURE's own layout: six decimals, separated by spaces.
        return "".join(" ".join(f"{float(v):.6f}" for v in row) + "\n" for row in frame.to_numpy())

    with run.step("write"):
        for path, frame in zip(outs, (res.q, res.p)):
            writer.write_text(path, rows(frame))
            run.output(path)
    if args.plot:
        from veskar import plot

        _plots(run, [(plot.ancestry, res.q, outs[2])])


def cmd_heritability(args: argparse.Namespace, run: Run) -> None:
    import veskar
    from veskar import writer

    inputs = [*run.input("pheno", args.pheno), *run.input("covar", args.covar)]
    for g in args.grm:
        inputs += run.input("grm", g)
    out = f"{args.out}.h2.tsv"
    check_outputs(args, [out], inputs)
    with run.step("heritability"):
        table = veskar.heritability(args.pheno, args.grm[0] if len(args.grm) == 1 else list(args.grm),
                                    covar=args.covar, pheno_name=args.pheno_name, covar_names=args.covar_name)
    attrs = dict(table.attrs)
    _columns_note(run, attrs)
    run.report(f"samples used: {attrs.get('n')}; converged: {attrs.get('converged')}; "
               f"iterations: {attrs.get('iterations')}")
    for source, row in table.iterrows():
        run.report(f"{source}: variance {row['VARIANCE']:.6g}; share {row['SHARE']:.6g}")
    run.note("; ".join(f"{key} {attrs[key]:.6g}" for key in ("Vp", "logL", "logL_ML") if key in attrs))
    with run.step("write"):
        writer.write_table(table.reset_index(), out)
        run.output(out)


NJ_BUILDERS = {"nj": "exact", "bionj": "bionj", "rapid": "rapidnj"}
# Bytes a tree build holds per pair of taxa (the distance matrix and the joins' work): the bound
# on the taxa this machine's memory takes when no --max-taxa is given.
TREE_BYTES_PER_PAIR = 24


def _memory_bytes() -> int:
    """Memory available to this process (MemAvailable), or the physical memory where unknown."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


def _taxa_bound(args: argparse.Namespace, n: int) -> int:
    """The most taxa the command builds a tree of: --max-taxa, or what fits in memory. Refuses an
    alignment above it, naming the method and the setting."""
    if args.max_taxa is not None:
        if n > args.max_taxa:
            raise DataError(f"tree --method {args.method}: {n} taxa, more than --max-taxa {args.max_taxa}")
        return n
    fits = int((_memory_bytes() / TREE_BYTES_PER_PAIR) ** 0.5)
    if n > fits:
        raise DataError(f"tree --method {args.method}: {n} taxa need about {TREE_BYTES_PER_PAIR * n * n >> 30} GiB, "
                        f"more than this machine's {_memory_bytes() >> 30} GiB available (--max-taxa {n} tries "
                        "anyway)")
    return n


def cmd_tree(args: argparse.Namespace, run: Run) -> None:
    import veskar
    from veskar import writer

    if args.support and args.method != "ml":
        raise DataError("--support needs --method ml")
    if args.fasta or args.phylip:
        inputs = run.input("alignment", args.fasta or args.phylip)
    else:
        _, inputs = _source_arg(args, run)
    check_outputs(args, [args.out], inputs)
    with run.step("alignment"):
        if args.fasta or args.phylip:
            names, aln = veskar.read_alignment(args.fasta or args.phylip, format="fasta" if args.fasta else "phylip")
        else:
            names, aln = veskar.genotype_alignment(args.bfile or args.vcf, threads=args.threads)
    run.report(f"samples: {aln.shape[0]}; sites: {aln.shape[1]}")
    bound = _taxa_bound(args, aln.shape[0])
    with run.step(f"tree {args.method}"):
        if args.method == "ml":
            replicates = 0 if args.support is None else args.replicates
            newick = veskar.ml_newick_from_alignment_u8(aln, names, max_taxa=bound, threads=args.threads,
                                                        bootstrap_niter=replicates,
                                                        support_mode=args.support or "bootstrap")
        else:
            newick = veskar.nj_newick_from_alignment_u8(aln, names, max_taxa=bound, threads=args.threads,
                                                        nj_approx=NJ_BUILDERS[args.method])
    writer.write_text(args.out, newick + "\n")
    run.output(args.out)


def _genotype_outputs(out: str, fmt: str | None) -> list[str]:
    """The files a conversion or merge writes: a PLINK set, or one VCF."""
    lower = out.lower()
    if fmt == "vcf" or (fmt is None and (lower.endswith(".vcf") or lower.endswith(".vcf.gz"))):
        return [out]
    return _plink_files(out)


def _drop_notes(stats: Any, what: str, non_snp: str) -> list[str]:
    """Each reason a conversion or merge dropped something, with its count, zeros included."""
    return [f"{what} dropped (multi-allelic: a ',' in REF or ALT): {stats.n_sites_dropped_multiallelic}",
            f"{what} dropped ({non_snp}): {stats.n_sites_dropped_non_snp}"]


def cmd_convert(args: argparse.Namespace, run: Run) -> None:
    import veskar

    inputs = run.input("input", args.input)
    outs = _genotype_outputs(args.out, args.format)
    check_outputs(args, outs, inputs)
    with run.step("convert"), run.progress("markers") as report:
        stats = veskar.convert_genotypes(args.input, args.out, out_fmt=args.format, threads=args.threads,
                                         snps_only=not args.all_sites, progress_callback=report)
    run.note(f"markers seen: {stats.n_sites_seen}; written: {stats.n_sites_written}")
    non_snp = "an empty or '.' allele" if args.all_sites else "not a SNP: an allele other than one of A, C, G, T"
    for line in _drop_notes(stats, "markers", non_snp):
        run.note(line)
    for path in outs:
        run.output(path)


def cmd_merge(args: argparse.Namespace, run: Run) -> None:
    import veskar

    inputs: list[str] = []
    for path in args.inputs:
        inputs += run.input("input", path)
    outs = _genotype_outputs(args.out, args.format)
    check_outputs(args, outs, inputs)
    with run.step("merge"):
        stats = veskar.merge_genotypes(args.inputs, args.out, out_fmt=args.format, sample_prefix=args.sample_prefix,
                                       maf=args.maf, geno=args.geno)
    for key, value in stats.as_dict().items():
        run.note(f"merge {key}: {value}")
    run.note(f"markers seen: {stats.n_sites_union_seen}; written: {stats.n_sites_written}")
    for line in _drop_notes(stats, "records", "not a SNP: an allele other than one of A, C, G, T, or REF = ALT"):
        run.note(line)
    run.note(f"markers dropped (missing-call rate above --geno {args.geno}): {stats.n_sites_dropped_geno}")
    run.note(f"markers dropped (minor-allele frequency below --maf {args.maf}): {stats.n_sites_dropped_maf}")
    for path in outs:
        run.output(path)


def cmd_bsa(args: argparse.Namespace, run: Run) -> None:
    import veskar

    inputs = run.input("depths", args.input)
    outs = [f"{args.out}_raw.tsv", f"{args.out}_smooth.tsv"]
    outs += [f"{args.out}.bsa.{args.plot_format}"] if args.plot else []
    check_outputs(args, outs, inputs)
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

        with run.step("plot"):
            plot.bsa_track(raw, smooth, outs[2])
        run.output(outs[2])


def cmd_simulate(args: argparse.Namespace, run: Run) -> None:
    import veskar

    check_outputs(args, [*_plink_files(args.out), f"{args.out}.pheno", f"{args.out}.covar"], [])
    with run.step("simulate"):
        cohort = veskar.simulate(args.out, n_samples=args.samples, n_markers=args.markers,
                                 populations=args.populations, causal=args.causal, seed=args.seed)
    for path in (*_plink_files(cohort.bfile), cohort.pheno, cohort.covar):
        run.output(path)
    run.note(f"samples: {args.samples}; markers: {args.markers}; populations: {args.populations}")
    run.note("causal markers: " + " ".join(cohort.causal))


def cmd_rule(args: argparse.Namespace, run: Run) -> None:
    import veskar
    from veskar import writer

    inputs = run.input("table", args.table)
    out = f"{args.out}.rule.tsv"
    check_outputs(args, [out], inputs)
    x, y, names = veskar.read_rule_table(args.table, response=args.response, predictors=args.predictors,
                                         type=args.type)
    with run.step("rule"):
        fit = veskar.fit_best_and_not(x, y, response=args.type, score=args.score, max_literals=args.max_literals)
    named = " & ".join(("!" if neg else "") + names[j] for j, neg in fit["literals"]) or "1"
    run.note(f"rows: {len(y)}; predictors: {len(names)}; rule: {named}")
    writer.write_text(out, f"RULE\t{named}\nEXPRESSION\t{fit['expression']}\nSCORE\t{fit['score']!r}\n")
    run.output(out)


def _add_common(p: argparse.ArgumentParser, threads: bool = True) -> None:
    p.add_argument("--out", required=True, metavar="PREFIX", help="prefix of the output files and of PREFIX.log")
    if threads:
        p.add_argument("--threads", type=_count("threads"), default=0, metavar="N",
                       help="worker threads (0: the processors available)")
    p.add_argument("--quiet", action="store_true", help="no progress line on stderr, no summary on stdout")
    p.add_argument("--debug", action="store_true", help="show the traceback of an error")


def _add_plot(p: argparse.ArgumentParser, what: str) -> None:
    p.add_argument("--plot", action="store_true", help=f"also write the {what}")
    p.add_argument("--plot-format", choices=["png", "pdf", "svg"], default="png",
                   help="the plots' format (png: 300 dpi)")


def _add_source(p: argparse.ArgumentParser) -> None:
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--bfile", metavar="PREFIX", help="PLINK set PREFIX.bed/.bim/.fam")
    g.add_argument("--vcf", metavar="FILE", help="VCF file (plain or gzip)")


def _add_fit(p: argparse.ArgumentParser, func: Callable[[argparse.Namespace, Run], None]) -> None:
    p.add_argument("--seed", type=_count("seed"), default=42, help="seed of the random start")
    _add_common(p)
    p.set_defaults(func=func)


def _add_pheno(p: argparse.ArgumentParser) -> None:
    p.add_argument("--pheno", required=True, metavar="FILE", help="phenotype file (FID IID ...)")
    p.add_argument("--pheno-name", metavar="COL", help="phenotype column (first by default)")
    p.add_argument("--covar", metavar="FILE", help="covariate file")
    p.add_argument("--covar-name", nargs="+", metavar="COL", help="covariate columns (all by default)")


def _maf(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"maf must be a number, got {text!r}") from None
    if not 0.0 <= value <= 0.5:
        raise argparse.ArgumentTypeError(f"maf must be within [0, 0.5], got {text}")
    return value


def build_parser() -> argparse.ArgumentParser:
    from veskar.association import MODELS

    parser = argparse.ArgumentParser(prog="veskar", description="Statistical genetics from the shell.")
    parser.add_argument("--version", action="version", version=f"veskar {_version()}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    fmt = argparse.RawDescriptionHelpFormatter

    p = sub.add_parser("gwas", help="association scan, one row per marker", formatter_class=fmt,
                       epilog="example:\n  veskar gwas --bfile data --pheno pheno.txt --model glm --out run1")
    _add_source(p)
    _add_pheno(p)
    p.add_argument("--pcs", type=_count("pcs"), default=0, metavar="K", help="principal components added as covariates")
    p.add_argument("--model", choices=list(MODELS), default="glm")
    p.add_argument("--kinship", metavar="FILE",
                   help="kinship of the mixed models (veskar kinship's .kinship.tsv, GCTA's .grm.bin, or a bare "
                        "matrix of every genotyped sample); computed from the genotypes by default")
    p.add_argument("--maf", type=_maf, default=0.0, metavar="X", help="leave out markers of lower MAF")
    dist = p.add_mutually_exclusive_group()
    dist.add_argument("--workers", type=_count("workers"), default=0, metavar="N",
                      help="scan on a local Dask cluster of N workers")
    dist.add_argument("--scheduler", metavar="ADDRESS", help="scan on the Dask scheduler at ADDRESS")
    p.add_argument("--gz", action="store_true", help="write PREFIX.<model>.tsv.gz")
    _add_plot(p, "Manhattan and QQ plots")
    _add_common(p)
    p.set_defaults(func=cmd_gwas)

    p = sub.add_parser("kinship", help="genomic relationship matrix", formatter_class=fmt,
                       epilog="example:\n  veskar kinship --bfile data --out data")
    _add_source(p)
    p.add_argument("--centered", action="store_true", help="centred matrix (GEMMA -gk 1) instead of standardised")
    form = p.add_mutually_exclusive_group()
    form.add_argument("--gemma", action="store_true", help="GEMMA-like text: the bare matrix, PREFIX.cXX.txt/sXX.txt")
    form.add_argument("--gcta", action="store_true", help="GCTA's binary GRM: PREFIX.grm.bin, .grm.id, .grm.N.bin")
    p.add_argument("--maf", type=_maf, default=0.0, metavar="X")
    _add_common(p)
    p.set_defaults(func=cmd_kinship)

    p = sub.add_parser("pca", help="principal components (PREFIX.eigenvec, PREFIX.eigenval)", formatter_class=fmt,
                       epilog="example:\n  veskar pca --bfile data -k 10 --out data")
    _add_source(p)
    p.add_argument("-k", type=_count("k"), default=10, metavar="K", help="number of components")
    _add_plot(p, "PC1-PC2 and scree plot")
    p.add_argument("--maf", type=_maf, default=0.0, metavar="X")
    _add_fit(p, cmd_pca)

    p = sub.add_parser("admixture", help="ancestry proportions (PREFIX.K.Q, PREFIX.K.P)", formatter_class=fmt,
                       epilog="example:\n  veskar admixture --bfile data -K 3 --out data")
    _add_source(p)
    p.add_argument("-K", type=_count("K"), required=True, metavar="K", help="number of ancestral populations")
    _add_plot(p, "ancestry bar plot")
    _add_fit(p, cmd_admixture)

    p = sub.add_parser("heritability", help="variance components by REML (PREFIX.h2.tsv)", formatter_class=fmt,
                       epilog="example:\n  veskar heritability --pheno pheno.txt --grm data.kinship.tsv --out h2")
    _add_pheno(p)
    p.add_argument("--grm", nargs="+", required=True, metavar="FILE",
                   help="kinships labelled by IID: veskar kinship's .kinship.tsv, or GCTA's GRM by its prefix")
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
    p.add_argument("--replicates", type=_count("replicates"), default=100, metavar="N",
                   help="support replicates (100)")
    p.add_argument("--max-taxa", type=_count("max-taxa"), metavar="N",
                   help="refuse alignments of more taxa (default: as many as this machine's memory takes)")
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
    p.add_argument("--maf", type=_maf, default=0.0, metavar="X")
    p.add_argument("--geno", type=float, default=1.0, metavar="X", help="largest missing-call rate kept")
    _add_common(p, threads=False)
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
    _add_plot(p, "delta SNP-index track")
    _add_common(p, threads=False)
    p.set_defaults(func=cmd_bsa)

    p = sub.add_parser("rule", help="the AND/NOT rule of binary predictors that best splits a response",
                       formatter_class=fmt, epilog="example:\n  veskar rule --table traits.tsv --response case --out r")
    p.add_argument("--table", required=True, metavar="FILE", help="header line, then one row per sample")
    p.add_argument("--response", required=True, metavar="COL")
    p.add_argument("--predictors", nargs="+", metavar="COL", help="0/1 columns (every other column by default)")
    p.add_argument("--type", choices=["binary", "continuous"], default="binary", help="kind of response")
    p.add_argument("--score", choices=["loglik", "mse"], default="loglik")
    p.add_argument("--max-literals", type=_count("max-literals"), default=0, metavar="N",
                   help="most literals (0: no limit)")
    _add_common(p, threads=False)
    p.set_defaults(func=cmd_rule)

    p = sub.add_parser("simulate", help="a cohort to try the others on (PLINK set, .pheno, .covar)",
                       formatter_class=fmt, epilog="example:\n  veskar simulate --out demo\n"
                       "  veskar gwas --bfile demo --pheno demo.pheno --covar demo.covar --pcs 2 --out demo")
    p.add_argument("--samples", type=_count("samples"), default=1000, metavar="N")
    p.add_argument("--markers", type=_count("markers"), default=20_000, metavar="M")
    p.add_argument("--populations", type=_count("populations"), default=3, metavar="P")
    p.add_argument("--causal", type=_count("causal"), default=10, metavar="C",
                   help="markers with an effect on the trait")
    p.add_argument("--seed", type=_count("seed"), default=2026)
    _add_common(p, threads=False)
    p.set_defaults(func=cmd_simulate)
    return parser


def _describe(e: BaseException) -> str:
    """One line for an expected error, naming the file where the error has one."""
    if isinstance(e, OSError) and e.filename is not None:
        reason = e.strerror or str(e)
        return f"{reason}: {quoted(os.fspath(e.filename))}"
    return str(e) or type(e).__name__


def main(argv: Sequence[str] | None = None) -> int:
    """Runs one command; returns its exit status."""
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:
        return int(e.code or 0)
    if getattr(args, "plot", False):
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            print("veskar: error: --plot needs matplotlib: pip install 'veskar[plot]'", file=sys.stderr)
            return EXIT_USAGE
    func: Callable[[argparse.Namespace, Run], None] = args.func
    logger = logging.getLogger("veskar")
    run: Run | None = None
    try:
        from veskar import params, writer

        params.output_path(args.out, "--out")
        with writer.claim(_log_path(args)[: -len(".log")]):
            run = Run(args, argv)
            handler = _LogHandler(run)
            logger.addHandler(handler)
            old_level = logger.level
            logger.setLevel(logging.INFO)
            try:
                func(args, run)
            except BaseException as e:
                # The log of a failed run stays, its error last; the outputs go.
                run.remove_outputs()
                error = "interrupted" if isinstance(e, KeyboardInterrupt) else f"error: {_describe(e)}"
                with contextlib.suppress(OSError):
                    run.write_log(_log_path(args), error)
                raise
            finally:
                logger.removeHandler(handler)
                logger.setLevel(old_level)
            run.write_log(_log_path(args))
        run.print_summary()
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
