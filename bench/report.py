#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns one run of bench/run.sh into docs/BENCHMARKS.md and the plot.

    report.py RESULTS_DIR BENCHMARKS_MD PLOT_SVG [README_MD]

RESULTS_DIR holds what run.sh left there: all.jsonl and cores2.jsonl
(qxbench all, on every CPU and on CPUs 0-1), counts.jsonl (qxbench count
under the LD_PRELOAD counter), strace-*.log with strace-*.json (counted
traces of N1 and N2 round trips) and machine.txt.  Only the blocks between
the qxbench markers in BENCHMARKS_MD (and the figures block of README_MD,
when given) are rewritten; the rest of each file is left as it stands.  The
plot is drawn with matplotlib (python3-matplotlib, which run.sh installs);
the rest needs only Python's standard library.
"""

import json
import math
import os
import re
import statistics
import sys

PAYLOADS = [0, 64, 4096]
LABELS = {
    "raw": "raw AF_UNIX ping-pong, blocking (what never polling pays)",
    "raw_cred": "raw + SO_PASSCRED + recvmsg on the client",
    "raw_spin": "raw, client spinning on MSG_DONTWAIT (never sleeps)",
    "raw_poll": "raw, both sides polling on MSG_DONTWAIT (the floor of a polling design)",
    "raw_poll_cred": "raw, both sides polling, server with SO_PASSCRED + recvmsg",
    "raw_poll_guard": "the same, the client asking its socket's SO_COOKIE before each send (the library's descriptor guard)",
    "raw_poll_uring": "the same, the client sending and receiving through io_uring instead, its socket a registered file (the one way found without the guard)",
    "qx": "**libqxtvointrfc64** qxIoctlRequest",
    "qx_shm": "**libqxtvointrfc64** fast path (shared region, after an open)",
    "shm": "shared-memory cache-line ping-pong (the machine's floor)",
    "fuse": "FUSE ioctl, libfuse3 low-level daemon",
    "zmq": "ZeroMQ REQ/REP over ipc://",
    "native": "native ioctl (FIONREAD on a pipe)",
}
ORDER = ["raw", "raw_cred", "raw_spin", "raw_poll", "raw_poll_cred", "raw_poll_guard", "raw_poll_uring", "qx", "qx_shm", "shm", "fuse", "zmq", "native"]
SETTINGS = [("all", "all.jsonl"), ("cores2", "cores2.jsonl")]


def load(path):
    rows = []
    if not os.path.exists(path):
        return rows
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("{"):
                rows.append(json.loads(line))
    return rows


def med(values):
    return statistics.median(values) if values else float("nan")


def quartiles(values):
    """First and third quartiles (the middle half of the values)."""
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def verdict(ok, text):
    return ("met: " if ok else "**missed**: ") + text


def fmt(x, digits=2):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "–"
    return f"{x:.{digits}f}"


class Run:
    """The figures of one qxbench all run (one CPU setting)."""

    def __init__(self, rows):
        self.meta = next((r for r in rows if r["bench"] == "meta"), {})
        self.skips = [r for r in rows if r["bench"] == "skip"]
        self.rtt = {}  # (impl, payload) -> {rep: row}
        for r in rows:
            if r["bench"] == "rtt":
                self.rtt.setdefault((r["impl"], r["payload"]), {})[r["rep"]] = r
        self.openclose = [r for r in rows if r["bench"] == "openclose"]
        self.scale = {}  # (bench, impl, k) -> [rows]
        for r in rows:
            if r["bench"] in ("scale_ifaces", "scale_clients"):
                self.scale.setdefault((r["bench"], r["impl"], r["k"]), []).append(r)
        self.memory = [r for r in rows if r["bench"] == "memory"]
        self.gapped = {}  # (bench, impl, gap) -> {rep: row}
        for r in rows:
            if r["bench"] in ("midrate", "sparse", "quota"):
                self.gapped.setdefault((r["bench"], r["impl"], r.get("gap_us", 0)), {})[r["rep"]] = r

    def pct(self, impl, payload, key):
        reps = self.rtt.get((impl, payload), {})
        return med([r[key] / 1000 for r in reps.values() if key in r])

    def has(self, impl, payload):
        return (impl, payload) in self.rtt

    def rtt_us(self, impl, payload):
        reps = self.rtt.get((impl, payload), {})
        return [r["wall_ns"] / r["n"] / 1000 for r in reps.values() if r["n"]]

    def cpu_sides_us(self, impl, payload):
        """Medians of client and server CPU µs per round trip."""
        reps = [r for r in self.rtt.get((impl, payload), {}).values() if r["n"]]
        c = med([r["cpu_client_ns"] / r["n"] / 1000 for r in reps])
        s = med([r["cpu_server_ns"] / r["n"] / 1000 for r in reps])
        return c, (0.0 if impl == "native" else s)

    def versus(self, impl, other, payload):
        """Per-repetition RTT ratios impl / other at one payload."""
        a = self.rtt.get((impl, payload), {})
        b = self.rtt.get((other, payload), {})
        return [(a[k]["wall_ns"] / a[k]["n"]) / (b[k]["wall_ns"] / b[k]["n"])
                for k in a if k in b and a[k]["n"] and b[k]["n"]]

    def ratio(self, impl, payload, base_payload=None, what="rtt"):
        """Median over repetitions of impl / raw, each pair from the same
        repetition (the two were measured seconds apart)."""
        base_payload = payload if base_payload is None else base_payload
        a = self.rtt.get((impl, payload), {})
        b = self.rtt.get(("raw", base_payload), {})
        out = []
        for rep in a:
            if rep not in b or not a[rep]["n"] or not b[rep]["n"]:
                continue
            if what == "rtt":
                x = a[rep]["wall_ns"] / a[rep]["n"]
                y = b[rep]["wall_ns"] / b[rep]["n"]
            else:
                x = (a[rep]["cpu_client_ns"] + (0 if impl == "native" else a[rep]["cpu_server_ns"])) / a[rep]["n"]
                y = (b[rep]["cpu_client_ns"] + b[rep]["cpu_server_ns"]) / b[rep]["n"]
            out.append(x / y)
        return med(out)


def rtt_table(runs):
    head = ["transport", "payload (B)"]
    sub = ["---", "---:"]
    for label, _ in runs:
        head += [f"{label}: RTT µs mean (p50 / p99 / p99.9)", "× raw", "CPU µs/RT client + server", "CPU × raw"]
        sub += ["---:"] * 4
    lines = ["| " + " | ".join(head) + " |", "| " + " | ".join(sub) + " |"]
    for impl in ORDER:
        for p in PAYLOADS:
            if impl == "native" and p != 0:
                continue
            if not any(run.has(impl, p) for _, run in runs):
                continue
            cells = [LABELS[impl], str(p)]
            base = 0 if impl == "native" else None
            for _, run in runs:
                if not run.has(impl, p):
                    cells += ["skipped", "", "", ""]
                    continue
                c, s = run.cpu_sides_us(impl, p)
                tail = " / ".join(fmt(run.pct(impl, p, k), 1 if k != "p50_ns" else 2)
                                  for k in ("p50_ns", "p99_ns", "p999_ns"))
                cells += [f"{fmt(med(run.rtt_us(impl, p)))} ({tail})", fmt(run.ratio(impl, p, base)),
                          f"{fmt(c + s)} = {fmt(c)} + {fmt(s)}", fmt(run.ratio(impl, p, base, "cpu"))]
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def target_table(runs):
    lines = ["| target | " + " | ".join(label for label, _ in runs) + " |",
             "| --- | " + " | ".join("---" for _ in runs) + " |"]

    def against(other, name, limit, strict, title):
        for p in PAYLOADS:
            cells = []
            for _, run in runs:
                v = run.versus("qx", other, p)
                if not v:
                    cells.append(f"{name} skipped")
                    continue
                m = med(v)
                ok = m < limit if strict else m <= limit
                cells.append(verdict(ok, f"{fmt(m)} × {name} (repetitions {fmt(min(v))}–{fmt(max(v))})"))
            lines.append(f"| {title}, {p} B | " + " | ".join(cells) + " |")

    against("raw", "raw", 1.10, False, "RTT ≤ 1.10 × raw")
    against("fuse", "FUSE", 1.0, False, "RTT ≤ FUSE ioctl")
    against("zmq", "ZeroMQ", 1.0, True, "RTT < ZeroMQ REQ/REP")
    cells = []
    for _, run in runs:
        half = max(1, (run.meta.get("cpus", 2)) // 2)

        def worst_of(impl):
            rates = {k: med([r["rate"] for r in run.scale.get(("scale_ifaces", impl, k), [])]) for k in (1, 2, 4, 8)}
            ratios = [(rates[k] / rates[1] / k, k) for k in (2, 4, 8) if k <= half]  # K = 16 > half of 15
            return min(ratios) if ratios else None

        worst = worst_of("qx")
        if worst is None:
            cells.append(f"n/a (half the CPUs = {half})")
        else:
            raw = worst_of("raw")
            cells.append(verdict(worst[0] >= 0.8, f"worst speedup/K = {fmt(worst[0])} at K = {worst[1]}, for K ≤ "
                                 f"{half} (raw pairs: {fmt(raw[0])} at K = {raw[1]})"))
    lines.append("| K interfaces: speedup ≥ 0.8·K up to half the CPUs | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def openclose_table(runs):
    lines = ["| | " + " | ".join(label for label, _ in runs) + " |",
             "| --- | " + " | ".join("---:" for _ in runs) + " |"]
    rate, pair, ratio, cpu = [], [], [], []
    for _, run in runs:
        rows = run.openclose
        if not rows:
            rate.append("skipped"), pair.append(""), ratio.append(""), cpu.append("")
            continue
        us = med([r["wall_ns"] / r["n"] / 1000 for r in rows])
        c = med([(r["cpu_client_ns"] + r["cpu_server_ns"]) / r["n"] / 1000 for r in rows])
        raw = med(run.rtt_us("raw", 0))
        rate.append(f"{1e6 / us:,.0f}")
        pair.append(fmt(us))
        ratio.append(fmt(us / raw))
        cpu.append(fmt(c))
    lines.append("| open/close pairs per second | " + " | ".join(rate) + " |")
    lines.append("| µs per pair | " + " | ".join(pair) + " |")
    lines.append("| pair time × raw 29-byte round trip | " + " | ".join(ratio) + " |")
    lines.append("| CPU µs per pair (client + server) | " + " | ".join(cpu) + " |")
    return "\n".join(lines)


def scale_table(runs, bench, title):
    ks = sorted({k for _, run in runs for (b, _i, k) in run.scale if b == bench})
    head = [title]
    sub = ["---:"]
    for label, _ in runs:
        head += [f"{label}: library RT/s", "speedup", f"× raw same {title}", "raw RT/s", "CPU µs/RT", "CPU × raw"]
        sub += ["---:"] * 6
    lines = ["| " + " | ".join(head) + " |", "| " + " | ".join(sub) + " |"]
    for k in ks:
        cells = [str(k)]
        for _, run in runs:
            q = [r["rate"] for r in run.scale.get((bench, "qx", k), [])]
            w = [r["rate"] for r in run.scale.get((bench, "raw", k), [])]
            q1 = [r["rate"] for r in run.scale.get((bench, "qx", 1), [])]
            cpu = [(r["cpu_client_ns"] + r["cpu_server_ns"]) / r["n"] / 1000 for r in run.scale.get((bench, "qx", k), [])
                   if r["n"]]
            if not q:
                cells += ["–"] * 6
                continue
            cells += [f"{med(q):,.0f}", fmt(med(q) / med(q1)) if q1 else "–",
                      fmt(med(q) / med(w)) if w else "–", f"{med(w):,.0f}" if w else "–", fmt(med(cpu)),
                      fmt(scale_cpu_ratio(run, bench, k))]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def clients_table(runs):
    """M client processes on one interface, each road: the aggregate, its
    share of the road's best M, and the slowest client against the mean."""
    ms = sorted({k for _, run in runs for (b, _i, k) in run.scale if b == "scale_clients"})
    roads = (("qx_shm", "fast path"), ("qx", "datagrams"), ("raw", "raw blocking pairs' server, one thread"))
    head = ["M"]
    for label, _ in runs:
        for _impl, name in roads[:2]:
            head += [f"{label}, {name}: RT/s", "× best M", "slowest × mean"]
        head += [f"{label}: raw RT/s"]
    lines = ["| " + " | ".join(head) + " |", "| " + " | ".join(["---:"] * len(head)) + " |"]
    for m in ms:
        cells = [str(m)]
        for _, run in runs:
            for impl, _name in roads[:2]:
                rs = run.scale.get(("scale_clients", impl, m), [])
                best = max((med([r["rate"] for r in run.scale.get(("scale_clients", impl, k), [])] or [0])
                            for k in ms if k <= 64), default=0)
                if not rs:
                    cells += ["–"] * 3
                    continue
                rate = med([r["rate"] for r in rs])
                fair = [r["slowest_rate"] / (r["rate"] / m) for r in rs if "slowest_rate" in r and r["rate"] > 0]
                cells += [f"{rate:,.0f}", fmt(rate / best) if best else "–", fmt(med(fair)) if fair else "–"]
            w = [r["rate"] for r in run.scale.get(("scale_clients", "raw", m), [])]
            cells.append(f"{med(w):,.0f}" if w else "–")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def past_regions_table(runs):
    """The fast path with one client more than an interface has regions
    for: M = 64 against M = 65 of the same run, the slowest client that has
    a region, and the rate of the one that went by datagrams."""
    head = ["", *[label for label, _ in runs]]
    rows = {"clients on a region at M = 64 / 65": [], "aggregate RT/s at M = 64 / 65": [],
            "slowest region client at M = 65 × at M = 64": [], "the others' RT/s each at M = 65 (datagrams)": [],
            "× the mean region client at M = 65": []}
    for _, run in runs:
        a = run.scale.get(("scale_clients", "qx_shm", 64), [])
        b = run.scale.get(("scale_clients", "qx_shm", 65), [])
        if not a or not b or "on_region" not in b[0]:
            for v in rows.values():
                v.append("–")
            continue
        rows["clients on a region at M = 64 / 65"].append(
            f"{med([r['on_region'] for r in a]):.0f} / {med([r['on_region'] for r in b]):.0f}")
        rows["aggregate RT/s at M = 64 / 65"].append(f"{med([r['rate'] for r in a]):,.0f} / {med([r['rate'] for r in b]):,.0f}")
        slow64 = med([r["slowest_region_rate"] for r in a if r["slowest_region_rate"] > 0])
        slow65 = med([r["slowest_region_rate"] for r in b if r["slowest_region_rate"] > 0])
        rows["slowest region client at M = 65 × at M = 64"].append(fmt(slow65 / slow64) if slow64 else "–")
        off = [r["off_region_rate"] / (65 - r["on_region"]) for r in b if r["on_region"] < 65]
        rows["the others' RT/s each at M = 65 (datagrams)"].append(f"{med(off):,.0f}" if off else "–")
        mean_region = [(r["rate"] - r["off_region_rate"]) / r["on_region"] for r in b if r["on_region"] > 0]
        rows["× the mean region client at M = 65"].append(fmt(med(off) / med(mean_region)) if off and mean_region else "–")
    lines = ["| " + " | ".join(head) + " |", "| --- |" + " ---: |" * len(runs)]
    for name, cells in rows.items():
        lines.append("| " + " | ".join([name, *cells]) + " |")
    return "\n".join(lines)


