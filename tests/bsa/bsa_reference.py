"""A plain-Python transcription of the bulk-segregant preprocessing, to check the module's files
field by field: the filters in the order stats/bsa/bsa.hpp states them, the SNP index and its
delta (Takagi et al. 2013), ED, the G statistic of each variant's allele table and its tricube
window smoothing (Magwene, Willis & Kelly 2011), chromosome order, raw and smoothed lines."""
import math

FUNNEL = ["input_rows", "columns_available", "min_dp_bulk1", "min_dp_bulk2", "min_gq_bulk1", "min_gq_bulk2",
          "total_dp_min", "total_dp_max", "depth_difference", "ref_allele_freq", "valid_chr", "valid_pos",
          "kept_rows"]
I64 = (-(2**63), 2**63 - 1)


def sat(v):
    return max(I64[0], min(I64[1], v))


def count(field):
    s = field.strip()
    body = s[1:] if s[:1] in "+-" else s
    if not body or not body.isascii() or not body.isdigit():
        return 0
    v = int(s)
    return v if I64[0] <= v <= I64[1] else 0


def real(s):
    """Standard float syntax only (no underscores, no white space, no hex)."""
    if not s or "_" in s or s != s.strip() or "x" in s.lower() or "(" in s:
        return None
    try:
        return float(s)
    except ValueError:
        return None


def chromosome(field):
    name = field.strip().upper()
    if len(name.encode()) >= 3 and name.startswith("CHR"):
        name = name[3:]
    name = name.strip()
    if name in ("", "NA", "NAN", "NULL"):
        return None
    v = real(name)
    if v is not None:
        i = 0 if math.isnan(v) else sat(int(v)) if math.isfinite(v) else (I64[1] if v > 0 else I64[0])
        return str(i)
    return name


def fixed(v, d):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    text = f"{v:.{d}f}"
    if text.startswith("-") and set(text[1:]) <= set("0."):
        text = text[1:]
    return text


def row_stats(dp1, dp2, a1, a2):
    i1, i2 = a1 / dp1, a2 / dp2
    d = i2 - i1
    ed = math.sqrt(d * (d + d))
    r1, r2 = max(sat(dp1 - a1), 0), max(sat(dp2 - a2), 0)
    t1 = sat(a1 + r1)
    n = sat(sat(t1 + r2) + a2)
    if n <= 0:
        return i1, i2, d, ed, math.nan
    np_ = n + 1e-10
    rr, aa, t2 = sat(r1 + r2), sat(a1 + a2), sat(a2 + r2)

    def term(o, e):
        o, e = max(o, 1e-10), max(e, 1e-10)
        return o * math.log(o / e)

    g = (((0 + term(r1, t1 * rr / np_)) + term(a1, t1 * aa / np_)) + term(r2, rr * t2 / np_)) + term(a2, aa * t2 / np_)
    return i1, i2, d, ed, 2 * g


def powi(a, b):
    recip, r = b < 0, 1.0
    b = abs(b)
    while True:
        if b & 1:
            r *= a
        b //= 2
        if b == 0:
            break
        a *= a
    if recip:
        return math.copysign(math.inf, r) if r == 0 else 1 / r
    return r


