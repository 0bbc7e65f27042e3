"""merge_genotypes against a plain-Python model of the merge walk on random inputs: every mix
of same, swapped, complement and unaligned alleles, multi-allelic and indel records, repeated
positions, chr-prefixed names, missing calls, filters and repeated sample names."""
import re
from pathlib import Path

import numpy as np
import pytest

import veskar
from helpers.hapmap import write_hmp
from helpers.plink import pack_bed_rows, random_geno, read_bfile, write_bfile, write_plink
from helpers.vcf import read_vcf, write_vcf

COMP = {"A": "T", "T": "A", "C": "G", "G": "C"}
BASES = "ACGT"


# ---- the model -------------------------------------------------------------------------

def chrom_key(name):
    s = name.strip()
    t = s
    while t.startswith("chr"):
        t = t[3:]
    while t.startswith("Chr"):
        t = t[3:]
    if re.fullmatch(r"[+-]?[0-9]+", t) and -2**31 <= int(t) < 2**31:
        return (0, int(t), b"")
    return (1, 2**31 - 1, s.encode())


def allele_check(ref, alt):
    if len(ref) != 1 or len(alt) != 1:
        return None
    r, a = ref.upper(), alt.upper()
    if r not in BASES or a not in BASES or r == a:
        return None
    return r, a


def alignment(pair, ref, alt):
    if pair is None:
        return "unaligned"
    r, a = pair
    if (r, a) == (ref, alt):
        return "same"
    if (r, a) == (alt, ref):
        return "swapped"
    if (COMP[r], COMP[a]) == (ref, alt):
        return "complement"
    if (COMP[r], COMP[a]) == (alt, ref):
        return "complement_swapped"
    return "unaligned"


def sample_names(ids, prefix):
    used, names = set(), []
    for k, input_ids in enumerate(ids, 1):
        for i in input_ids:
            name = i if not prefix or re.fullmatch(r"D[0-9]+_.*", i, re.S) else f"D{k}_{i}"
            if name in used:
                j = 2
                while f"{name}__dup{j}" in used:
                    j += 1
                name = f"{name}__dup{j}"
            used.add(name)
            names.append(name)
    return names


def model_merge(inputs, counts, maf, geno):
    """inputs: per input a list of (chrom, pos, ref, alt, values). Returns (rows, stats)."""
    k_n = len(inputs)
    st = dict(n_sites_written=0, n_sites_union_seen=0, n_sites_dropped_multiallelic=0, n_sites_dropped_non_snp=0,
              n_sites_dropped_maf=0, n_sites_dropped_geno=0, per_input_present_sites=[0] * k_n,
              per_input_unaligned_sites=[0] * k_n, per_input_absent_sites=[0] * k_n)
    at = [0] * k_n
    written, rows = set(), []
    while True:
        cur = [inputs[k][at[k]] if at[k] < len(inputs[k]) else None for k in range(k_n)]
        live = [k for k in range(k_n) if cur[k] is not None]
        if not live:
            break
        pick = min(live, key=lambda k: (chrom_key(cur[k][0]), cur[k][1], k))
        chrom, pos = cur[pick][:2]
        st["n_sites_union_seen"] += 1
        matched = [k for k in live if cur[k][0] == chrom and cur[k][1] == pos]
        alleles = None
        for k in matched:
            alleles = allele_check(cur[k][2], cur[k][3])
            if alleles:
                break
            key = "multiallelic" if "," in cur[k][2] + cur[k][3] else "non_snp"
            st[f"n_sites_dropped_{key}"] += 1
        if alleles:
            ref, alt = alleles
            al = {k: alignment(allele_check(cur[k][2], cur[k][3]), ref, alt) for k in matched}
            mirror = {k: al[k] in ("swapped", "complement_swapped") for k in matched}
            vals = [2 - v if mirror[k] else v for k in matched if al[k] != "unaligned" for v in cur[k][4] if v >= 0]
            flip = len(vals) > 0 and sum(vals) / (2 * len(vals)) > 0.5
            if flip:
                ref, alt = alt, ref
            codes = []
            for k in range(k_n):
                if k not in matched:
                    st["per_input_absent_sites"][k] += 1
                    codes += [-9] * counts[k]
                    continue
                st["per_input_present_sites"][k] += 1
                if al[k] == "unaligned":
                    st["per_input_unaligned_sites"][k] += 1
                    codes += [-9] * counts[k]
                    continue
                for v in cur[k][4]:
                    if v < 0:
                        codes.append(-9)
                        continue
                    v = 2 - v if mirror[k] else v
                    codes.append(int(2 - v if flip else v))
            called = [c for c in codes if c >= 0]
            missing = 1 - len(called) / len(codes) if codes else 1.0
            p = sum(called) / (2 * len(called)) if called else 0.0
            if missing > geno:
                st["n_sites_dropped_geno"] += 1
            elif maf > 0 and min(p, 1 - p) < maf:
                st["n_sites_dropped_maf"] += 1
            elif (chrom, pos) not in written:
                written.add((chrom, pos))
                rows.append((chrom, pos, ref, alt, codes))
                st["n_sites_written"] += 1
        for k in matched:
            at[k] += 1
    return rows, st


