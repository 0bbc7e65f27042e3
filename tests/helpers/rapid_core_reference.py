"""Rapid-core neighbour joining written out plainly: a full (2n - 1)-row distance matrix in which
every node has a row of its own (rows of new nodes start at 0), heapq heaps, and numpy only for
the row and pair searches (elementwise, in the builder's order of operations). Slow and simple,
it is there to check the builder's tree text and profile counters."""
import heapq
import math
import struct

import numpy as np

from helpers.trees import plain_distances

NONE = None
INF = math.inf

# name: (fast, lowmem, hybrid, accurate); None = unset
MODE_DEFAULTS = {
    "POP_MULT": (4, 4, 4, 8),
    "UNREFRESHED": (None,) * 4,
    "MIN_REFRESH": (16, 16, 16, 32),
    "BATCH_ROWS": (8, 12, 16, 24),
    "NEW_WINDOW": (0, 256, 256, 0),
    "EXTRA_CAP": (0, 64, 64, 0),
    "STRICT_STEPS": (2, 6, 8, 8),
    "CHAIN_STEPS": (8, 12, 16, 16),
    "VERIFY_EVERY": (None,) * 4,
    "VERIFY_HI": (0, 0, 32, 16),
    "VERIFY_MID": (0, 0, 64, 64),
    "VERIFY_LOW": (0, 0, 0, 0),
    "HYBRID_REPLAY_ROWS": (0, 48, 64, 0),
    "HYBRID_REPLAY_EVERY": (0, 8, 8, 0),
    "DYNAMIC_RECHECK": (False, True, True, False),
    "DYNAMIC_MAX_BOOST": (1, 3, 4, 1),
    "LOWMEM_GLOBAL_ROWS": (0, 4, 4, 0),
    "LOWMEM_LOCAL_EVERY": (0, 2, 4, 0),
    "ACCURATE_BOOTSTRAP_ROUNDS": (0, 0, 0, 96),
    "ACCURATE_BOOTSTRAP_EVERY": (0, 0, 0, 8),
    "ACCURATE_RECHECK_FULLSCAN": (False, False, False, True),
    "CORE_ROW_K": (64, 48, 64, 128),
}
MODES = ("fast", "lowmem", "hybrid", "accurate")
COUNTERS = [
    "row_builds", "row_seed_items", "refresh_calls", "eval_calls", "stale_promotions", "strict_rechecks",
    "strict_updates", "strict_batch_rows", "chain_eval_steps", "chain_mutual", "hybrid_replays",
    "hybrid_replay_rows", "mode_fullscan", "heap_pops", "inactive_skips", "token_skips", "seen_skips", "lb_breaks",
    "popcap_breaks", "fullscan_fallback", "fullscan_verify",
]


def total_order(x):
    """An integer that sorts float64 values in IEEE total order."""
    i = struct.unpack("<q", struct.pack("<d", x))[0]
    return i if i >= 0 else i ^ 0x7FFFFFFFFFFFFFFF