def scale_pairs(run, bench, k):
    """(library, raw) rows of the same repetition."""
    q = {r["rep"]: r for r in run.scale.get((bench, "qx", k), [])}
    w = {r["rep"]: r for r in run.scale.get((bench, "raw", k), [])}
    return [(q[x], w[x]) for x in q if x in w and q[x]["n"] and w[x]["n"]]


def scale_cpu_ratio(run, bench, k):
    def cpu(r):
        return (r["cpu_client_ns"] + r["cpu_server_ns"]) / r["n"]
    return med([cpu(a) / cpu(b) for a, b in scale_pairs(run, bench, k)])


def scale_rate_ratio(run, bench, k):
    return med([a["rate"] / b["rate"] for a, b in scale_pairs(run, bench, k)])


def gapped_pairs(run, bench, gap, impl="qx"):
    a = run.gapped.get((bench, impl, gap), {})
    b = run.gapped.get((bench, "raw", gap), {})
    return [(a[k], b[k]) for k in a if k in b and a[k]["n"] and b[k]["n"]]


def gapped_gaps(runs, bench):
    return sorted({g for _, run in runs for (b, _i, g) in run.gapped if b == bench})


def per_second(r, side):
    return r[f"cpu_{side}_ns"] / r["wall_ns"]


def per_call(r, side):
    return r[f"cpu_{side}_ns"] / r["n"] / 1000


