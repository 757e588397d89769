#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Puts the figures of many interfaces in one server process (the output of
qxbench_ids, one "name value" line each, one file per CPU set) into
docs/BENCHMARKS.md, between its ids markers.

    ids_report.py BENCHMARKS_MD TITLE=OUTPUT [TITLE=OUTPUT ...]
"""
import re
import sys

BEGIN, END = "<!-- ids:begin -->", "<!-- ids:end -->"

ROWS = [
    ("cpus", "CPUs it may run on"),
    ("load", "machine load (1 min) at the start"),
    ("register_total_ms", "registration of all, ms"),
    ("register_us_median", "one registration, µs (median)"),
    ("register_us_p99", "one registration, µs (p99)"),
    ("idle_pss_kib_per_id", "idle, no client: PSS KiB per id (target 32)"),
    ("idle_rss_kib_per_id", "idle, no client: VmRSS KiB per id"),
    ("idle_wakeups_per_s", "idle, no client: wake-ups per second, all threads"),
    ("attached_regions", "one idle client per id: regions attached"),
    ("attached_pss_kib_per_id", "one idle client per id: PSS KiB per id"),
    ("attached_wakeups_per_s", "one idle client per id: wake-ups per second, all threads"),
    ("unregister_total_ms", "unregistration of all, ms"),
]


def parse(path):
    figures = {}
    with open(path) as f:
        for line in f:
            words = line.split()
            if len(words) >= 2:
                figures[words[0]] = words[1]
    return figures


def main(doc_path, runs):
    columns = []
    for run in runs:
        title, _, path = run.partition("=")
        columns.append((title, parse(path)))
    if not columns or not columns[0][1]:
        sys.exit("ids_report.py: no figures")
    ids = columns[0][1].get("ids", "?")
    lines = [BEGIN, "", "| %s ids in one server process | %s |" % (ids, " | ".join(t for t, _ in columns)),
             "| --- |%s" % (" ---: |" * len(columns))]
    for key, label in ROWS:
        lines.append("| %s | %s |" % (label, " | ".join(f.get(key, "-") for _, f in columns)))
    lines += ["", END]
    with open(doc_path) as f:
        doc = f.read()
    block = "\n".join(lines)
    if BEGIN in doc:
        doc = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END), lambda _: block, doc, flags=re.S)
    else:
        doc = doc.rstrip("\n") + "\n\n## Many interfaces in one server process\n\n" + block + "\n"
    with open(doc_path, "w") as f:
        f.write(doc)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2:])