def preprocess(lines, bulk1, bulk2, min_dp, min_gq, total_min, total_max, ref_freq, depth_diff, window_mb, step_mb,
               ed_power=4):
    """lines: the file's lines without line ends. Returns (raw lines, smooth lines, funnel)."""
    header = {name: i for i, name in enumerate(lines[0].split("\t"))}
    need = ["CHROM", "POS"] + [f"{b}.{k}" for b in (bulk1, bulk2) for k in ("DP", "AD", "GQ")]
    cols = [header[c] for c in need]
    last = max(cols)
    counts = dict.fromkeys(FUNNEL, 0)
    groups = {}
    for line in lines[1:]:
        if not line.strip():
            continue
        counts["input_rows"] += 1
        f = line.rstrip("\r\n").split("\t")
        if len(f) <= last:
            counts["columns_available"] += 1
            continue
        chrom, pos, dp1, ad1, gq1, dp2, ad2, gq2 = (f[c] for c in cols)
        dp1, dp2, gq1, gq2 = count(dp1), count(dp2), count(gq1), count(gq2)
        checks = [("min_dp_bulk1", dp1 < min_dp), ("min_dp_bulk2", dp2 < min_dp), ("min_gq_bulk1", gq1 < min_gq),
                  ("min_gq_bulk2", gq2 < min_gq), ("total_dp_min", sat(dp1 + dp2) < total_min),
                  ("total_dp_max", sat(dp1 + dp2) > total_max),
                  ("depth_difference", min(abs(sat(dp1 - dp2)), I64[1]) > depth_diff)]
        failed = next((name for name, bad in checks if bad), None)
        if failed:
            counts[failed] += 1
            continue
        alts = []
        for ad in (ad1, ad2):
            ad = ad.strip()
            alts.append(count(ad.split(",")[-1]) if ad else 0)
        if dp1 < 1 or dp2 < 1:
            continue
        i1, i2 = alts[0] / dp1, alts[1] / dp2
        if (i1 < ref_freq and i2 < ref_freq) or (i1 > 1 - ref_freq and i2 > 1 - ref_freq):
            counts["ref_allele_freq"] += 1
            continue
        name = chromosome(chrom)
        if name is None:
            counts["valid_chr"] += 1
            continue
        p = real(pos.strip())
        if p is None or not math.isfinite(p):
            counts["valid_pos"] += 1
            continue
        groups.setdefault(name, []).append((p,) + row_stats(dp1, dp2, alts[0], alts[1]))
        counts["kept_rows"] += 1

    def key(name):
        v = real(name)
        return (0, v, b"") if v is not None else (1, 0.0, name.encode())

    order = sorted(groups, key=key)
    genome = 0.0
    for name in order:
        genome += groups[name][-1][0]
    gap = math.floor(0.02 * genome)
    offsets, off = {}, 0.0
    for i, name in enumerate(order):
        if i:
            off = off + (gap + groups[order[i - 1]][-1][0])
        offsets[name] = off
    raw = []
    for name in order:
        for rec in groups[name]:
            raw.append("\t".join([name, fixed(offsets[name] + rec[0], 4), fixed(rec[0], 4)] +
                                 [fixed(v, 6) for v in rec[1:]]))
    window = window_mb * 1e6
    half, step = window * 0.5, step_mb * 1e6
    min_snps = max(5, math.floor(window * 0.0001))
    smooth = []
    for name in order:
        recs = groups[name]
        pos = [r[0] for r in recs]
        if not pos[-1] - pos[0] >= window:
            continue
        # ED^p may be infinite: such terms are counted apart from the finite running total.
        terms = [powi(rec[4], ed_power) for rec in recs]
        prefix, infinite = [[0.0] for _ in range(4)], [0]
        for rec, e in zip(recs, terms):
            for j, v in enumerate((rec[1], rec[2], rec[3], 0.0 if math.isinf(e) else e)):
                prefix[j].append(prefix[j][-1] + v)
            infinite.append(infinite[-1] + math.isinf(e))
        c = pos[0] + step
        while c < pos[-1]:
            inside = [k for k in range(len(pos)) if c - half <= pos[k] <= c + half]
            if len(inside) >= min_snps:
                lo, hi = inside[0], inside[-1] + 1
                means = [(prefix[j][hi] - prefix[j][lo]) / len(inside) for j in range(4)]
                if infinite[hi] != infinite[lo]:
                    means[3] = math.inf
                elif math.isinf(prefix[3][hi]):  # the finite terms overflowed the running total
                    total = 0.0
                    for k in range(lo, hi):
                        total += terms[k]
                    means[3] = total / len(inside)
                sw = swg = 0.0
                for k in inside:
                    r = abs(pos[k] - c) / half
                    if r > 1:
                        continue
                    t = 1 - r * (r * r)
                    t = t * (t * t)
                    sw += t
                    swg += t * recs[k][5]
                gp = swg / sw if sw > 0 else math.nan
                smooth.append("\t".join([name, fixed(offsets[name] + c, 4), fixed(c, 4)] +
                                        [fixed(v, 6) for v in means + [gp]]))
            c += step
    remaining, funnel = counts["input_rows"], [("input_rows", counts["input_rows"], 0)]
    for name in FUNNEL[1:-1]:
        removed = min(remaining, counts[name])
        remaining -= removed
        funnel.append((name, remaining, removed))
    funnel.append(("kept_rows", counts["kept_rows"], 0))
    return raw, smooth, funnel