def mean_rt(r):
    return r["rt_sum_ns"] / r["n"] / 1000


def tail(rows, keys=("p50_ns", "p99_ns", "p999_ns")):
    return " / ".join(fmt(med([r[k] / 1000 for r in rows]), 1) for k in keys)


def midrate_table(runs):
    head = ["gap µs"]
    sub = ["---:"]
    for label, _ in runs:
        head += [f"{label}: RT µs library mean (p50 / p99 / p99.9)", "raw blocking", "RT × raw",
                 "CPU/s client library / raw", "× raw", "CPU/s server library / raw", "× raw"]
        sub += ["---:"] * 7
    lines = ["| " + " | ".join(head) + " |", "| " + " | ".join(sub) + " |"]
    for g in gapped_gaps(runs, "midrate"):
        cells = [str(g)]
        for _, run in runs:
            pairs = gapped_pairs(run, "midrate", g)
            if not pairs:
                cells += ["–"] * 7
                continue
            q = [a for a, _ in pairs]
            w = [b for _, b in pairs]
            cells += [f"{fmt(med([mean_rt(r) for r in q]))} ({tail(q)})",
                      f"{fmt(med([mean_rt(r) for r in w]))} ({tail(w)})",
                      fmt(med([mean_rt(a) / mean_rt(b) for a, b in pairs])),
                      f"{fmt(med([per_second(r, 'client') for r in q]), 3)} / {fmt(med([per_second(r, 'client') for r in w]), 3)}",
                      fmt(med([per_second(a, 'client') / per_second(b, 'client') for a, b in pairs])),
                      f"{fmt(med([per_second(r, 'server') for r in q]), 3)} / {fmt(med([per_second(r, 'server') for r in w]), 3)}",
                      fmt(med([per_second(a, 'server') / per_second(b, 'server') for a, b in pairs]))]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def sparse_table(runs):
    lines = ["| | " + " | ".join(label for label, _ in runs) + " |",
             "| --- | " + " | ".join("---:" for _ in runs) + " |"]
    rows = {k: [] for k in ("rt", "client", "server", "cr", "sr")}
    for _, run in runs:
        pairs = gapped_pairs(run, "sparse", 1000)
        if not pairs:
            for k in rows:
                rows[k].append("–")
            continue
        q = [a for a, _ in pairs]
        w = [b for _, b in pairs]
        rows["rt"].append(f"{fmt(med([mean_rt(r) for r in q]))} ({tail(q)}) / {fmt(med([mean_rt(r) for r in w]))}")
        rows["client"].append(f"{fmt(med([per_call(r, 'client') for r in q]))} / {fmt(med([per_call(r, 'client') for r in w]))}")
        rows["server"].append(f"{fmt(med([per_call(r, 'server') for r in q]))} / {fmt(med([per_call(r, 'server') for r in w]))}")
        rows["cr"].append(fmt(med([per_call(a, 'client') / per_call(b, 'client') for a, b in pairs])))
        rows["sr"].append(fmt(med([per_call(a, 'server') / per_call(b, 'server') for a, b in pairs])))
    lines.append("| RT µs, library mean (p50 / p99 / p99.9) / raw blocking mean | " + " | ".join(rows["rt"]) + " |")
    lines.append("| client CPU µs per call, library / raw | " + " | ".join(rows["client"]) + " |")
    lines.append("| client CPU per call × raw | " + " | ".join(rows["cr"]) + " |")
    lines.append("| server CPU µs per call, library / raw | " + " | ".join(rows["server"]) + " |")
    lines.append("| server CPU per call × raw | " + " | ".join(rows["sr"]) + " |")
    return "\n".join(lines)