# ---- random inputs ---------------------------------------------------------------------

CHROMS = [("1", "chr1"), ("2", "2"), ("chr10", "10"), ("X", "chrX"), ("Y", "Y")]


def random_inputs(rng, tmp_path, gz):
    universe = []
    for c in range(len(CHROMS)):
        for pos in sorted(rng.choice(np.arange(1, 400), size=25, replace=False)):
            r, a = rng.choice(list(BASES), 2, replace=False)
            universe.append((c, int(pos), str(r), str(a)))
    kinds = ["vcf", "plink", "hmp", "vcf"]
    names = [["s1", "s2", "D3_x", "t"], ["s1", "p1", "s1"], ["h1", "s2"], ["v1", "s1", "v3", "v4", "v5"]]
    model_rows, paths = [], []
    for kind, ids in zip(kinds, names):
        n = len(ids)
        picked = [u for u in universe if rng.random() < 0.55]
        rows = []
        for c, pos, r, a in picked:
            chrom = CHROMS[c][int(rng.random() < 0.15)]  # sometimes the other spelling
            variant = rng.choice(["same", "same", "swap", "comp", "compswap", "other", "multi", "indel", "lower"])
            if kind == "hmp" and variant in ("multi", "indel", "lower"):
                variant = "same"
            if kind == "plink" and variant == "multi":
                variant = "indel"
            ref, alt = {
                "same": (r, a), "swap": (a, r), "comp": (COMP[r], COMP[a]), "compswap": (COMP[a], COMP[r]),
                "other": (r, next(b for b in BASES if b not in (r, a))), "multi": (r, f"{a},{COMP[a]}"),
                "indel": (r + a, r), "lower": (r.lower(), a.lower()),
            }[variant]
            freq = rng.uniform(0, 1)
            values = [int(v) for v in rng.binomial(2, freq, size=n)]
            values = [-9 if rng.random() < 0.15 else v for v in values]
            rows.append((chrom, pos, ref, alt, values))
            if rng.random() < 0.05:  # the same position again
                rows.append((chrom, pos, ref, alt, list(reversed(values))))
        rows.sort(key=lambda row: (chrom_key(row[0]), row[1]))
        model_rows.append(rows)
        path = tmp_path / f"in{len(paths)}"
        if kind == "vcf":
            gts = {0: ["0/0", "0|0"], 1: ["0/1", "1/0", "1|0"], 2: ["1/1", "1|1"],
                   -9: ["./.", ".", "0/2", "1", "0/0/1", "./1"]}
            recs = [(c, p, r, a, [str(rng.choice(gts[v])) for v in vals]) for c, p, r, a, vals in rows]
            paths.append(write_vcf(f"{path}.vcf" + (".gz" if gz else ""), ids, recs, bgzip=gz))
        elif kind == "plink":
            paths.append(write_bfile(path, ids, rows))
        else:
            def call(v, r, a):
                return {0: r + r, 1: str(rng.choice([r + a, a + r])), 2: a + a}.get(v, "NN")
            recs = [(c, p, f"{r}/{a}", [call(v, r, a) for v in vals]) for c, p, r, a, vals in rows]
            paths.append(write_hmp(f"{path}.hmp" + (".gz" if gz else ""), ids, recs))
    return paths, model_rows, names