def settings(n, mode="fast", **given):
    """The settings of a call on n taxa: mode defaults, then the given values (names without the
    VESKAR_RAPID_ prefix, ROW_K as CORE_ROW_K) with their clamps."""
    col = MODES.index(mode)
    s = {k: v[col] for k, v in MODE_DEFAULTS.items()}
    s.update(HI_ACTIVE=max(3 * n // 4, 16), MID_ACTIVE=max(n // 3, 8), ACCURATE_RECHECK_ACTIVE=max(n // 2, 16))
    s.update(given)
    for k, low in (("POP_MULT", 1), ("MIN_REFRESH", 1), ("DYNAMIC_MAX_BOOST", 1), ("CORE_ROW_K", 8)):
        s[k] = max(s[k], low)
    s["mode"] = mode
    return s


def nonneg(x):
    return x if x > 0 and math.isfinite(x) else 0.0


def rapid_core_text(aln, names, mode="fast", **given):
    """(Newick text, {counter: value}) of rapid-core neighbour joining."""
    return RapidCore(aln, names, settings(len(names), mode, **given)).run()


class RapidCore:
    def __init__(self, aln, names, s):
        n = len(names)
        self.n, self.cap, self.s = n, 2 * n - 1, s
        self.D = np.zeros((self.cap, self.cap))
        for (i, j), d in plain_distances(aln, corrected=True).items():
            self.D[i, j] = d
        self.text = list(names)
        self.active = list(range(n))
        self.flag = np.zeros(self.cap, bool)
        self.r = np.zeros(self.cap)
        for a in self.active:  # row sums in list order
            acc = 0.0
            for b in self.active:
                if b != a:
                    acc += float(self.D[a, b])
            self.r[a] = acc
        self.cnt = dict.fromkeys(COUNTERS, 0)
        self.row_list = [[] for _ in range(self.cap)]
        self.cursor = [0] * self.cap
        self.built = [False] * self.cap
        self.new_seen = [0] * self.cap
        self.new_heap = [[] for _ in range(self.cap)]  # (total order of key, -node, key, node)
        self.bound = [0.0] * self.cap
        self.version = [0] * self.cap
        self.seen = [0] * self.cap
        self.new_nodes = []
        self.heap = []  # (total order of key, -row, -epoch, -stamp, key, row, epoch, stamp)
        self.epoch, self.c, self.L, self.F = 1, 0, 0, False

    # ---- helpers ----

    def d(self, x, y):
        return float(self.D[x, y])

    def live(self, v):
        return v is not NONE and v < self.cap and self.flag[v]

    def push(self, key, row, epoch, stamp):
        heapq.heappush(self.heap, (total_order(key), -row, -epoch, -stamp, key, row, epoch, stamp))

    def push_new(self, row, key, node):
        heapq.heappush(self.new_heap[row], (total_order(key), -node, key, node))

    def best_partner(self, u):
        """(v, Q(u, v)) over active v != u: smallest Q, then smaller v; never NaN."""
        others = np.array([v for v in self.active if v != u], dtype=np.int64)
        if others.size == 0:
            return NONE, INF
        q = float(self.m - 2) * self.D[u, others] - self.r[u] - self.r[others]
        ok = ~np.isnan(q)
        if not ok.any():
            return NONE, INF
        best = q[ok].min()
        return int(others[ok & (q == best)].min()), float(best)

    def best_pair(self):
        """The exhaustive search: pairs (a, b) in list order; smallest (Q, a, b)."""
        act = np.array(self.active, dtype=np.int64)
        R = self.r[act]
        Q = float(self.m - 2) * self.D[np.ix_(act, act)] - R[:, None] - R[None, :]
        p, q = np.triu_indices(len(act), 1)
        vals = Q[p, q]
        best = (INF, self.active[0], self.active[1])
        ok = ~np.isnan(vals)
        if ok.any():
            v = vals[ok].min()
            sel = ok & (vals == v)
            a, b = act[p[sel]], act[q[sel]]
            i = np.lexsort((b, a))[0]
            best = min(best, (float(v), int(a[i]), int(b[i])))
        return best[1], best[2], best[0]

    def sort_by_bound(self, rows):
        return sorted(set(rows), key=lambda x: (total_order(self.bound[x]), x))

    @staticmethod
    def beats(q2, lo, hi, best):
        """Does (lo, hi) with Q q2 replace best = [row, partner, q]?"""
        return q2 < best[2] or (q2 == best[2] and (lo < best[0] or (lo == best[0] and hi < best[1])))

    # ---- per-row candidates ----

    def refresh(self, row):
        N = len(self.new_nodes)
        w = self.window
        if not self.built[row]:
            k = max(min(len(self.active) - 1, self.s["CORE_ROW_K"]), 1)
            pairs = sorted((total_order(self.d(row, v)), v) for v in self.active
                           if v != row and math.isfinite(self.d(row, v)))
            self.row_list[row] = [v for _, v in pairs[:k]]
            self.built[row] = True
            self.cursor[row] = 0
            self.new_seen[row] = N if w == 0 else max(N - w, 0)
            self.new_heap[row] = []
            self.cnt["row_builds"] += 1
            self.cnt["row_seed_items"] += len(self.row_list[row])
            return
        t = min(N, self.new_seen[row])
        if w != 0:
            t = max(t, max(N - w, 0))
        if t >= N:
            return
        for g in self.new_nodes[t:]:
            if g != row and math.isfinite(self.d(row, g)):
                self.push_new(row, self.d(row, g), g)
        if self.extra_cap != 0 and len(self.new_heap[row]) > self.extra_cap:
            kept = [heapq.heappop(self.new_heap[row]) for _ in range(self.extra_cap)]
            self.new_heap[row] = []
            for e in kept:
                heapq.heappush(self.new_heap[row], e)
        self.new_seen[row] = N

    def drop_dead_tops(self, row):
        H = self.new_heap[row]
        while H and (H[0][3] == row or not self.live(H[0][3])):
            heapq.heappop(H)

    def lower_bound(self, row):
        L = self.row_list[row]
        c = min(self.cursor[row], len(L))
        while c < len(L) and (L[c] == row or not self.live(L[c])):
            c += 1
        self.cursor[row] = c
        e = INF
        if c < len(L):
            e = self.d(row, L[c]) if math.isfinite(self.d(row, L[c])) else INF
        self.drop_dead_tops(row)
        H = self.new_heap[row]
        if H and H[0][2] < e:
            e = H[0][2]
        return float(self.m - 2) * e - float(self.r[row]) - self.r_max if math.isfinite(e) else INF

    def evaluate(self, row):
        self.refresh(row)
        b = self.lower_bound(row)
        if not math.isfinite(b):
            return row, INF, INF
        den = float(self.m - 2)
        rr = float(self.r[row])
        best, partner = INF, row
        L = self.row_list[row]
        for v in L[min(self.cursor[row], len(L)):]:
            if v == row or not self.live(v) or not math.isfinite(self.d(row, v)):
                continue
            t = den * self.d(row, v) - rr
            if t - self.r_max >= best:
                break
            q = t - float(self.r[v])
            if q < best or (q == best and v < partner):
                best, partner = q, v
        H, aside = self.new_heap[row], []
        while True:
            self.drop_dead_tops(row)
            if not H:
                break
            key, v = H[0][2], H[0][3]
            if den * key - rr - self.r_max >= best:
                break
            aside.append(heapq.heappop(H))
            dv = self.d(row, v)
            if math.isfinite(dv):
                q = den * dv - rr - float(self.r[v])
                if q < best or (q == best and v < partner):
                    best, partner = q, v
        for e in aside:
            heapq.heappush(H, e)
        return partner, best, b

    # ---- the loop ----

    def run(self):
        s = self.s
        for x in range(self.n):
            self.bound[x] = -INF
            self.version[x] += 1
            self.push(-INF, x, 0, self.version[x])
        while len(self.active) >= 3:
            self.m = m = len(self.active)
            self.flag[:] = False
            self.flag[self.active] = True
            lvl = min(self.L, s["DYNAMIC_MAX_BOOST"] - 1)
            self.boost = lvl + 1 if s["DYNAMIC_RECHECK"] else 1
            nw, ec = s["NEW_WINDOW"], s["EXTRA_CAP"]
            self.window = 0 if nw == 0 else min(max(nw, 2 * m), nw * self.boost)
            self.extra_cap = 0 if ec == 0 else min(max(ec, 4 * s["CORE_ROW_K"]), ec * self.boost)
            self.epoch += 1
            self.r_max = -INF
            for x in self.active:
                if self.r[x] > self.r_max:
                    self.r_max = float(self.r[x])
            best = self.pop_loop(m)
            self.recheck(best, m)
            self.join(best, m)
            self.c += 1
        u, v = self.active
        h = nonneg(self.d(u, v) if u != v else 0.0) * 0.5
        return f"({self.text[u]}:{h:.10f},{self.text[v]}:{h:.10f});", self.cnt

    def pop_loop(self, m):
        s, cnt = self.s, self.cnt
        pop_cap = min(max(16 * s["POP_MULT"], 16), m)
        A = min(m, s["UNREFRESHED"]) if s["UNREFRESHED"] is not None else m - min(m, s["MIN_REFRESH"])
        best = [self.active[0], self.active[0], INF]
        self.evaluated, aside, u = [], [], m
        while self.heap:
            entry = heapq.heappop(self.heap)
            key, row, epoch, stamp = entry[4:]
            cnt["heap_pops"] += 1
            if not self.live(row):
                cnt["inactive_skips"] += 1
                continue
            if stamp != self.version[row]:
                cnt["token_skips"] += 1
                continue
            if epoch != self.epoch:
                if u <= A:
                    cnt["stale_promotions"] += 1
                else:
                    self.refresh(row)
                    key = self.lower_bound(row)
                    cnt["refresh_calls"] += 1
                    u -= 1
                self.bound[row] = key
                self.version[row] += 1
                self.push(key, row, self.epoch, self.version[row])
                continue
            if u <= A and key >= best[2]:
                aside.append(entry)
                cnt["lb_breaks"] += 1
                break
            if self.seen[row] == self.epoch:
                aside.append(entry)
                cnt["seen_skips"] += 1
                continue
            cnt["eval_calls"] += 1
            p, q, b = self.evaluate(row)
            b = b if math.isfinite(b) else INF
            self.seen[row] = self.epoch
            self.bound[row] = b
            self.version[row] += 1
            self.push(b, row, self.epoch, self.version[row])
            self.evaluated.append(row)
            if q < best[2] or (q == best[2] and (row < best[0] or (row == best[0] and p < best[1]))):
                best[:] = [row, p, q]
            if u > A or len(self.evaluated) < pop_cap or not math.isfinite(best[2]):
                continue
            cnt["popcap_breaks"] += 1
            break
        for e in aside:
            heapq.heappush(self.heap, e)
        return best

    def recheck(self, best, m):
        s, cnt, c = self.s, self.cnt, self.c
        accurate = s["mode"] == "accurate"
        if s["VERIFY_EVERY"] is not None:
            v = s["VERIFY_EVERY"]
        else:
            v = s["VERIFY_HI"] if m >= s["HI_ACTIVE"] else s["VERIFY_MID"] if m >= s["MID_ACTIVE"] else s["VERIFY_LOW"]
        every = s["ACCURATE_BOOTSTRAP_EVERY"]
        boot = accurate and every != 0 and c < s["ACCURATE_BOOTSTRAP_ROUNDS"]
        scheduled = self.F or (v != 0 and c % v == 0) or (boot and c % every == 0)
        changed = False
        if scheduled or not math.isfinite(best[2]):
            if scheduled:
                cnt["mode_fullscan"] += 1
            cnt["fullscan_verify" if scheduled and math.isfinite(best[2]) else "fullscan_fallback"] += 1
            best[:] = self.best_pair()
        else:
            changed = self.strict(best) | self.batch(best)
            changed = self.chains(best) | changed
            self.replay(best, changed)
            if accurate and s["ACCURATE_RECHECK_FULLSCAN"] and changed and math.isfinite(best[2]):
                if m >= s["ACCURATE_RECHECK_ACTIVE"]:
                    best[:] = self.best_pair()
                    cnt["fullscan_verify"] += 1
                    changed = False
        if s["DYNAMIC_RECHECK"]:
            self.L = min(self.L + 1, s["DYNAMIC_MAX_BOOST"] - 1) if changed else max(self.L - 1, 0)
        self.F = accurate and changed and m >= s["ACCURATE_RECHECK_ACTIVE"]

    def strict(self, best):
        steps = self.s["STRICT_STEPS"]
        if steps == 0:
            return False
        self.cnt["strict_rechecks"] += 1
        lo, hi, qb = min(best[0], best[1]), max(best[0], best[1]), best[2]
        queue = [best[0]] + ([best[1]] if best[1] != best[0] else [])
        i = 0
        while i < len(queue) and i < steps:
            row = queue[i]
            i += 1
            p, q = self.best_partner(row)
            if p is NONE or not math.isfinite(q):
                continue
            a, b = min(row, p), max(row, p)
            if q < qb or (q == qb and (a, b) < (lo, hi)):
                lo, hi, qb = a, b, q
            if p not in queue:
                queue.append(p)
        if self.beats(qb, lo, hi, best):
            best[:] = [lo, hi, qb]
            self.cnt["strict_updates"] += 1
            return True
        return False

    def batch(self, best):
        size = self.s["BATCH_ROWS"]
        if size == 0 or not math.isfinite(best[2]) or not self.evaluated:
            return False
        rows = self.sort_by_bound(self.evaluated + [best[0], best[1]])
        offered = len(rows)
        rows = rows[: min(offered, max(size, 2))]
        self.cnt["strict_batch_rows"] += len(rows)
        if offered < 2:
            return False
        changed = False
        for u in rows:
            p, q = self.best_partner(u)
            lo, hi = (u, u) if p is NONE else (min(u, p), max(u, p))
            if p is not NONE and math.isfinite(q) and self.beats(q, lo, hi, best):
                best[:] = [lo, hi, q]
                self.cnt["strict_updates"] += 1
                changed = True
        return changed

    def chains(self, best):
        steps = self.s["CHAIN_STEPS"]
        if steps == 0 or not math.isfinite(best[2]):
            return False
        self.cnt["strict_rechecks"] += 2
        changed = False
        for start in (best[0], best[1]):
            if not (start < self.cap and self.m >= 2 and self.flag[start]):
                continue
            cb = (INF, NONE, NONE)
            cur, prev = start, NONE
            for _ in range(steps):
                p, q = self.best_partner(cur)
                self.cnt["chain_eval_steps"] += 1
                if p is NONE or p == cur or not self.flag[p]:
                    break
                a, b = min(cur, p), max(cur, p)
                if cb[1] is NONE or q < cb[0] or (q == cb[0] and (a, b) < (cb[1], cb[2])):
                    cb = (q, a, b)
                if p == prev:
                    self.cnt["chain_mutual"] += 1
                    break
                prev, cur = cur, p
            if math.isfinite(cb[0]) and self.beats(cb[0], cb[1], cb[2], best):
                best[:] = [cb[1], cb[2], cb[0]]
                self.cnt["strict_updates"] += 1
                changed = True
        return changed

    def replay(self, best, changed):
        s, c = self.s, self.c
        if s["mode"] not in ("lowmem", "hybrid") or s["HYBRID_REPLAY_ROWS"] == 0 or not math.isfinite(best[2]):
            return
        e = s["HYBRID_REPLAY_EVERY"]
        if not ((c % e == 0 or changed) if e != 0 else changed):
            return
        rows = list(self.evaluated)
        for x in (best[0], best[1]):
            if x not in rows:
                rows.append(x)
        g, local = s["LOWMEM_GLOBAL_ROWS"], s["LOWMEM_LOCAL_EVERY"]
        if g != 0 and changed and (local == 0 or c % local == 0):
            finite = self.sort_by_bound([x for x in self.active if math.isfinite(self.bound[x])])[:g]
            rest = [x for x in self.active if not math.isfinite(self.bound[x])]
            rows += finite + rest[: g - len(finite)]
        rows = self.sort_by_bound(rows)
        rows = rows[: min(len(rows), max(s["HYBRID_REPLAY_ROWS"] * self.boost, 2))]
        if not rows:
            return
        self.cnt["hybrid_replays"] += 1
        self.cnt["hybrid_replay_rows"] += len(rows)
        top = [self.active[0], self.active[0], INF]
        for u in rows:
            if not self.live(u):
                continue
            p, q = self.best_partner(u)
            if p is NONE or not math.isfinite(q):
                continue
            if self.beats(q, min(u, p), max(u, p), top):
                top = [min(u, p), max(u, p), q]
        if math.isfinite(top[2]) and self.beats(top[2], top[0], top[1], best):
            best[:] = top
            self.cnt["strict_updates"] += 1

    def join(self, best, m):
        if not math.isfinite(best[2]):
            raise ValueError("no valid pair found")
        a, b = min(best[0], best[1]), max(best[0], best[1])
        d = 0.0 if a == b else self.d(a, b)
        k = len(self.text)
        others = [t for t in self.active if t not in (a, b)]
        for t in others:
            self.D[k, t] = self.D[t, k] = nonneg(((self.d(a, t) + self.d(b, t)) - d) * 0.5)
        la = (d + (float(self.r[a]) - float(self.r[b])) / (m - 2)) * 0.5
        self.text.append(f"({self.text[a]}:{nonneg(la):.10f},{self.text[b]}:{nonneg(d - la):.10f})")
        self.active = others + [k]
        total = 0.0
        for t in others:
            self.r[t] = ((float(self.r[t]) - self.d(a, t)) - self.d(b, t)) + self.d(k, t)
            total += self.d(k, t)
        self.r[k], self.r[a], self.r[b] = total, 0.0, 0.0
        self.new_nodes.append(k)
        self.row_list[k], self.cursor[k], self.built[k] = [], 0, False
        self.new_seen[k], self.new_heap[k], self.seen[k] = len(self.new_nodes), [], 0
        self.bound[a] = self.bound[b] = INF
        self.bound[k] = -INF
        for x in (a, b, k):
            self.version[x] += 1
        self.push(-INF, k, 0, self.version[k])