def quota_table(runs):
    lines = ["| | " + " | ".join(label for label, _ in runs) + " |",
             "| --- | " + " | ".join("---:" for _ in runs) + " |"]
    cg, raw = [], []
    roads = {"qx": "library, datagrams", "qx_shm": "library, fast path"}
    rows = {impl: ([], [], [], [], []) for impl in roads}  # RT, p99.99 ×, throughput ×, CPUs busy, throttled/s
    keys = ("p50_ns", "p99_ns", "p999_ns", "p9999_ns", "max_ns")
    busy = lambda rs: fmt(med([(r['cpu_client_ns'] + r['cpu_server_ns']) / r['wall_ns'] for r in rs]))

    def throttled(rs):
        # Periods throttled over the warm-up and the window, per second.
        t = [r["throttled"] / ((r["wall_ns"] + 30e6) / 1e9) for r in rs if r.get("throttled", -1) >= 0]
        return fmt(med(t), 1) if t else "–"

    for _, run in runs:
        base = gapped_pairs(run, "quota", 0)
        w = [b for _, b in base]
        cg.append(base[0][0].get("cgroup", "") if base else "skipped")
        raw.append(f"{fmt(med([mean_rt(r) for r in w]))} ({tail(w, keys)}); CPUs busy {busy(w)}; "
                   f"throttled {throttled(w)} /s" if w else "skipped")
        for impl, (rt, p, th, cpu, thr) in rows.items():
            pairs = gapped_pairs(run, "quota", 0, impl)
            if not pairs:
                for v in (rt, p, th, cpu, thr):
                    v.append("skipped")
                continue
            q = [a for a, _ in pairs]
            rt.append(f"{fmt(med([mean_rt(r) for r in q]))} ({tail(q, keys)})")
            p.append(fmt(med([a["p9999_ns"] / b["p9999_ns"] for a, b in pairs])))
            th.append(fmt(med([(a["n"] / a["wall_ns"]) / (b["n"] / b["wall_ns"]) for a, b in pairs])))
            cpu.append(busy(q))
            thr.append(throttled(q))
    lines.append("| quota | " + " | ".join(cg) + " |")
    lines.append("| raw blocking, same cgroup: RT µs mean (p50 / p99 / p99.9 / p99.99 / max) | " + " | ".join(raw) + " |")
    for impl, (rt, p, th, cpu, thr) in rows.items():
        name = roads[impl]
        lines.append(f"| {name}: RT µs mean (p50 / p99 / p99.9 / p99.99 / max) | " + " | ".join(rt) + " |")
        lines.append(f"| {name}: p99.99 × raw | " + " | ".join(p) + " |")
        lines.append(f"| {name}: throughput × raw | " + " | ".join(th) + " |")
        lines.append(f"| {name}: CPUs busy (both processes) | " + " | ".join(cpu) + " |")
        lines.append(f"| {name}: periods throttled per second (cpu.stat) | " + " | ".join(thr) + " |")
    return "\n".join(lines)