@pytest.mark.parametrize("seed", range(6))
def test_against_model(tmp_path, seed):
    rng = np.random.default_rng(1000 + seed)
    gz = seed % 2 == 1
    paths, model_rows, names = random_inputs(rng, tmp_path, gz)
    maf = [0.0, 0.1, 0.3][seed % 3]
    geno = [1.0, 0.7][seed // 3]
    prefix = seed % 2 == 0
    counts = [len(x) for x in names]
    rows, st = model_merge(model_rows, counts, maf, geno)
    assert st["n_sites_written"] > 20 and st["n_sites_dropped_non_snp"] > 0
    expected_names = sample_names(names, prefix)

    s = veskar.merge_genotypes(paths, str(tmp_path / "o.vcf"), sample_prefix=prefix, maf=maf, geno=geno)
    assert s.as_dict() == {"n_inputs": 4, "out_fmt": "vcf", "out": str(tmp_path / "o.vcf"), "sample_counts": counts,
                           "n_samples_total": sum(counts), **st}
    assert read_vcf(tmp_path / "o.vcf")[:2] == (expected_names, rows)

    s = veskar.merge_genotypes(paths, str(tmp_path / "o"), sample_prefix=prefix, maf=maf, geno=geno)
    assert s.n_sites_written == st["n_sites_written"]
    assert read_bfile(tmp_path / "o", sum(counts)) == (expected_names, rows)
    # Byte for byte, with the free slots of each row's last byte written as missing (01).
    assert Path(f"{tmp_path / 'o'}.bed").read_bytes() == b"\x6c\x1b\x01" + packed_rows(rows, sum(counts))


def packed_rows(rows, n):
    """The .bed payload of merged rows: calls as in the inputs' writer, padding slots 00."""
    codes = np.array([r[4] for r in rows], np.int64).reshape(len(rows), n)
    return pack_bed_rows(codes).tobytes()


@pytest.mark.parametrize("counts", [(1, 5), (7, 33, 2), (4, 8), (66, 3)])
def test_plink_inputs_equal_the_same_data_as_vcf(tmp_path, rng, counts):
    """PLINK rows go into a PLINK output as they are packed (turned where needed) and into a
    VCF output decoded; the same data given as VCF files gives the same output files, byte for
    byte, whatever the sample offsets, and the padding bits of the inputs count for nothing."""
    universe = [(str(c), int(p), *rng.choice(list(BASES), 2, replace=False))
                for c in (1, 2) for p in sorted(rng.choice(np.arange(1, 500), 60, replace=False))]
    plink, vcf = [], []
    for k, n in enumerate(counts):
        ids = [f"i{k}_{j}" for j in range(n)]
        rows = []
        for c, pos, r, a in universe:
            if rng.random() < 0.3:
                continue
            ref, alt = {"same": (r, a), "swap": (a, r), "comp": (COMP[r], COMP[a]), "compswap": (COMP[a], COMP[r]),
                        "other": (r, next(b for b in BASES if b not in (r, a)))}[
                rng.choice(["same", "same", "swap", "comp", "compswap", "other"])]
            freq = rng.uniform(0, 1)
            values = [-9 if rng.random() < 0.1 else int(v) for v in rng.binomial(2, freq, size=n)]
            rows.append((c, pos, str(ref), str(alt), values))
        prefix = write_bfile(tmp_path / f"p{k}", ids, rows)
        if n % 4 and rows:  # padding pairs set
            bed = bytearray(Path(f"{prefix}.bed").read_bytes())
            width = (n + 3) // 4
            for i in range(len(rows)):
                bed[3 + i * width + width - 1] |= (0xFF << (2 * (n % 4))) & 0xFF
            Path(f"{prefix}.bed").write_bytes(bytes(bed))
        plink.append(prefix)
        gts = {0: "0/0", 1: "0/1", 2: "1/1", -9: "./."}
        vcf.append(write_vcf(tmp_path / f"v{k}.vcf", ids, [(c, p, r, a, [gts[v] for v in vals])
                                                             for c, p, r, a, vals in rows]))
    for out, fmt in (("o", "plink"), ("o.vcf", "vcf")):
        got = veskar.merge_genotypes(plink, str(tmp_path / f"p_{out}"), out_fmt=fmt).as_dict()
        want = veskar.merge_genotypes(vcf, str(tmp_path / f"v_{out}"), out_fmt=fmt).as_dict()
        assert got.pop("out") != want.pop("out")
        assert got == want and got["n_sites_written"] > 50
        exts = (".bed", ".bim") if fmt == "plink" else ("",)
        for ext in exts:
            assert Path(f"{tmp_path}/p_{out}{ext}").read_bytes() == Path(f"{tmp_path}/v_{out}{ext}").read_bytes(), ext
    # The PLINK inputs' .fam lines; the VCF samples have family 0.
    fams = "".join(Path(f"{prefix}.fam").read_text() for prefix in plink).replace(" ", "\t")
    assert Path(f"{tmp_path}/p_o.fam").read_text() == fams
    assert Path(f"{tmp_path}/v_o.fam").read_text() == "".join(f"0\t{line.split()[1]}\t0\t0\t0\t-9\n"
                                                              for line in fams.splitlines())


def test_large_plink_rows(tmp_path, rng):
    """Rows of 1001 bytes read through the source's buffer over several refills, beside a VCF
    that has no markers: every PLINK call comes out as it went in, turned where ALT is major."""
    n, m = 4001, 2300
    g = random_geno(rng, m, n, missing=0.05)
    sites = [("1", 10 + i, "C", "T") for i in range(m)]
    b = write_plink(tmp_path / "big", g, sites=sites)
    a = write_vcf(tmp_path / "empty.vcf", ["v"], [])
    s = veskar.merge_genotypes([a, b], str(tmp_path / "o"))
    assert s.n_sites_written == m
    names, rows = read_bfile(tmp_path / "o", n + 1)
    assert names[0] == "v" and len(names) == n + 1
    called = g >= 0
    flip = np.where(called, g, 0).sum(axis=1) > called.sum(axis=1)
    want = np.where(called, np.where(flip[:, None], 2 - g, g), -9)
    assert [r[2:4] for r in rows] == [("T", "C") if f else ("C", "T") for f in flip]
    got = np.array([r[4] for r in rows])
    assert (got[:, 0] == -9).all()
    np.testing.assert_array_equal(got[:, 1:], want)