def new_target_table(runs):
    lines = ["| target | " + " | ".join(label for label, _ in runs) + " |",
             "| --- | " + " | ".join("---" for _ in runs) + " |"]

    def span(v):
        return f"{fmt(med(v))} (repetitions {fmt(min(v))}–{fmt(max(v))})"

    for p in PAYLOADS:
        cells = []
        for _, run in runs:
            a = run.versus("qx", "raw_poll", p)
            b = run.versus("qx", "raw", p)
            if not a or not b:
                cells.append("–")
                continue
            ok = med(a) <= 1.05 and med(b) <= 0.50
            cells.append(verdict(ok, f"{span(a)} × both-poll; {span(b)} × blocking"))
        lines.append(f"| back to back, {p} B: ≤ 1.05 × both-sides-poll raw, ≤ 0.50 × blocking raw | "
                     + " | ".join(cells) + " |")
    for impl, road in (("qx", "datagrams"), ("qx_shm", "fast path")):
        cells = []
        for _, run in runs:
            pairs = gapped_pairs(run, "quota", 0, impl)
            if not pairs:
                cells.append("skipped")
                continue
            p = [a["p9999_ns"] / b["p9999_ns"] for a, b in pairs]
            t = [(a["n"] / a["wall_ns"]) / (b["n"] / b["wall_ns"]) for a, b in pairs]
            cells.append(verdict(med(p) <= 2 and med(t) >= 0.95,
                                 f"p99.99 {span(p)} × raw; throughput {span(t)} × raw"))
        lines.append(f"| cgroup quota of 1 CPU, {road}: p99.99 ≤ 2 × raw, throughput ≥ 0.95 × raw | "
                     + " | ".join(cells) + " |")
    for g in gapped_gaps(runs, "midrate"):
        cells = []
        for _, run in runs:
            pairs = gapped_pairs(run, "midrate", g)
            if not pairs:
                cells.append("–")
                continue
            c = med([per_second(a, "client") / per_second(b, "client") for a, b in pairs])
            s = med([per_second(a, "server") / per_second(b, "server") for a, b in pairs])
            r = med([mean_rt(a) / mean_rt(b) for a, b in pairs])
            cells.append(verdict(c <= 1.3 and s <= 1.3 and r <= 1.0,
                                 f"CPU/s client {fmt(c)}, server {fmt(s)} × raw; RT {fmt(r)} × raw"))
        lines.append(f"| mid-rate, {g} µs gap: CPU/s of each side ≤ 1.3 × raw, RT ≤ 1.0 × raw | " + " | ".join(cells) + " |")
    cells = []
    for _, run in runs:
        ks = sorted(k for (b, i, k) in run.scale if b == "scale_ifaces" and i == "qx")
        if not ks:
            cells.append("–")
            continue
        t = [(scale_rate_ratio(run, "scale_ifaces", k), k) for k in ks]
        c = [(scale_cpu_ratio(run, "scale_ifaces", k), k) for k in ks]
        worst_t = min(t)
        worst_c = max(c)
        text = ("throughput " + ", ".join(f"{fmt(x)}" for x, _ in t) + f" × raw at K = {', '.join(str(k) for k in ks)}"
                f" (worst {fmt(worst_t[0])} at K = {worst_t[1]}); CPU/RT worst {fmt(worst_c[0])} × raw at K = {worst_c[1]}")
        cells.append(verdict(worst_t[0] >= 1.0 and worst_c[0] <= 1.1, text))
    lines.append("| K = 1–16 pairs: throughput ≥ 1.0 × raw at every K, CPU per RT ≤ 1.1 × raw | " + " | ".join(cells) + " |")
    cells = []
    for _, run in runs:
        pairs = gapped_pairs(run, "sparse", 1000)
        if not pairs:
            cells.append("–")
            continue
        c = [per_call(a, "client") / per_call(b, "client") for a, b in pairs]
        s = [per_call(a, "server") / per_call(b, "server") for a, b in pairs]
        cells.append(verdict(med(c) <= 1.1, f"client {span(c)} × raw (server {fmt(med(s))} × raw)"))
    lines.append("| a caller every 1 ms: CPU per call ≤ 1.1 × raw | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def floor_line(runs):
    out = []
    for label, run in runs:
        shm = med(run.rtt_us("shm", 0))
        poll = med(run.rtt_us("raw_poll", 0))
        qx = med(run.rtt_us("qx", 0))
        fast = med(run.rtt_us("qx_shm", 0))
        if math.isnan(shm):
            continue
        fast_text = "" if math.isnan(fast) else f", its fast path {fmt(fast)} µs ({fmt(fast / shm, 1)} ×)"
        out.append(f"{label}: a cache-line ping-pong between two processes takes {fmt(shm)} µs per round trip; "
                   f"the both-sides-poll socket ping-pong {fmt(poll)} µs ({fmt(poll / shm, 1)} ×), the library "
                   f"{fmt(qx)} µs ({fmt(qx / shm, 1)} ×){fast_text} with no payload.")
    return "\n\n".join(out)


def memory_table(runs):
    """Per registered interface, the difference between MANY and FEW of them
    in one process, idle and after one round trip each, RSS and PSS; with
    the targets (an idle server id 32 KiB at most, a client id 11.4 KiB)."""
    lines = ["| side | VmRSS KiB, FEW → MANY interfaces, idle | KiB per interface, idle (RSS / PSS) "
             "| VmRSS KiB, after one 4096 B round trip each | KiB per interface, used (RSS / PSS) | target |",
             "| --- | ---: | ---: | ---: | ---: | --- |"]
    targets = {"server": (32, "idle"), "client": (11.4, "used")}
    for _, run in runs[:1]:
        for r in run.memory:
            n = r["many"] - r["few"]
            i, u = r["idle_kb"], r["used_kb"]
            per = lambda v: (v[1] - v[0]) / n if v and min(v) >= 0 else float("nan")
            idle_pss, used_pss = per(r.get("idle_pss_kb")), per(r.get("used_pss_kb"))
            limit, which = targets.get(r["side"], (None, None))
            figure = per(i) if which == "idle" else per(u)
            target = "–" if limit is None else verdict(figure <= limit, f"≤ {limit} KiB {which}: {figure:.1f}")
            lines.append(f"| {r['side']} | {i[0]} → {i[1]} ({r['few']} → {r['many']}) | {per(i):.1f} / {fmt(idle_pss, 1)} "
                         f"| {u[0]} → {u[1]} | {per(u):.1f} / {fmt(used_pss, 1)} | {target} |")
    return "\n".join(lines)


def skips(runs):
    out = []
    for label, run in runs:
        for s in run.skips:
            out.append(f"- {label}: {s['of']} {s['impl']} skipped: {s['why']}")
    return "\n".join(out)


# ---- counted traces and the allocation check ----

CALL = re.compile(r"^(\d+)\s+([a-z_0-9]+)\(")


def trace_counts(log, ids):
    """Per role, per system call: calls in one counted trace."""
    counts = {}
    first = None
    with open(log) as f:
        for line in f:
            m = CALL.match(line)
            if not m:
                continue
            pid = int(m.group(1))
            if first is None:
                first = pid
            if pid == ids["client_pid"]:
                role = "client"
            elif pid == ids["server_pid"]:
                role = "server main thread"
            elif pid == first:
                role = "orchestrator"
            else:
                role = "server serving thread"
            counts.setdefault(role, {}).setdefault(m.group(2), 0)
            counts[role][m.group(2)] += 1
    return counts


def trace_per_trip(results, case):
    """The counted traces of `case`: the two runs' figures and, per thread
    and system call, the calls per round trip (the difference of the runs
    over the difference of their round trips)."""
    small = json.load(open(os.path.join(results, f"strace-{case}-small.json")))
    big = json.load(open(os.path.join(results, f"strace-{case}-big.json")))
    a = trace_counts(os.path.join(results, f"strace-{case}-small.log"), small)
    b = trace_counts(os.path.join(results, f"strace-{case}-big.log"), big)
    n = big["n"] - small["n"]
    per = []
    for role in sorted(set(a) | set(b)):
        for call in sorted(set(a.get(role, {})) | set(b.get(role, {}))):
            d = (b.get(role, {}).get(call, 0) - a.get(role, {}).get(call, 0)) / n
            if abs(d) >= 0.0005:
                per.append((role, call, d))
    return big, small, per


def calls_line(results):
    """What one 64 B round trip on the datagram road asks of the kernel and
    of the allocator, from the counted trace and the call counter of this
    run; a fixed text only where they are missing."""
    parts = []
    try:
        _big, _small, per = trace_per_trip(results, "qx_64B")
        by_role = {}
        for role, call, d in per:
            if d >= 0.05:  # the reads made every few ms, slowed down by strace, are left out
                by_role.setdefault(role, []).append(f"{call} {d:.2f}")
        if by_role:
            parts.append("system calls per 64 B round trip on the datagram road (counted trace): " +
                         "; ".join(f"{role}: {', '.join(calls)}" for role, calls in sorted(by_role.items())))
    except (OSError, ValueError, KeyError):
        pass
    counts = os.path.join(results, "counts.jsonl")
    if os.path.exists(counts):
        for r in load(counts):
            if r.get("impl") == "qx" and r.get("payload") == 64 and r.get("cpus", 0) > 2 and r.get("client"):
                parts.append(f"allocations over {r['n']} round trips of 64 B, the set-up included: client "
                             f"{r['client']['allocs']}, server {r['server']['allocs']}")
                break
    if not parts:
        return ("Allocations per message: none; system calls per message: sends and receives only "
                "(not counted in this run).")
    return parts[0][0].upper() + "; ".join(parts)[1:] + "."


def trace_section(results):
    cases = []
    for name in sorted(os.listdir(results)):
        m = re.match(r"strace-(.+)-small\.log$", name)
        if m:
            cases.append(m.group(1))
    if not cases:
        return "(no counted traces: strace was not available)"
    out = []
    for case in cases:
        big, small, per = trace_per_trip(results, case)
        desc = case.replace("_", " ")
        out.append(f"**{desc}** ({big['n']} minus {small['n']} round trips, payload {big['payload']} B), "
                   "system calls per round trip:\n")
        out.append("| thread | system call | calls per round trip |")
        out.append("| --- | --- | ---: |")
        for role, call, d in per:
            out.append(f"| {role} | {call} | {d:.3f} |")
        out.append("")
    return "\n".join(out)


def counts_section(results):
    rows = load(os.path.join(results, "counts.jsonl"))
    if not rows:
        return "(no counted calls)"
    out = ["| transport | payload (B) | CPUs | round trips | side | allocations | sends | receives "
           "| of them MSG_DONTWAIT | of them EAGAIN | polls | yields |",
           "| --- | ---: | ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    keys = ["allocs", "sends", "recvs", "recvs_nowait", "recvs_again", "polls", "yields"]
    for r in rows:
        impl = r["impl"]
        name = "qxOpenRequest + qxCloseRequest pair" if impl == "qx_openclose" else LABELS.get(impl, impl)
        for side in ("client", "server"):
            c = r.get(side)
            if not c:
                continue
            cells = [f"{c[k] / r['n']:.3f}" for k in keys]
            out.append(f"| {name} | {r['payload']} | {r.get('cpus', '')} | {r['n']} | {side} | " + " | ".join(cells) + " |")
    return "\n".join(out)


# ---- the plot ----

def plot(runs, path):
    """The round trips of every transport against payload, one panel per CPU
    setting, drawn with matplotlib into an SVG file.  Without matplotlib the
    plot is left as it stands, and the reason said."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.ticker import FixedLocator, NullLocator
    except ImportError as e:
        print(f"report.py: {path} left as it stands: no matplotlib ({e}); python3-matplotlib draws it",
              file=sys.stderr)
        return False
    # impl, colour, legend, dashes (None: solid).  The native ioctl exists
    # for the empty payload only: a point, no line.
    series = [("raw", "#000000", "raw AF_UNIX, blocking", None), ("qx", "#d62728", "libqxtvointrfc64", None),
              ("fuse", "#1f77b4", "FUSE ioctl", None), ("zmq", "#2ca02c", "ZeroMQ REQ/REP", None),
              ("raw_cred", "#7f7f7f", "raw + SO_PASSCRED", (4, 3)),
              ("raw_spin", "#9467bd", "raw, spinning client", (2, 2)),
              ("raw_poll", "#ff7f0e", "raw, both sides polling", (6, 2)),
              ("native", "#8c564b", "native ioctl (FIONREAD on a pipe)", None)]
    # What is drawn: the quartiles of every series at every payload.
    values = [q for _, run in runs for impl, *_ in series for p in PAYLOADS if run.rtt_us(impl, p)
              for q in quartiles(run.rtt_us(impl, p))]
    if not values:
        return False
    # Log axis from the 1-2-5 step below the fastest figure to the one above
    # the slowest.
    steps = [m * 10 ** e for e in range(-2, 7) for m in (1, 2, 5)]
    lo = max(t for t in steps if t <= min(values))
    hi = min(t for t in steps if t >= max(values))
    ticks = [t for t in steps if lo <= t <= hi]

    # The same bytes for the same figures: no date, fixed element ids, text
    # kept as text.
    plt.rcParams.update({"svg.hashsalt": "qxbench", "svg.fonttype": "none", "font.family": "sans-serif",
                         "font.size": 9})
    fig, axes = plt.subplots(1, len(runs), figsize=(9, 4.4), dpi=100, sharey=True, squeeze=False)
    fig.suptitle("Round-trip time against payload (median; bars: middle half of the repetitions)", fontsize=12)
    for ax, (label, run) in zip(axes[0], runs):
        ax.set_title(label, fontsize=10)
        ax.set_yscale("log")
        ax.set_ylim(lo, hi)
        ax.yaxis.set_major_locator(FixedLocator(ticks))
        ax.yaxis.set_minor_locator(NullLocator())
        ax.set_yticklabels([f"{t:g}" for t in ticks])
        ax.grid(axis="y", color="#dddddd", linewidth=0.8)
        ax.set_axisbelow(True)
        ax.set_xticks(range(len(PAYLOADS)))
        ax.set_xticklabels([str(p) for p in PAYLOADS])
        ax.set_xlim(-0.35, len(PAYLOADS) - 0.65)
        ax.set_xlabel("payload bytes in and out")
        for n, (impl, colour, name, dash) in enumerate(series):
            xs, meds = [], []
            for i, p in enumerate(PAYLOADS):
                v = run.rtt_us(impl, p)
                if not v:
                    continue
                # Side by side at each payload, so that bars do not hide one another.
                xi = i + (n - 3) * 0.03
                q1, q3 = quartiles(v)
                ax.vlines(xi, q1, q3, colors=colour, linewidth=1, alpha=0.6)
                xs.append(xi)
                meds.append(med(v))
            if not xs:
                continue
            style = {"dashes": dash} if dash else {}
            ax.plot(xs, meds, color=colour, linewidth=2 if len(xs) > 1 else 0, marker="o", markersize=5,
                    label=name, **style)
    axes[0][0].set_ylabel("round trip, µs (log)")
    # The legend, four entries to a row, below the panels.
    handles, names = axes[0][0].get_legend_handles_labels()
    for ax in axes[0][1:]:
        for h, n in zip(*ax.get_legend_handles_labels()):
            if n not in names:
                handles.append(h)
                names.append(n)
    fig.legend(handles, names, loc="lower center", ncol=4, frameon=False, fontsize=9)
    fig.subplots_adjust(left=0.08, right=0.98, top=0.86, bottom=0.27, wspace=0.12)
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)
    return True


# ---- the document ----

def machine_line(machine):
    """Which machine the figures are from, out of machine.txt."""
    fields = {}
    for line in machine.splitlines():
        key, _, value = line.partition(":")
        fields[key.strip()] = value.strip()
    parts = [fields.get("Model name", "unknown CPU")]
    if fields.get("Hypervisor vendor"):
        parts.append(f"a {fields['Hypervisor vendor']} guest")
    parts.append(f"{fields.get('CPU(s)', fields.get('nproc', '?'))} CPUs")
    if fields.get("kernel"):
        parts.append(fields["kernel"])
    return ", ".join(parts)


def preload_sections(results):
    """bench/preload.sh's figures of this run, or []."""
    path = os.path.join(results, "preload.txt")
    if not os.path.exists(path):
        return []
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import preload_report
    return preload_report.parse(path)


def readme_block(runs, machine="", preload=(), results=""):
    lines = []
    if machine:
        lines.append(f"Measured by `bench/run.sh` on {machine_line(machine)}; every × is the median of "
                     "per-repetition ratios against the pair named, measured in the same run, so it holds on "
                     "another machine where the absolute times do not.\n")
    for index, (label, run) in enumerate(runs):
        lines.append(f"**{label}**\n")
        lines.append("| payload in and out | libqxtvointrfc64 | libqxtvointrfc64 fast path | an unmodified program "
                     "through the preload shim | raw, both sides polling | raw, blocking | FUSE ioctl (libfuse3) "
                     "| ZeroMQ REQ/REP |")
        lines.append("| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        shim = preload[index]["rows"].get("ioctl_64B_IOWR", {}) if index < len(preload) else {}
        for p in PAYLOADS:
            def cell(impl):
                v = run.rtt_us(impl, p)
                return f"{fmt(med(v), 1)} µs" if v else "skipped"
            a = run.versus("qx", "raw_poll", p)
            b = run.versus("qx", "raw", p)
            fast = run.versus("qx", "qx_shm", p)
            fast_cell = f"{cell('qx_shm')} ({fmt(med(fast))} × faster)" if fast else cell("qx_shm")
            shim_cell = "–"
            if p == 64 and "shim" in shim:
                shim_cell = (f"{fmt(float(shim['shim']) / 1000, 1)} µs ({shim.get('ratio', '–')} × "
                             "`qxIoctlRequest` on the same node)")
            lines.append(f"| {p} B | {cell('qx')} ({fmt(med(a))} × both-poll, {fmt(med(b))} × blocking) "
                         f"| {fast_cell} | {shim_cell} | {cell('raw_poll')} | {cell('raw')} | {cell('fuse')} "
                         f"| {cell('zmq')} |")
        lines.append("")
    if preload:
        lines.append("The preload shim's column is a 64-byte `_IOWR` ioctl of an unmodified program, timed "
                     "against `qxIoctlRequest` on the same node in the same process, the two taking turns "
                     "(`bench/preload.sh`, medians of blocks; the other figures of its table are in "
                     "[docs/BENCHMARKS.md](docs/BENCHMARKS.md)).\n")
    lines.append(floor_line(runs))
    lines.append("")
    lines.append(calls_line(results) + " (Besides, the CPU bandwidth is read again at most once a second, "
                 "the receiving thread's own waiting for a CPU at most every 10 ms.) The targets of the adaptive "
                 "poll, met and missed, are in the first table of [docs/BENCHMARKS.md](docs/BENCHMARKS.md).")
    return "\n".join(lines)


def replace_block(text, name, body):
    begin, end = f"<!-- qxbench:{name} -->", f"<!-- /qxbench:{name} -->"
    block = f"{begin}\n{body}\n{end}"
    if begin in text and end in text:
        a = text.index(begin)
        b = text.index(end) + len(end)
        return text[:a] + block + text[b:]
    return text + "\n" + block + "\n"


def main():
    results, md, svg = sys.argv[1:4]
    readme = sys.argv[4] if len(sys.argv) > 4 else None
    runs = []
    for key, name in SETTINGS:
        rows = load(os.path.join(results, name))
        if not rows:
            continue
        run = Run(rows)
        cpus = run.meta.get("cpus")
        label = f"{cpus} CPUs" if key == "all" else f"2 CPUs (taskset -c 0,1)"
        runs.append((label, run))
    if not runs:
        sys.exit("report.py: no results in " + results)

    machine = open(os.path.join(results, "machine.txt")).read().strip() if os.path.exists(
        os.path.join(results, "machine.txt")) else ""
    meta = runs[0][1].meta
    settings = (f"{meta.get('reps')} repetitions of {meta.get('ms')} ms per figure (scaling: "
                f"{meta.get('scale_reps')} of {meta.get('ms')} ms), new processes for every repetition; within "
                "one, every transport in turn, payload by payload, in a new order each time; medians over the "
                "repetitions.")

    tables = [
        "### Targets of the adaptive poll\n",
        "Each a median of per-repetition ratios, library against the reference measured in the same repetition. "
        "The blocking raw ping-pong is what a design that never polls pays; the both-sides-poll raw ping-pong is "
        "the floor of any design that polls over this socket; neither is the machine's limit (see the "
        "shared-memory line below).\n",
        new_target_table(runs),
        "\n### The floor of the machine\n",
        floor_line(runs),
        "\n### Round trips\n",
        "RTT is the median over repetitions of the mean round trip; × raw is the median of the per-repetition "
        "ratios to the raw ping-pong with the same datagram size measured in the same repetition (the native "
        "ioctl is compared with the 29-byte ping-pong). CPU is user + system time of the client and server "
        "processes (getrusage in each, over the same window) per round trip.\n",
        rtt_table(runs),
        "\n### Targets\n",
        target_table(runs),
        "\n### Open and close\n",
        openclose_table(runs),
        "\n### Scaling: K interfaces in one server process, one client process each\n",
        "Aggregate round trips per second, 29-byte datagrams; speedup is against K = 1; × raw is against K raw "
        "ping-pong pairs served by K threads of one process, measured in the same run.\n",
        scale_table(runs, "scale_ifaces", "K"),
        "\n### Scaling: M client processes on one interface\n",
        scale_table(runs, "scale_clients", "M"),
        "\n### M clients on one interface, both roads\n",
        "Aggregate round trips per second of M client processes making back-to-back 29-byte round trips on one "
        "interface, on the fast path (each client opens the interface's node) and on datagrams (each registers "
        "the id); × best M is against the road's best M in the same run, slowest × mean is the slowest client's "
        "rate against the mean client's, per repetition. Past 64 clients the fast path has no region left and "
        "the rest use datagrams (M = 65). The targets: at every M >= 8 at least 0.8 × the best M, and the slowest "
        "client at least half the mean.\n",
        clients_table(runs),
        "\n### Past 64 regions: the 65th client\n",
        "An interface has regions for 64 clients: the 65th offers, is answered 16 and stays on datagrams, served by "
        "the same receive thread one turn per batch beside the regions (docs/FAST_PATH.md, Limits). Same runs as "
        "above; the slowest region client is compared between M = 64 and M = 65 of the same run.\n",
        past_regions_table(runs),
        "\nThe figures of 256 interfaces in one server process are in \"Many interfaces in one server process\" "
        "below (bench/qxbench_ids).\n",
        "\n### A caller with work of its own between calls (mid-rate)\n",
        "One pair, 0-byte payload; after every round trip the client is busy for the gap (a loop on the clock) "
        "before its next call. RT is the mean of the round trips alone (the gap left out); CPU/s is the CPU "
        "time of each process over the window divided by the window.\n",
        midrate_table(runs),
        "\n### A caller every 1 ms (sparse)\n",
        "One pair, 0-byte payload; the client calls at every multiple of 1 ms and sleeps "
        "(clock_nanosleep) in between. CPU per call of each process.\n",
        sparse_table(runs),
        "\n### A cgroup CPU quota of one CPU\n",
        "Server and client processes moved, as they start, into a cgroup that the benchmark makes and removes "
        "(v2 cpu.max or v1 cpu.cfs_quota_us, 100 ms in every 100 ms); one pair, 64-byte payload, longer windows "
        "(--quota-ms) so that the 99.99th percentile rests on more than a handful of round trips.\n",
        quota_table(runs),
        "\n### Memory per registered interface\n",
        memory_table(runs),
    ]
    s = skips(runs)
    if s:
        tables += ["\n### Skipped\n", s]

    checks = ["### System calls per round trip (counted trace)\n",
              "strace -f of qxbench count with N1 and N2 round trips; the difference divided by N2 − N1 leaves "
              "only what each round trip costs (set-up, warm-up and tear-down cancel out). Every system call "
              "is seen here, futex included; but strace slows each call down many times over, so the number of "
              "receive tries per round trip of a spinning receive is the full-speed one of the next table, not "
              "this. The unprivileged case runs both processes as uid 65534, with the client registered "
              "directly (no device node, so no node owner to trust).\n",
              trace_section(results),
              "### Allocations and socket calls per round trip, at full speed\n",
              "qxbench count under LD_PRELOAD=libqxbench_count.so, which counts in each process, over the measured "
              "window, every malloc-family call (operator new included) and every send, receive, poll and "
              "sched_yield that goes through libc; per round trip. ZeroMQ is the positive control for "
              "allocations: it allocates for every message above its small-message size. An open/close pair "
              "allocates the client's interface record, as registration does.\n",
              counts_section(results)]

    text = open(md).read() if os.path.exists(md) else "# Benchmarks\n"
    text = replace_block(text, "machine", "```\n" + machine + "\n```\n\n" + settings)
    text = replace_block(text, "tables", "\n".join(tables))
    text = replace_block(text, "checks", "\n".join(checks))
    with open(md, "w") as f:
        f.write(text)
    wrote = [md] + ([svg] if plot(runs, svg) else [])
    if readme is not None and os.path.exists(readme):
        text = open(readme).read()
        if "<!-- qxbench:readme -->" in text:
            with open(readme, "w") as f:
                f.write(replace_block(text, "readme", readme_block(runs, machine, preload_sections(results), results)))
            wrote.append(readme)
    print("report.py: wrote " + " and ".join(wrote))


if __name__ == "__main__":
    main()
